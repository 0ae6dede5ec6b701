#include "j8/daemon/http/adapter.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::http {
namespace {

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

Response missing_extension(std::string_view type_name) {
  return plain_text(500, fmt::format("Missing request extension: Extension of type `{}` was not "
                                     "found. Perhaps you forgot to add it?",
                                     type_name));
}

asio::awaitable<Taken<std::string>> PathParam::take(CallContext& c) {
  const auto& params = c.request.path_params;
  if (params.empty()) co_return plain_text(500, "No paths parameters found for matched route");
  const auto& [key, raw] = params.front();
  std::string decoded = text::percent_decode(raw);
  if (!text::is_valid_utf8(decoded)) {
    co_return plain_text(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", key));
  }
  co_return decoded;
}

Response WsUpgrade::accept(std::function<asio::awaitable<void>(WebSocket&)> serve) const {
  Response r;
  r.status = 101;
  r.on_upgrade = std::move(serve);
  return r;
}

asio::awaitable<Taken<WsUpgrade>> WsUpgradeIn::take(CallContext& c) {
  const Request& r = c.request;
  const Headers& h = r.headers;
  if (r.method != Method::get) co_return plain_text(405, "Request method must be `GET`");
  if (!has_token(h.get("connection").value_or(""), "upgrade")) {
    co_return plain_text(400, "Connection header did not include 'upgrade'");
  }
  if (!text::ascii_iequals(text::trim_ascii(h.get("upgrade").value_or("")), "websocket")) {
    co_return plain_text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!h.get("sec-websocket-key")) co_return plain_text(400, "`Sec-WebSocket-Key` header missing");
  if (text::trim_ascii(h.get("sec-websocket-version").value_or("")) != "13") {
    co_return plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!r.extensions.contains<Upgradable>()) {
    co_return plain_text(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  co_return WsUpgrade{};
}

}  // namespace j8::daemon::http
