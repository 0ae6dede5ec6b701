// What pairing runs answer, read into `PairReply`: the viewer's and the
// command line's JSON lines, and the failure texts of the runs.
#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "app/stream/members.hpp"
#include "app/stream/pairing.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::stream {

namespace json = boost::json;

namespace {


std::string first_blank_free_line(std::string_view err) {
  std::size_t start = 0;
  while (start <= err.size()) {
    std::size_t nl = err.find('\n', start);
    std::string_view line = err.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim_ascii(line, " \t\r\n\f\v").empty()) return std::string(text::first_chars(line, kReplyMessageChars));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "j8 stopped without saying why";
}

}  // namespace

PairReply cli_reply(std::string_view out, std::string_view err, std::optional<int> code) {
  auto o = first_json_object_line(text::to_valid_utf8(out));
  if (!o) {
    if (code == 0) return ok_reply();
    return failure_reply("failed", first_blank_free_line(text::to_valid_utf8(err)));
  }
  PairReply reply;
  reply.ok = bool_member(*o, "ok").value_or(code == 0);
  reply.error = text_member(*o, "error");
  if (auto m = text_member(*o, "message")) reply.message = std::string(text::first_chars(*m, kReplyMessageChars));
  reply.already_paired = bool_member(*o, "already_paired");
  reply.removed = bool_member(*o, "removed");
  reply.name = text_member(*o, "name");
  return reply;
}


json::value to_json(const PairReply& r) {
  return json::object{{"ok", r.ok},
                      {"error", or_null(r.error)},
                      {"message", or_null(r.message)},
                      {"already_paired", or_null(r.already_paired)},
                      {"removed", or_null(r.removed)},
                      {"name", or_null(r.name)}};
}

PairReply ok_reply() {
  PairReply r;
  r.ok = true;
  return r;
}

PairReply failure_reply(std::string_view code, std::string_view message) {
  PairReply r;
  r.error = std::string(code);
  r.message = std::string(text::first_chars(message, kReplyMessageChars));
  return r;
}

PairReply error_reply(std::string_view text) {
  std::size_t at = text.find(": ");
  if (at != std::string_view::npos && at > 0) {
    std::string_view code = text.substr(0, at);
    bool plain = std::all_of(code.begin(), code.end(),
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    if (plain) return failure_reply(code, text.substr(at + 2));
  }
  return failure_reply("failed", text);
}

PairReply cancelled_reply() { return failure_reply("cancelled", "Cancelled."); }

PairReply viewer_pair_failure(const json::value& report, std::optional<int> exit_code) {
  std::string code = "failed";
  std::string detail = "the viewer stopped without saying why";
  if (report.is_object()) {
    if (auto e = text_member(report.as_object(), "error")) code = *e;
    if (auto m = text_member(report.as_object(), "message")) detail = *m;
  }
  std::string message;
  if (code == "busy") {
    message = "The stream service on that computer is already pairing another device. Wait a minute and try again.";
  } else if (code == "unreachable") {
    message = "Could not reach the stream service on that computer (" + detail + ").";
  } else if (code == "wrong_pin") {
    message = "The other computer got a different pairing code than the viewer. Try again.";
  } else {
    message = "Pairing failed: " + detail;
    if (exit_code) message += " (exit " + std::to_string(*exit_code) + ")";
  }
  return failure_reply(code, message);
}

std::optional<json::object> first_json_object_line(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = text::trim_ascii(line, " \t\r\n\f\v");
    if (line.starts_with('{')) {
      boost::system::error_code ec;
      json::value v = json::parse(line, ec);
      if (!ec) {
        if (v.is_object()) return std::move(v.as_object());
        return std::nullopt;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace j8::app::stream
