/*
 * Checks whether a request's headers ask for a WebSocket connection and builds the 101 answer that
 * starts one. The refusal works through its tests in a fixed order and returns the first that
 * fails, so a request with several faults hears of the earliest alone. The acceptance repeats none
 * of these tests and only stores the handler, so it relies on the refusal having come back empty.
 */
#include "base/http/websocket_upgrade.hpp"

#include "base/http/error_response.hpp"
#include "base/text/ascii.hpp"

namespace j8::http {
namespace {

// Compares whole list items, without case: "keep-alive, Upgrade" holds "upgrade", "upgrades" does
// not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = text::trim_ascii(list.substr(0, comma));
    if (text::ascii_iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<Response> websocket_upgrade_refusal(const Request& r) {
  const Headers& h = r.headers;
  if (r.method != Method::get) return plain_text(405, "Request method must be `GET`");
  if (!has_token(h.get("connection").value_or(""), "upgrade")) {
    return plain_text(400, "Connection header did not include 'upgrade'");
  }
  if (!text::ascii_iequals(text::trim_ascii(h.get("upgrade").value_or("")), "websocket")) {
    return plain_text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!h.get("sec-websocket-key")) return plain_text(400, "`Sec-WebSocket-Key` header missing");
  if (text::trim_ascii(h.get("sec-websocket-version").value_or("")) != "13") {
    return plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!r.extensions.contains<Upgradable>()) {
    return plain_text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

Response accept_websocket(std::function<boost::asio::awaitable<void>(WebSocket&)> serve) {
  Response r;
  r.status = 101;
  r.on_upgrade = std::move(serve);
  return r;
}

}  // namespace j8::http
