#include "j8/daemon/connect/dial_forward.hpp"

#include <array>

#include "base/error/error.hpp"
#include "base/text/ascii.hpp"
#include "base/http/error_response.hpp"

namespace j8::daemon::connect {

namespace {

// What passes: the description of the body and of the answer wanted,
// conditional and ranged reads, a WebSocket upgrade's own fields, and our
// own x-j8-* fields. What does not: hop-by-hop fields, Host (the stream
// sets its own), and every credential of this machine: authorization,
// proxy-authorization, cookies, and the account's signed-request fields
// (x-j8-device, x-j8-ts, x-j8-sig, x-j8-join). The device applies its own
// gate to the request as one from this device.
// A request that asks for a connection upgrade (wants_upgrade) also carries
// its `upgrade` field and `connection: upgrade`; with the four
// sec-websocket-* fields above that is all a WebSocket handshake needs.
// Origin never passes: the gate refuses browser-made requests.
constexpr std::string_view kPassing[] = {
    "accept",         "accept-encoding",   "accept-language",   "cache-control",
    "content-encoding",                 "content-length",    "content-range",     "content-type",
    "expect",                           "if-match",          "if-modified-since", "if-none-match",
    "if-range",                         "if-unmodified-since", "range",           "user-agent",
    "sec-websocket-key",                "sec-websocket-version", "sec-websocket-protocol",
    "sec-websocket-extensions",
};
constexpr std::string_view kSignedRequestFields[] = {"x-j8-device", "x-j8-ts", "x-j8-sig", "x-j8-join"};

bool passes(const std::string& name) {
  for (auto p : kPassing) {
    if (name == p) return true;
  }
  if (!name.starts_with("x-j8-")) return false;
  for (auto s : kSignedRequestFields) {
    if (name == s) return false;
  }
  return true;
}

}  // namespace

bool wants_upgrade(const http::Headers& headers) {
  if (!headers.get("upgrade")) return false;
  auto connection = headers.get("connection");
  if (!connection) return false;
  std::string v;
  for (char c : *connection) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
    v += text::ascii_lower(c);
  }
  return v.find("upgrade") != std::string::npos;
}

http::Headers forward_headers(const http::Headers& in) {
  const bool upgrading = wants_upgrade(in);
  http::Headers out;
  for (const auto& [name, value] : in.fields()) {
    std::string n(name);
    for (auto& c : n) c = text::ascii_lower(c);
    if (passes(n) || (upgrading && n == "upgrade")) out.add(n, value);
  }
  if (upgrading) out.set("connection", "upgrade");
  return out;
}

}  // namespace j8::daemon::connect
