// Presence confirmation before the app signs an approval: the person at this
// computer proves they are there with its own sign-in (polkit here). One
// confirmation at a time in the whole process, every wait limited.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace j8::platform {
class PresenceVerifier;
}

namespace j8::app::bridge {

enum class PresenceOutcome { Confirmed, Cancelled, TimedOut };
// An outcome, or why nobody could be asked.
using PresenceAnswer = std::variant<PresenceOutcome, std::string>;

// The one permit of the process.
struct PresenceSlot {
  std::atomic<bool> taken{false};
};

// Waits up to 60 s for the permit ("another J8 confirmation was still open
// on the screen"), then asks on the blocking pool with a 60 s limit and
// waits up to 65 s for the answer (TimedOut after that). The asking job
// keeps the permit until the verifier returns.
boost::asio::awaitable<PresenceAnswer> request_presence(std::shared_ptr<PresenceSlot> slot,
                                                        std::shared_ptr<platform::PresenceVerifier> verifier,
                                                        std::string reason);

// "J8 Remote wants to <text>." with one closing full stop (an ellipsis stays).
std::string presence_reason(std::string_view text);
std::string scope_action_phrase(std::string_view scope);
// clean_label of 48 characters, or "another device".
std::string requester_label(std::string_view label);

// The --presence-test run with `verifier`; prints one line to standard
// output and answers the exit code.
int presence_test_with(std::shared_ptr<platform::PresenceVerifier> verifier);

}  // namespace j8::app::bridge
