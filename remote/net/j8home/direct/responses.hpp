// Small pieces the Z8 Idadar endpoints share: JSON answers that forbid
// caching, the Host check of the loopback endpoint, the synthetic address
// of a direct caller, and the device-list request limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/message.hpp"

namespace j8::home::direct {

// {"error": code, "message": message}, no-store; a status outside 100..999
// becomes 500.
http::Response error_json_response(unsigned status, std::string_view code, std::string_view message);
// A body already written as JSON, no-store; a status outside 100..999
// becomes 502.
http::Response json_response_no_store(unsigned status, std::string body);

// Every Host names this machine's loopback at `port` (127.0.0.1, localhost
// or [::1] with the port, or bare 127.0.0.1 or localhost), ignoring case;
// a request without Host passes, a Host with a control byte fails.
bool host_header_is_loopback(const http::Headers& headers, std::uint16_t port);
// The gates' Host check: the above, at the listener's own port only.
bool loopback_host_ok(const http::Headers& headers, std::uint16_t port);

// 198.(18 + h[0] mod 2).h[1].h[2] of the SHA-256 of the id: stable per
// device, inside 198.18.0.0/15.
std::string direct_peer_address(std::string_view device_id);

// 30 requests per fixed 60-second window, for all callers together.
class DirectRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  bool check() { return check_at(Clock::now()); }
  bool check_at(Clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> start_;
  std::uint64_t count_ = 0;
};

}  // namespace j8::home::direct
