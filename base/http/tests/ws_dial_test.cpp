/*
 * Checks the steps a WebSocket client takes before its handshake: splitting and judging the URL,
 * choosing a proxy from environment variables, and writing the CONNECT request and judging its
 * answer. The tests are tables over plain functions, with no connection made. The parsed URL is
 * what ties them together, since both the proxy choice and the CONNECT head are computed from it.
 */
#include "base/http/ws_dial.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace j8::http {
namespace {

// Turns the exception into its text so that taken and refused URLs fit one table; an empty string
// means the URL was taken. Any other exception type passes through and fails the test.
std::string refusal_of(const std::string& url) {
  try {
    parse_ws_url(url);
  } catch (const WsDialError& e) {
    return e.what();
  }
  return "";
}

// A missing port becomes 443 for wss and 80 for ws, but a colon with nothing after it is refused.
// The scheme is matched in lower case only, and an IPv6 host loses its brackets.
TEST(WsUrl, AddressRule) {
  struct Case {
    std::string url;
    std::string refusal;  // empty: taken
    // The fields from here on keep their defaults in refused rows, which never reach the checks
    // that read them.
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
    std::string target;
  };
  for (const auto& c : std::vector<Case>{
           {"wss://relay.example:8443/v1/connect/home?x=1", "", true, "relay.example", 8443, "/v1/connect/home?x=1"},
           {"wss://relay.example", "", true, "relay.example", 443, "/"},
           {"wss://[2001:db8::1]/x", "", true, "2001:db8::1", 443, "/x"},
           {"ws://localhost", "", false, "localhost", 80, "/"},
           {"ws://127.0.0.1:8080/v1/ws", "", false, "127.0.0.1", 8080, "/v1/ws"},
           {"ws://[::1]:8080", "", false, "::1", 8080, "/"},
           {"ws://app.localhost/x", "", false, "app.localhost", 80, "/x"},
           // In the clear only on this machine.
           {"ws://10.0.0.5:8080/x", "ws:// is only allowed for loopback"},
           {"ws://relay.example/v1/ws", "ws:// is only allowed for loopback"},
           {"ws://localhost.example/", "ws:// is only allowed for loopback"},
           {"ws://[2001:db8::1]/", "ws:// is only allowed for loopback"},
           {"http://x", "unsupported url scheme: http://x"},
           {"WSS://x", "unsupported url scheme: WSS://x"},
           {"wss://relay.example:/x", "bad port"},
           {"wss://relay.example:65536", "bad port"},
           {"wss://relay.example:8a", "bad port"},
           {"wss://:443", "empty host"},
           {"wss://", "empty host"},
       }) {
    EXPECT_EQ(refusal_of(c.url), c.refusal) << c.url;
    // A refused URL would throw again from the parse below.
    if (!c.refusal.empty()) continue;
    auto u = parse_ws_url(c.url);
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
}

TEST(WsProxy, OneRuleForBothClients) {
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> env;
    // Host and port without scheme or slash; nullopt means a direct connection.
    std::optional<std::string> proxy;
  };
  // Without a port in the URL the port is 443, which is why the NO_PROXY entry "relay.example:443"
  // matches.
  const std::string wss = "wss://relay.example/v1/connect/home";
  for (const auto& c : std::vector<Case>{
           {"no variables", wss, {}, std::nullopt},
           {"HTTPS_PROXY", wss, {{"HTTPS_PROXY", "  http://proxyhost:3128/ "}}, "proxyhost:3128"},
           {"https_proxy", wss, {{"https_proxy", "p:1"}}, "p:1"},
           {"HTTPS before ALL", wss, {{"HTTPS_PROXY", "a:1"}, {"ALL_PROXY", "b:2"}}, "a:1"},
           {"an empty value is passed over", wss, {{"HTTPS_PROXY", "/"}, {"ALL_PROXY", "p:8080"}}, "p:8080"},
           {"bytes that are not UTF-8 are passed over", wss, {{"https_proxy", "\xff\xfe"}, {"all_proxy", "p:2"}}, "p:2"},
           {"HTTP_PROXY is not for wss://", wss, {{"HTTP_PROXY", "p:1"}}, std::nullopt},
           {"loopback is never proxied", "ws://127.0.0.1:8080/v1/ws", {{"HTTP_PROXY", "p:1"}, {"ALL_PROXY", "p:2"}},
            std::nullopt},
           {"nor a .localhost name", "wss://x.localhost/", {{"HTTPS_PROXY", "p:1"}}, std::nullopt},
           {"NO_PROXY names the host", wss, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.example, relay.example"}},
            std::nullopt},
           {"NO_PROXY names a domain above it", wss, {{"HTTPS_PROXY", "p:1"}, {"no_proxy", ".example"}}, std::nullopt},
           {"NO_PROXY without the dot", wss, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example"}}, std::nullopt},
           {"NO_PROXY with a port", wss, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "relay.example:443"}}, std::nullopt},
           {"NO_PROXY in other letter case", wss, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "RELAY.Example"}},
            std::nullopt},
           {"NO_PROXY star", wss, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, std::nullopt},
           {"NO_PROXY for a name that only ends alike", wss, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "lay.example"}},
            "p:1"},
           {"NO_PROXY for another host", wss, {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.example"}}, "p:1"},
           {"NO_PROXY for an address", "wss://192.0.2.7/", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.7"}},
            std::nullopt},
           {"NO_PROXY for an IPv6 address", "wss://[2001:db8::1]/", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "[2001:db8::1]"}},
            std::nullopt},
       }) {
    // Looks names up in the row's own map, so proxy variables set on the machine running the tests
    // cannot change the result.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxy_for(parse_ws_url(c.url), env), c.proxy) << c.name;
  }
}

TEST(WsProxy, TunnelRequestAndAnswer) {
  EXPECT_EQ(connect_head(parse_ws_url("wss://relay.example:8443/x")),
            "CONNECT relay.example:8443 HTTP/1.1\r\nHost: relay.example:8443\r\nProxy-Connection: keep-alive\r\n\r\n");
  // The parsed host has no brackets, so they must be put back here, or the address and the port
  // would run together.
  EXPECT_TRUE(connect_head(parse_ws_url("wss://[2001:db8::1]/x")).starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"));
  struct Case {
    std::string head;
    // The refusal quotes the status line without its line end or the fields after it; nullopt
    // means the tunnel is open.
    std::optional<std::string> refusal;
  };
  // The status must be exactly 200, so 2000 is refused, and the reason phrase may be missing. A
  // 200 after something other than an HTTP version does not count.
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt},
           {"HTTP/1.0 200\r\n\r\n", std::nullopt},
           {"HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n", "proxy refused CONNECT: HTTP/1.1 403 Forbidden"},
           {"HTTP/1.1 2000 Odd\r\n\r\n", "proxy refused CONNECT: HTTP/1.1 2000 Odd"},
           {"SSH-2.0-OpenSSH 200 \r\n\r\n", "proxy refused CONNECT: SSH-2.0-OpenSSH 200 "},
       }) {
    EXPECT_EQ(connect_refusal(c.head), c.refusal) << c.head;
  }
}

}  // namespace
}  // namespace j8::http
