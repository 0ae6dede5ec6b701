// Asking the person at this machine to prove they are there with the
// computer's own sign-in. polkit where it answers; otherwise unavailable.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <optional>
#include <variant>

#include "platform/tcp_owner.hpp"

namespace j8::platform {

struct PresenceConfirmed {};
struct PresenceCancelled {};   // the person cancelled, or authentication failed
struct PresenceTimedOut {};    // nobody answered within the limit
struct PresenceUnavailable {   // no confirmation could be shown
  std::string reason;
  std::string detail;  // the failing program's own words, for the person ("" when none)
};
struct PresenceTooManyWaiting {};  // produced by the presence service only
struct PresenceScreenBusy {};      // produced by the presence service only
using PresenceOutcome = std::variant<PresenceConfirmed, PresenceCancelled, PresenceTimedOut, PresenceUnavailable,
                                     PresenceTooManyWaiting, PresenceScreenBusy>;

// Reasons that presence_unavailable_text turns into the person's sentence.
inline constexpr std::string_view kPresenceNobodySignedIn = "nobody is signed in";
inline constexpr std::string_view kPresenceNoDialog = "the password dialog could not be shown";
inline constexpr std::string_view kPresenceNoPolkit = "polkit isn't installed";
inline constexpr std::string_view kPresenceNoService = "polkit's service did not answer";

// A request from a program on this machine: its TCP connection to the
// daemon, by which the verifier finds the process that asks.
struct LocalCaller {
  Ipv4Endpoint caller_end;
  Ipv4Endpoint daemon_end;
  bool operator==(const LocalCaller&) const = default;
};

class PresenceVerifier {
 public:
  virtual ~PresenceVerifier() = default;
  // Blocks until the person answers. Returns timed out once `limit` has
  // passed and cancelled soon after `cancel` becomes true. Returns only the
  // first four outcomes. May be called from any thread, one call at a time.
  virtual PresenceOutcome confirm(const std::string& prompt, std::chrono::milliseconds limit,
                                  const std::atomic<bool>& cancel) = 0;
  // The same for a request of `from`, a program on this machine, so that
  // its own authentication agent (a terminal's) may answer. Without an
  // override, or without `from`, it is confirm().
  virtual PresenceOutcome confirm_for(const std::optional<LocalCaller>& from, const std::string& prompt,
                                      std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
    (void)from;
    return confirm(prompt, limit, cancel);
  }
  // The method's name for logs and status screens.
  virtual std::string name() const = 0;
  // Why no confirmation could be had just now (its service does not answer),
  // asked without showing anything to anyone; none when it can. Blocking.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
};

// polkit's pkcheck with user interaction, for the process that asks (a j8
// command on this machine, whose terminal agent may answer) or else for this
// one; "unavailable" with kPresenceNoPolkit when pkcheck is not installed,
// kPresenceNoDialog when no authentication agent answers, kPresenceNoService
// when polkit cannot be reached, each with pkcheck's own words.
std::shared_ptr<PresenceVerifier> system_presence_verifier();

}  // namespace j8::platform
