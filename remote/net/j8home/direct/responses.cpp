/*
 * Builds the uncached JSON answers and holds the request checks of the direct endpoints. Apart
 * from DirectRateLimit, which counts under its own mutex, the functions keep no state.
 */
#include "remote/net/j8home/direct/responses.hpp"

#include <boost/json.hpp>

#include "base/crypto/sha256.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"

namespace j8::home::direct {

namespace json = boost::json;

http::Response error_json_response(unsigned status, std::string_view code, std::string_view message) {
  json::object body;
  body["error"] = code;
  body["message"] = message;
  http::Response r;
  r.status = status >= 100 && status <= 999 ? status : 500;
  r.body = j8::json::write_compact(body);
  r.headers.add("content-type", "application/json");
  r.headers.add("cache-control", "no-store");
  return r;
}

http::Response json_response_no_store(unsigned status, std::string body) {
  http::Response r;
  r.status = status >= 100 && status <= 999 ? status : 502;
  r.body = std::move(body);
  r.headers.add("content-type", "application/json");
  r.headers.add("cache-control", "no-store");
  return r;
}

namespace {

}  // namespace

bool host_header_is_loopback(const http::Headers& headers, std::uint16_t port) {
  const std::string p = std::to_string(port);
  // Every Host field is tested, so one good value does not excuse a second, foreign one.
  for (const auto& [name, value] : headers.fields()) {
    if (text::ascii_lowercase(name) != "host") continue;
    // Runs on the raw value before trimming, so a control byte at either end is refused too; tab
    // is the one exception.
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    std::string v = text::ascii_lowercase(text::trim_ascii(value, text::kSpaceTab));
    if (v != "127.0.0.1:" + p && v != "localhost:" + p && v != "[::1]:" + p && v != "127.0.0.1" &&
        v != "localhost")
      return false;
  }
  return true;
}

// Only the listener's own port: a Host naming another loopback port is a
// request meant for another program (the looser "any 127.0.0.1 port" form
// let a page served on one loopback port reach the shim).
bool loopback_host_ok(const http::Headers& headers, std::uint16_t port) {
  return host_header_is_loopback(headers, port);
}

std::string direct_peer_address(std::string_view device_id) {
  auto h = crypto::sha256(crypto::as_bytes(device_id));
  // The first hash byte picks 18 or 19 by parity: 5 gives 198.19. Two ids can share an address, as
  // only part of the hash is used.
  return "198." + std::to_string(18 + h[0] % 2) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]);
}

bool DirectRateLimit::check_at(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The first request opens the window and is counted in it; a refused request does not extend it.
  if (!start_ || now - *start_ >= std::chrono::seconds(60)) {
    start_ = now;
    count_ = 1;
    return true;
  }
  ++count_;
  // Counts 2 to 30 pass and the 31st is refused until the window ends.
  return count_ < 31;
}

}  // namespace j8::home::direct
