#include "j8/mcp/call.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "j8/client/routing.hpp"

namespace j8::mcp {

namespace bj = boost::json;

void CallContext::add_footer(std::string line) {
  std::lock_guard lock(footers_mu_);
  if (std::find(footers.begin(), footers.end(), line) == footers.end()) footers.push_back(std::move(line));
}

std::string McpCall::footer_line() const {
  return fmt::format("[j8] device={} route={} device_id={} tailnet_name={}{}", device, route,
                     device_id.value_or("none"), tailnet_name.value_or("none"), this_machine ? " (this machine)" : "");
}

boost::asio::awaitable<McpCall> mcp_device_client(CallContext& ctx, std::string device) {
  client::DeviceRoute r = co_await client::resolve_device_route(std::move(device));
  McpCall call;
  call.device = r.client.name;
  call.client = std::move(r.client);
  call.route = std::move(r.route);
  call.device_id = std::move(r.device_id);
  call.tailnet_name = std::move(r.tailnet_name);
  call.this_machine = r.is_self;
  call.bulk_files = r.bulk_files;
  call.address = std::move(r.address);
  ctx.add_footer(call.footer_line());
  co_return call;
}

namespace {

class NotifySink final : public copy::ProgressSink {
 public:
  NotifySink(bj::value token, std::function<void(std::string, bj::object)> notify)
      : token_(std::move(token)), notify_(std::move(notify)) {}
  void draw(const copy::ProgressSnapshot& s) override {
    bj::object p;
    p["progressToken"] = token_;
    p["progress"] = s.bytes_done;
    if (s.bytes_total != 0) p["total"] = s.bytes_total;
    p["message"] = copy::progress_text(s);
    notify_("notifications/progress", std::move(p));
  }

 private:
  bj::value token_;
  std::function<void(std::string, bj::object)> notify_;
};

}  // namespace

std::shared_ptr<copy::ProgressSink> progress_notifier(const CallContext& ctx) {
  if (!ctx.progress_token || !ctx.notify) return nullptr;
  return std::make_shared<NotifySink>(*ctx.progress_token, ctx.notify);
}

ToolResult text_result(std::string text, bool is_error) {
  bj::object item{{"type", "text"}, {"text", std::move(text)}};
  return ToolResult{{"content", bj::array{std::move(item)}}, {"isError", is_error}};
}

ToolResult value_result(const bj::value& v) { return text_result(j8::json::write_pretty(v), false); }

ToolResult error_result(std::exception_ptr e) { return text_result(explain_tool_error(std::move(e)), true); }

std::string explain_tool_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const client::ApiFailure& f) {
    const std::string& device = f.url();
    const std::string& code = f.code();
    const std::string& message = f.message();
    if (code == "forbidden" && message.find("protected path") != std::string::npos)
      return fmt::format("{}: {}. J8's own data folders and credential stores are never readable from another device, "
                         "whatever the access policy.",
                         device, message);
    if (code == "approval_denied")
      return fmt::format("{}: the person at that machine denied the request (approval_denied: {}). Do not retry it "
                         "unchanged; ask the user what they want.",
                         device, message);
    if (code == "connect_bulk" && message.find("never go through R8 Aririre") != std::string::npos)
      return fmt::format("{}: {}", device, message);
    if (code == "connect_bulk")
      return fmt::format("{}: needs a direct connection (same network/Tailscale) for files over 1 MB. This device is "
                         "only reachable through R8 Aririre, which carries control traffic and data up to 1 MB per "
                         "request (for a screenshot, retry with a smaller `scale`). Put both machines on the same "
                         "network or tailnet and try again. (daemon: {})",
                         device, message);
    if (code == "approval_timeout")
      return fmt::format("{}: the request is waiting for a person and nobody approved it in time. Approvals are on by "
                         "default for reading files, screenshots, the clipboard, windows and similar on another "
                         "machine: ask the user to approve it at {} (the J8 app, or `j8 approvals approve <id>` there; "
                         "the `approvals` tool lists what is pending), then retry. (daemon: {})",
                         device, device, message);
  } catch (...) {
  }
  std::string text = error_chain(e);
  if (text.find("it may be waiting for a person to approve it") != std::string::npos)
    text += ". If so, ask the user to approve it on that machine (J8 app or `j8 approvals approve <id>`); the "
            "`approvals` tool lists what is pending there.";
  return text;
}

void append_footers(ToolResult& result, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string joined;
  for (const auto& l : lines) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  result["content"].as_array().push_back(bj::object{{"type", "text"}, {"text", std::move(joined)}});
}

}  // namespace j8::mcp
