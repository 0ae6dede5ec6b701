// Presence confirmation: one confirmation on this machine's screen at a time,
// at most four requests waiting behind it, and the texts around it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "j8/daemon/audit/log.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::daemon::security {

using platform::PresenceOutcome;

inline constexpr std::size_t kMaxPresenceWaiting = 4;
inline constexpr std::chrono::seconds kPresenceLimit{60};
inline constexpr std::chrono::seconds kPresenceScreenWait{60};
inline constexpr std::chrono::seconds kPresenceWorkerWait{65};
inline constexpr std::string_view kPresenceNotificationTitle = "Confirm a security change";

// Shows a desktop notification (title, body); must not block for long.
using PresenceNotifier = std::function<void(std::string_view title, std::string_view body)>;

// One per daemon; shared by every request task. Outlives every ask_presence
// (the verifier's worker keeps its own references).
class Presence : public std::enable_shared_from_this<Presence> {
 public:
  // `machine_name` is lower-cased (ASCII). The waits are for tests; the
  // verifier's own limit is always kPresenceLimit unless `limit` is given.
  static std::shared_ptr<Presence> create(std::string machine_name,
                                          std::shared_ptr<platform::PresenceVerifier> verifier,
                                          std::chrono::milliseconds screen_wait = kPresenceScreenWait,
                                          std::chrono::milliseconds worker_wait = kPresenceWorkerWait,
                                          std::chrono::milliseconds limit = kPresenceLimit);

  // Set once, before the record is shared.
  void set_notifier(PresenceNotifier notify) { notify_ = std::move(notify); }

  const std::string& machine_name() const { return machine_; }
  const platform::PresenceVerifier& verifier() const { return *verifier_; }
  // True while a verifier call runs (the gate refuses input then).
  bool showing() const { return showing_->load(); }
  std::size_t waiting() const { return waiting_.load(); }

  struct Screen;

 private:
  Presence() = default;
  friend boost::asio::awaitable<PresenceOutcome> ask_presence(std::shared_ptr<Presence>, std::optional<std::string>,
                                                              std::string, std::optional<platform::LocalCaller>);
  std::string machine_;
  std::shared_ptr<platform::PresenceVerifier> verifier_;
  std::shared_ptr<std::atomic<bool>> showing_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> waiting_{0};
  std::shared_ptr<Screen> screen_;
  std::chrono::milliseconds screen_wait_{};
  std::chrono::milliseconds worker_wait_{};
  std::chrono::milliseconds limit_{};
  PresenceNotifier notify_;
};

// "J8 wants to <change>." for a caller on this machine (requester none),
// "J8 wants to let <requester> <change>." for another device's caller. The
// change is cut to 600 bytes and the requester to 128 ("..." when cut), both
// escaped for display. Also the body of the notification.
std::string presence_prompt_message(const std::optional<std::string>& requester, std::string_view change);

// "nobody could confirm at <machine>" with the ending the reason selects.
std::string presence_unavailable_text(std::string_view machine, std::string_view reason);

// What the person can do when nobody could confirm for `reason` (a
// sentence without its full stop); "" when there is nothing to add.
std::string presence_next_step(std::string_view machine, std::string_view reason);

// Queues for the screen, shows one confirmation, returns the outcome. Runs
// on the daemon's runtime; the verifier runs on a blocking thread and keeps
// the screen until it returns, even when the requester has gone. `from`: the
// connection of a requester on this machine, whose own authentication agent
// may answer.
boost::asio::awaitable<PresenceOutcome> ask_presence(std::shared_ptr<Presence> presence,
                                                     std::optional<std::string> requester, std::string change,
                                                     std::optional<platform::LocalCaller> from);
inline boost::asio::awaitable<PresenceOutcome> ask_presence(std::shared_ptr<Presence> presence,
                                                            std::optional<std::string> requester, std::string change) {
  return ask_presence(std::move(presence), std::move(requester), std::move(change), std::nullopt);
}

// Nothing for confirmed, else the ApiError (presence_required or busy).
std::optional<ApiError> presence_refusal(std::string_view machine, const PresenceOutcome& outcome);

// ask_presence, then presence_refusal: throws the ApiError on refusal.
boost::asio::awaitable<void> require_presence(std::shared_ptr<Presence> presence,
                                              std::optional<std::string> requester, std::string change,
                                              std::optional<platform::LocalCaller> from);
inline boost::asio::awaitable<void> require_presence(std::shared_ptr<Presence> presence,
                                                     std::optional<std::string> requester, std::string change) {
  return require_presence(std::move(presence), std::move(requester), std::move(change), std::nullopt);
}

// The audit record of a presence decision (scope "admin", no duration; the
// change cut to 2,000 bytes).
audit::AuditRecord presence_audit_record(const audit::AuditCaller& caller, std::string_view method,
                                         std::string_view endpoint, std::string_view change,
                                         std::string_view decision, std::uint16_t status, std::string_view result);

// Appends that record; a failed append is logged and otherwise ignored.
// `log` may be null (nothing is written).
boost::asio::awaitable<void> audit_presence_decision(audit::AuditLog* log, const audit::AuditCaller& caller,
                                                     std::string method, std::string endpoint, std::string change,
                                                     std::string decision, std::uint16_t status, std::string result);

// require_presence, then the audit record "allow:presence" (200,
// "confirmed") or "deny:presence" (the error's status and message); throws
// the ApiError of a refusal after the record is written.
boost::asio::awaitable<void> confirm_presence_audited(std::shared_ptr<Presence> presence, audit::AuditLog* log,
                                                      audit::AuditCaller caller, std::optional<std::string> requester,
                                                      std::string method, std::string endpoint, std::string change,
                                                      std::optional<platform::LocalCaller> from);
inline boost::asio::awaitable<void> confirm_presence_audited(std::shared_ptr<Presence> presence, audit::AuditLog* log,
                                                             audit::AuditCaller caller,
                                                             std::optional<std::string> requester, std::string method,
                                                             std::string endpoint, std::string change) {
  return confirm_presence_audited(std::move(presence), log, std::move(caller), std::move(requester), std::move(method),
                                  std::move(endpoint), std::move(change), std::nullopt);
}

}  // namespace j8::daemon::security
