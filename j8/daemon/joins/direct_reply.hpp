// The owner's answers during a direct join over the home network, once the
// LAN link and the invite have been checked: a status poll for a named
// device, or the join request itself. What the status lookup and the join
// step do inside belongs to the direct mode, behind DirectJoinOwner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace j8::daemon::joins {

inline constexpr std::chrono::seconds kDirectPollWindow{60};
inline constexpr std::uint32_t kDirectPollsPerWindow = 30;

struct DirectJoinAnswer {
  boost::json::value body;
  std::uint16_t status = 200;
};

// The owner-side join state of the direct mode. Both calls block (files, the
// account store) and run on the blocking pool; either may throw.
class DirectJoinOwner {
 public:
  virtual ~DirectJoinOwner() = default;
  // The device's join status ("pending", ...), or none when it is unknown.
  virtual std::optional<std::string> join_status(const std::string& device) = 0;
  virtual DirectJoinAnswer join_step() = 0;
};

// Status polls answered per owner-side join state: 30 in a window of 60 s;
// refused polls count too. Thread-safe.
class DirectPollLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  bool allow(Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> start_;
  std::uint32_t count_ = 0;
};

struct DirectJoinReply {
  std::string body;  // compact JSON
  std::uint16_t status = 200;
  bool success() const { return status >= 200 && status <= 299; }
};

// `poll`: the request's JSON body, none for the join request. `stop_link`
// closes the LAN link once a status other than "pending" is answered, so the
// join ends with that answer. `owner`, `limiter` and `stop_link` must outlive
// the call.
boost::asio::awaitable<DirectJoinReply> direct_join_reply(std::optional<boost::json::value> poll,
                                                          DirectJoinOwner& owner, DirectPollLimiter& limiter,
                                                          std::function<void()> stop_link);

}  // namespace j8::daemon::joins
