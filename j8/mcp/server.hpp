// `j8 mcp`: the MCP server on standard input and output, its catalogue of 25
// tools, and `j8 mcp install-claude`.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "j8/cli/groups/admin.hpp"
#include "j8/mcp/call.hpp"
#include "j8/mcp/extract.hpp"

namespace j8::mcp {

inline constexpr std::array<std::string_view, 5> kProtocolVersions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kLatestVersion = "2026-07-28";

using Handler = std::function<boost::asio::awaitable<ToolResult>(CallContext&, boost::json::value arguments)>;

struct ToolRoute {
  std::string_view name;
  std::string_view description;
  std::shared_ptr<const boost::json::object> input_schema;
  Handler handler;
};

// The catalogue: built once before serving, read-only afterwards.
class McpServer {
 public:
  void add_tool_route(ToolRoute route);
  const ToolRoute* find(std::string_view name) const;
  // {"name", "description", "inputSchema"} of every tool, sorted by name.
  boost::json::array list_tools_sorted() const;
  // The same as compact JSON, written once when the catalogue is complete:
  // a listing then costs no copy.
  void seal();
  const std::string& tools_text() const { return tools_text_; }
  // The identity record (InitializeResult) with this server's own version.
  static boost::json::object server_info();
  // The outcome of one tools/call: a result, or RpcFailure for an unknown tool.
  boost::asio::awaitable<ToolResult> call_tool(CallContext& ctx, const boost::json::object& params) const;

 private:
  std::vector<ToolRoute> routes_;  // kept sorted by name
  std::string tools_text_;
};

// The 25 tools; stops with "Invalid input schema for ..." when a record's
// schema is no object schema.
McpServer mcp_tool_list();

// Serves one connection on standard input and output.
boost::asio::awaitable<void> run_mcp_server();

// `j8 mcp` and `j8 mcp install-claude`.
boost::asio::awaitable<void> mcp_command(cli::McpArgs args);

// The display line of the registration command: words shown as they are
// when they hold only [A-Za-z0-9] and "-_./:=@+,", else single-quoted.
std::string shell_display(const std::vector<std::string>& words);

}  // namespace j8::mcp
