// One tool call: its footer lines, its progress token and the way to send
// the client a notification; the resolved target of a call; and the shapes
// of a tool result.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "j8/client/daemon_client.hpp"
#include "j8/copy/progress.hpp"

namespace j8::mcp {

using ToolResult = boost::json::object;  // {"content": [...], "isError": bool}

// Lives as long as one tools/call; calls never share one.
struct CallContext {
  std::vector<std::string> footers;  // distinct, in the order recorded
  std::optional<boost::json::value> progress_token;  // a string or an integer
  // Sends one notification to the client without waiting; never throws.
  std::function<void(std::string method, boost::json::object params)> notify;

  // Safe from the concurrent resolutions of one call.
  void add_footer(std::string line);

 private:
  std::mutex footers_mu_;
};

struct McpCall {
  client::DaemonClient client;
  std::string device, route;
  std::optional<std::string> device_id, tailnet_name;
  bool this_machine = false;
  bool bulk_files = false;
  std::string address;

  // "[j8] device=... route=... device_id=... tailnet_name=..."
  std::string footer_line() const;
};

// Resolves the device and records the call's footer line; throws the
// routing failure and records nothing.
boost::asio::awaitable<McpCall> mcp_device_client(CallContext& ctx, std::string device);

// A sink that turns copy progress into "notifications/progress", or none
// when the request carries no progress token.
std::shared_ptr<copy::ProgressSink> progress_notifier(const CallContext& ctx);

ToolResult value_result(const boost::json::value& v);  // two-space indented text
ToolResult text_result(std::string text, bool is_error);
ToolResult error_result(std::exception_ptr e);
// What an agent reads for a failure: the daemon's security refusals worded,
// else the chain of causes.
std::string explain_tool_error(std::exception_ptr e);

// The footer item appended to a result when the call recorded lines.
void append_footers(ToolResult& result, const std::vector<std::string>& lines);

}  // namespace j8::mcp
