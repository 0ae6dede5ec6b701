/*
 * Answers the two requests of a direct join: without a poll body it runs the owner's join step,
 * with one it looks up the named device's status. Owner calls run on the blocking pool and are
 * awaited, and their exceptions are logged and become error replies. Only polls pass through the
 * limiter.
 */
#include "j8/daemon/joins/direct_reply.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/joins/log_target.hpp"

namespace j8::daemon::joins {

namespace {

// The codes are fixed words: no escaping is needed.
DirectJoinReply error_reply(std::uint16_t status, std::string_view code) {
  return {"{\"error\":\"" + std::string(code) + "\"}", status};
}

// A body that is not an object, or whose device is missing or not a string, gives an empty name,
// which is still looked up.
std::string device_of(const boost::json::value& body) {
  const auto* o = body.if_object();
  if (!o) return {};
  const auto* d = o->if_contains("device");
  return d && d->is_string() ? std::string(d->get_string()) : std::string();
}

}  // namespace

// The window is fixed: it starts with its first poll, and refused polls do not extend it. After 30
// polls the 31st is refused, until 60 s after the first, when a new window starts at 1.
bool DirectPollLimiter::allow(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!start_ || now - *start_ >= kDirectPollWindow) {
    start_ = now;
    count_ = 1;
    return true;
  }
  ++count_;
  return count_ <= kDirectPollsPerWindow;
}

boost::asio::awaitable<DirectJoinReply> direct_join_reply(std::optional<boost::json::value> poll,
                                                          DirectJoinOwner& owner, DirectPollLimiter& limiter,
                                                          std::function<void()> stop_link) {
  if (!poll) {
    std::optional<DirectJoinAnswer> answer;
    try {
      auto step = async::run_blocking([&owner] { return owner.join_step(); });
      answer = co_await std::move(step);
    } catch (const std::exception& e) {
      log::error(kLog, "direct join: the join step failed: {}", e.what());
    }
    // Empty only when the join step threw; the exception text goes to the log, not into the reply.
    if (!answer) co_return error_reply(500, "internal_error");
    co_return DirectJoinReply{json::write_compact(answer->body), answer->status};
  }
  if (!limiter.allow()) co_return error_reply(429, "rate_limited");
  std::optional<std::string> status;
  try {
    // The name is moved into the task, so the task does not depend on `poll`.
    auto lookup = async::run_blocking([&owner, device = device_of(*poll)] { return owner.join_status(device); });
    status = co_await std::move(lookup);
  } catch (const std::exception& e) {
    log::warn(kLog, "direct join: the status lookup failed: {}", e.what());
  }
  // A failed lookup also ends here and gets the same reply as an unknown device.
  if (!status) co_return error_reply(404, "unknown_device");
  if (*status != "pending" && stop_link) stop_link();
  boost::json::object body;
  body["status"] = *status;
  co_return DirectJoinReply{json::write_compact(body), 200};
}

}  // namespace j8::daemon::joins
