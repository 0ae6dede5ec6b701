// The bodies of the MCP tools. Each resolves its device, sends its daemon
// requests and gives a tool result; a failure it throws becomes an error
// result with the call's footer lines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/mcp/call.hpp"
#include "j8/mcp/params.hpp"

namespace j8::mcp {

using Awaitable = boost::asio::awaitable<ToolResult>;

Awaitable devices_tool(CallContext& ctx);
Awaitable info_tool(CallContext& ctx, DeviceParams p);
Awaitable windows_tool(CallContext& ctx, DeviceParams p);
Awaitable displays_tool(CallContext& ctx, DeviceParams p);

Awaitable screenshot_tool(CallContext& ctx, ScreenshotParams p);
Awaitable ax_tool(CallContext& ctx, AxParams p);
Awaitable input_tool(CallContext& ctx, InputParams p);
Awaitable record_tool(CallContext& ctx, RecordParams p);
Awaitable latest_capture_tool(CallContext& ctx, LatestCaptureParams p);

Awaitable agent_start_tool(CallContext& ctx, AgentStartParams p);
Awaitable agents_list_tool(CallContext& ctx, DeviceParams p);
Awaitable agent_status_tool(CallContext& ctx, AgentIdParams p);
Awaitable agent_message_tool(CallContext& ctx, AgentMessageParams p);
Awaitable agent_stop_tool(CallContext& ctx, AgentIdParams p);
Awaitable accounts_list_tool(CallContext& ctx, DeviceParams p);

Awaitable clipboard_get_tool(CallContext& ctx, DeviceParams p);
Awaitable clipboard_set_tool(CallContext& ctx, ClipboardSetParams p);
Awaitable run_tool(CallContext& ctx, RunParams p);
Awaitable kill_switch_tool(CallContext& ctx, KillSwitchParams p);
Awaitable approvals_tool(CallContext& ctx, ApprovalsParams p);

Awaitable files_list_tool(CallContext& ctx, FilesListParams p);
Awaitable files_get_tool(CallContext& ctx, FilesGetParams p);
Awaitable files_put_tool(CallContext& ctx, FilesPutParams p);
Awaitable files_copy_tool(CallContext& ctx, FilesCopyParams p);
Awaitable transfer_tool(CallContext& ctx, TransferParams p);

// The folder that saved recordings go to: $XDG_RUNTIME_DIR/j8-captures, else
// j8-captures-<uid> in the temporary folder; created 0700 and checked to be
// ours and no link.
std::filesystem::path captures_folder();

// The transfer tool's pieces that need no device.
void check_transfer_path(std::string_view name, std::string_view path);
enum class TransferMode { auto_mode, direct, relay };
TransferMode parse_connect_mode(const std::optional<std::string>& mode);
// The run reply of `j8 cp --json` on the source: the report, or a failure
// with the fallback flag.
struct RemoteCopyFailure {
  std::string text;
  bool fallback = false;
};
std::variant<boost::json::value, RemoteCopyFailure> read_remote_cp_reply(const boost::json::value& reply);

}  // namespace j8::mcp
