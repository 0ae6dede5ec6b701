/*
 * Turns a WebSocket address and the environment into what a client needs before its handshake. An
 * address is first split and vetted by parse_ws_url; proxy_for then picks a proxy or a direct
 * connection, and for a proxy connect_head and connect_refusal form the two halves of the tunnel
 * exchange. For TLS, the context from tls_client_context demands a verified chain, while
 * expect_tls_peer ties one connection to one name. Nothing here does network input or output;
 * failures surface as WsDialError or as a returned text.
 */
#include "base/http/ws_dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::http {
namespace {

// Digits, with a leading '+' taken as written by some tools.
std::optional<std::uint16_t> parse_port(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so v stays at or below 655,359 (65,535 * 10 + 9) and cannot wrap
    // however long the text is.
    if (v > 65'535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string strip_brackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

// The host of a NO_PROXY entry: no leading '.', no port, no brackets.
std::string no_proxy_name(std::string_view entry) {
  entry = text::trim_ascii(entry);
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    // For "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1" and the port
    // falls away. Without a closing bracket the rest of the entry is taken.
    return text::ascii_lowercase(entry.substr(1, close == std::string_view::npos ? entry.size() - 1 : close - 1));
  }
  // Only a lone colon marks a port: "example.com:8080" is cut to "example.com", while an
  // unbracketed "::1" has two colons and stays whole.
  if (auto colon = entry.find(':'); colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    entry = entry.substr(0, colon);
  }
  return text::ascii_lowercase(entry);
}

bool excluded(std::string_view host, std::string_view list) {
  const std::string h = text::ascii_lowercase(host);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (text::trim_ascii(item) == "*") return true;
    std::string name = no_proxy_name(item);
    // A suffix counts only after a dot: the entry "example.com" covers "api.example.com" but not
    // "myexample.com". The size test comes first because it keeps the index from wrapping below
    // zero. An empty name, as from "a,,b", matches nothing.
    if (!name.empty() &&
        (h == name || (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.'))) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = env(name);
    // An unusable value does not end the search; the next name gets its turn, as it does when
    // trimming leaves nothing.
    if (!v || !text::is_valid_utf8(*v)) continue;
    std::string_view s = text::trim_ascii(*v);
    while (s.starts_with("http://")) s.remove_prefix(7);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) return std::string(s);
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_host(std::string_view h) {
  return h == "::1" || h == "localhost" || h.starts_with("127.") || h.ends_with(".localhost");
}

WsUrl parse_ws_url(std::string_view url) {
  WsUrl u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    u.port = 443;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    u.port = 80;
    rest = url.substr(5);
  } else {
    throw WsDialError("unsupported url scheme: " + std::string(url));
  }
  auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon is the one before a port, so "[::1]:9000" splits into "[::1]" and 9000. A colon
  // with nothing after it is a bad port, not the default one.
  auto colon = host.rfind(':');
  // A colon inside brackets belongs to an IPv6 address.
  if (colon != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']'))) {
    auto port = parse_port(host.substr(colon + 1));
    if (!port) throw WsDialError("bad port");
    u.port = *port;
    host = host.substr(0, colon);
  }
  u.host = strip_brackets(host);
  if (u.host.empty()) throw WsDialError("empty host");
  // Tested after the brackets are gone, since the loopback check knows the IPv6 address as "::1"
  // and not "[::1]".
  if (!u.tls && !is_loopback_host(u.host)) throw WsDialError("ws:// is only allowed for loopback");
  return u;
}

// A colon can only mean an IPv6 host here, because WsUrl keeps host and port apart; the brackets
// that parsing removed go back on.
std::string authority(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> proxy_for(const WsUrl& url, const EnvLookup& env) {
  if (is_loopback_host(url.host)) return std::nullopt;
  // Both spellings are consulted and either one can exclude the host, unlike the proxy variables
  // below, where the first usable value wins.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto list = env(name); list && excluded(url.host, *list)) return std::nullopt;
  }
  if (url.tls) return first_set(env, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  return first_set(env, {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
}

std::string connect_head(const WsUrl& url) {
  const std::string hp = authority(url.host, url.port);
  return "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\nProxy-Connection: keep-alive\r\n\r\n";
}

std::optional<std::string> connect_refusal(std::string_view answer_head) {
  std::string_view status = answer_head.substr(0, answer_head.find('\n'));
  while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.remove_suffix(1);
  // "HTTP/1.x 200" with or without a reason phrase.
  auto sp = status.find(' ');
  std::string_view code = sp == std::string_view::npos ? std::string_view() : status.substr(sp + 1, 3);
  // In "HTTP/1.1 200 OK" the blank is at 8, the code fills 9 to 11 and position 12 must be a blank
  // or the end, so "2000" does not pass as 200. Without any blank the code is empty and the test
  // stops before sp + 4 is used.
  bool ok = status.starts_with("HTTP/") && code == "200" && (status.size() == sp + 4 || status[sp + 4] == ' ');
  if (ok) return std::nullopt;
  return "proxy refused CONNECT: " + std::string(status);
}

std::shared_ptr<boost::asio::ssl::context> tls_client_context() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

// Must run before the TLS handshake, which reads both the server name and the expected certificate
// name from this object.
void expect_tls_peer(ssl_st* ssl, const std::string& host) {
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) throw WsDialError("cannot set the server name");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  // Parsed only to tell an address from a name: certificates list the two in different fields, so
  // each needs its own setter. An error here means a DNS name and is no failure.
  boost::asio::ip::make_address(host, ec);
  int set = ec ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
               : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  if (set != 1) throw WsDialError("cannot set the name the certificate must carry");
  // A wildcard must fill its whole label: "*.example.com" can still match, "w*.example.com"
  // cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
}

}  // namespace j8::http
