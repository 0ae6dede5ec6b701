// Presence confirmation: one confirmation on this machine's screen at a time,
// at most four requests waiting behind it, and the texts around it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::daemon::security {

using platform::PresenceOutcome;

inline constexpr std::size_t kMaxPresenceWaiting = 4;
inline constexpr std::chrono::seconds kPresenceLimit{60};
inline constexpr std::chrono::seconds kPresenceScreenWait{60};
inline constexpr std::chrono::seconds kPresenceWorkerWait{65};

// One per daemon; shared by every request task. Outlives every ask_presence.
class Presence : public std::enable_shared_from_this<Presence> {
 public:
  // `machine_name` is lower-cased (ASCII). The limits are for tests.
  static std::shared_ptr<Presence> create(std::string machine_name,
                                          std::shared_ptr<platform::PresenceVerifier> verifier,
                                          std::chrono::milliseconds screen_wait = kPresenceScreenWait,
                                          std::chrono::milliseconds worker_wait = kPresenceWorkerWait);

  const std::string& machine_name() const { return machine_; }
  const platform::PresenceVerifier& verifier() const { return *verifier_; }
  // True while a verifier call runs (the gate refuses input then).
  bool showing() const { return showing_->load(); }
  std::size_t waiting() const { return waiting_.load(); }

  struct Screen;

 private:
  Presence() = default;
  friend boost::asio::awaitable<PresenceOutcome> ask_presence(std::shared_ptr<Presence>, std::optional<std::string>,
                                                              std::string);
  std::string machine_;
  std::shared_ptr<platform::PresenceVerifier> verifier_;
  std::shared_ptr<std::atomic<bool>> showing_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> waiting_{0};
  std::shared_ptr<Screen> screen_;
  std::chrono::milliseconds screen_wait_{};
  std::chrono::milliseconds worker_wait_{};
};

// "J8 wants to <change>." for a caller on this machine (requester none),
// "J8 wants to let <requester> <change>." for another device's caller. The
// change is cut to 600 bytes and the requester to 128 ("..." when cut), both
// escaped for display.
std::string presence_prompt_message(const std::optional<std::string>& requester, std::string_view change);

// "nobody could confirm at <machine>" with the ending the reason selects.
std::string presence_unavailable_text(std::string_view machine, std::string_view reason);

// Queues for the screen, shows one confirmation, returns the outcome. Runs
// on the daemon's runtime; the verifier runs on a blocking thread and keeps
// the screen until it returns, even when the requester has gone.
boost::asio::awaitable<PresenceOutcome> ask_presence(std::shared_ptr<Presence> presence,
                                                     std::optional<std::string> requester, std::string change);

// Nothing for confirmed, else the ApiError (presence_required or busy).
std::optional<ApiError> presence_refusal(std::string_view machine, const PresenceOutcome& outcome);

// ask_presence, then presence_refusal: throws the ApiError on refusal.
boost::asio::awaitable<void> require_presence(std::shared_ptr<Presence> presence,
                                              std::optional<std::string> requester, std::string change);

}  // namespace j8::daemon::security
