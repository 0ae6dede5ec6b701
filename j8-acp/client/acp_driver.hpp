// The driver of a chat with an agent on the Agent Client Protocol: starts
// the agent in the chat's process group, opens or continues its session,
// turns its updates into events, answers its permission, file and other
// requests under the chat's mode, and reports everything to the journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/client/session_updates.hpp"
#include "j8-acp/client/terminals.hpp"
#include "j8-acp/client/workspace.hpp"
#include "j8-acp/chat/running_session.hpp"

namespace j8::acp {

inline constexpr auto kInitializeLimit = std::chrono::seconds(20);
inline constexpr auto kGrantLifetime = std::chrono::seconds(120);
inline constexpr std::size_t kPreviewNewText = 100000;

// Allowances the person gave in this chat. A ticket covers one later action
// of the same kind on the same target (a resolved path or a command text),
// for two minutes; "always" answers are remembered by kind and target.
class GrantBook {
 public:
  using Clock = std::chrono::steady_clock;
  void add_ticket(const std::string& kind, const std::string& target, Clock::time_point now = Clock::now());
  bool take_ticket(const std::string& kind, const std::string& target, Clock::time_point now = Clock::now());
  void remember(const std::string& kind, const std::string& target);
  bool remembered(const std::string& kind, const std::string& target) const;

 private:
  struct Ticket {
    std::string kind;
    std::string target;
    Clock::time_point at;
  };
  mutable std::mutex m_;
  std::vector<Ticket> tickets_;
  std::set<std::string> always_;
};

inline constexpr std::size_t kMaxJobs = 64;  // requests of one agent that wait at once

// The message for an agent that wants a sign-in, naming its ways to sign in
// from its "initialize" answer.
std::string sign_in_message(const boost::json::value& initialize_result);
// 0 ask, 1 plan or read-only, 2 accept edits, from an agent's mode name.
std::uint8_t mode_class_of(std::string_view mode);

// Runs one chat to its end (the ChatDriver of "acp" chats).
boost::asio::awaitable<void> run_acp_chat(std::shared_ptr<RunningSession> session, AgentLaunch launch,
                                          StartOutcome start, std::shared_ptr<PermissionAsker> asker);

ChatDriver acp_driver(std::shared_ptr<PermissionAsker> asker);

}  // namespace j8::acp
