#include "j8/daemon/http/adapter.hpp"

#include <fmt/format.h>

#include "base/http/websocket_upgrade.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::http {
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
  return accept_websocket(std::move(serve));
}

asio::awaitable<Taken<WsUpgrade>> WsUpgradeIn::take(CallContext& c) {
  if (auto refused = websocket_upgrade_refusal(c.request)) co_return std::move(*refused);
  co_return WsUpgrade{};
}

}  // namespace j8::daemon::http
