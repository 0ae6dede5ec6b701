// What our two WebSocket clients (the relay link and the account service's
// live link) share before their handshake: the ws:// or wss:// address, the
// choice of a proxy, the CONNECT tunnel's head and answer, and the TLS
// set-up. One rule, so that neither client talks in the clear to another
// machine or ignores a proxy the other honours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace j8::http {

// A refused address, proxy answer or TLS set-up; each client turns it into
// its own network failure with this text.
struct WsDialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when empty
};

// 127.0.0.0/8, ::1, localhost and names under .localhost.
bool is_loopback_host(std::string_view host);

// "ws://" or "wss://", a host, an optional port (80 and 443 by default) and
// the target. A plain ws:// address must name a loopback host: nothing else
// is spoken to unencrypted. Throws WsDialError: "unsupported url scheme:
// <url>", "bad port", "empty host", "ws:// is only allowed for loopback".
WsUrl parse_ws_url(std::string_view url);

// "host:port", with an IPv6 host in brackets.
std::string authority(std::string_view host, std::uint16_t port);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// The proxy ("host:port") to reach `url` through, or nothing for a direct
// connection. A loopback host is never proxied; a host NO_PROXY (or
// no_proxy) names is not either: a comma list of names, each matching
// itself and the names below it, a leading '.' and a ":port" ignored, "*"
// for every host. Otherwise the first of HTTPS_PROXY, https_proxy (for
// ws://: HTTP_PROXY, http_proxy), ALL_PROXY, all_proxy that is set, valid
// UTF-8 and not empty once blanks, an "http://" prefix and a trailing '/'
// are taken off.
std::optional<std::string> proxy_for(const WsUrl& url, const EnvLookup& env);

// The request that opens a tunnel to `url`'s host through a proxy, and the
// most a proxy's answer head may hold.
std::string connect_head(const WsUrl& url);
inline constexpr std::size_t kConnectAnswerMax = 8'193;
// Nothing when the proxy's answer head (up to its blank line) opens the
// tunnel (status 200); else "proxy refused CONNECT: <status line>".
std::optional<std::string> connect_refusal(std::string_view answer_head);

// A TLS client context that checks the peer's certificate against the
// system's roots.
std::shared_ptr<boost::asio::ssl::context> tls_client_context();
// Names `host` to the peer (SNI) and makes the handshake check that the
// certificate is for it (DNS name or IP address). Throws WsDialError.
void expect_tls_peer(ssl_st* ssl, const std::string& host);

}  // namespace j8::http
