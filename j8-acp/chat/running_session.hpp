// One running chat as its driver sees it: the commands it is sent, its
// permission state and questions, what starts its agent, and the driver's
// own signature. The registry and every driver include this; no driver
// includes the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/error/error.hpp"
#include "base/records/agent_session.hpp"
#include "j8-acp/journal/session_journal.hpp"
#include "j8-acp/proc/agent_process.hpp"

namespace j8::acp {

// How long a permission question waits for the person.
inline constexpr auto kRunWindow = std::chrono::seconds(900);

// ---- errors ----

enum class SessionErrorKind { bad_request, not_found, conflict, busy, unsupported, internal };

class SessionError : public j8::Error {
 public:
  SessionError(SessionErrorKind kind, std::string message, bool not_live = false)
      : j8::Error(std::move(message)), kind_(kind), not_live_(not_live) {}
  SessionErrorKind kind() const { return kind_; }
  bool not_live() const { return not_live_; }

 private:
  SessionErrorKind kind_;
  bool not_live_;
};

// ---- commands to a chat's driver ----

namespace command {
struct Prompt {
  std::string text;
  std::vector<records::PromptImage> images;
};
struct Cancel {};
struct SetConfig {
  std::string id;
  std::string value;
};
struct Close {};
}  // namespace command
using SessionCommand = std::variant<command::Prompt, command::Cancel, command::SetConfig, command::Close>;

// ---- permission questions ----

enum class PermissionDecision { allow_once, allow_always, reject, no_decision };

struct PermissionAskRequest {
  std::string session_key;
  std::string request_id;
  std::string title;
  std::optional<std::string> kind;
  std::optional<std::string> detail;
  std::vector<records::PermissionOption> options;
  std::chrono::seconds expires_in{kRunWindow};
  // The asker calls it, before it waits for the decision, with the id under
  // which the person answers the question (the approval queue's); the
  // question is recorded under that id.
  std::function<void(const std::string&)> on_id;
};

// Raises the question for the person (the daemon's approvals; a script in
// tests) and waits for the decision. A failure text when it cannot ask.
class PermissionAsker {
 public:
  virtual ~PermissionAsker() = default;
  virtual boost::asio::awaitable<std::variant<PermissionDecision, std::string>> ask(PermissionAskRequest request) = 0;
};

// What a question gives when the person refused and the agent offered no
// way to refuse: never an option's id, always taken as a refusal.
inline constexpr std::string_view kNoRejectOption = "__reject__";

// A chat's permission state, shared with its driver.
class SessionControl {
 public:
  explicit SessionControl(SessionJournal journal) : journal_(std::move(journal)) {}

  // 0 ask, 1 plan, 2 acceptEdits.
  std::uint8_t mode_class() const;
  void set_mode_class(records::SessionMode mode);
  bool closing() const;
  void set_closing();

  std::uint32_t pending_count() const;
  std::vector<records::PendingPermission> pending() const;
  // Ends every open question: a "permission_done" "cancelled" each, and
  // their waiters wake with no decision.
  void cancel_pending_permissions();
  // The agent settled one question itself: it ends as "cancelled"; one
  // not asked yet ends at once when it comes.
  void withdraw_permission(const std::string& request_id);
  // A cancelled turn: its open questions end, and questions it raises
  // later end at once, until the next prompt begins a turn.
  void cancel_turn();
  void begin_turn();

  // Asks, records the "permission" event under the id the asker gave (or
  // the question's own when it gave none before answering), waits for the
  // decision (or the cancel, or `expires_in`), records "permission_done" and gives the
  // chosen option's id, kNoRejectOption for a refusal without a reject
  // option, or none (cancelled, expired, no decision, or the asker failed).
  boost::asio::awaitable<std::optional<std::string>> ask(PermissionAsker& asker, records::event::Permission question,
                                                         std::chrono::seconds expires_in = kRunWindow);

 private:
  struct Open {
    records::PendingPermission record;
    std::shared_ptr<async::Event> cancelled;
  };
  SessionJournal journal_;
  mutable std::mutex m_;
  std::vector<Open> open_;
  std::deque<std::string> withdrawn_;  // the last few, not asked yet
  bool closing_ = false;
  bool turn_cancelled_ = false;
  mutable std::mutex mode_m_;
  std::uint8_t mode_class_ = 0;
};

// What a chat needs to start its agent.
struct AgentLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_add;
  std::vector<std::string> env_remove;
  std::optional<std::string> path_value;
  std::string agent_name = "The agent";  // in the texts to the person
  std::optional<std::string> effort;     // the reasoning effort, where the agent takes one
  // The J8 tools as an MCP server, for agents that take servers per chat.
  struct ToolsServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
  };
  std::optional<ToolsServer> tools_server;
  // Beyond the file rules' own: places the agent may not touch (the
  // runtime adds its sessions folder).
  std::vector<std::string> refused_paths;
};

// One running chat. Shared between the live map, its run and the handlers.
class RunningSession {
 public:
  RunningSession(std::string key, SessionJournal journal);

  const std::string& key() const { return key_; }
  SessionJournal& journal() { return journal_; }
  SessionControl& control() { return *control_; }
  std::shared_ptr<SessionControl> control_ptr() { return control_; }
  async::Channel<SessionCommand>& commands() { return *commands_; }
  // The journal's summary with the count of open questions.
  records::SessionSummary summary() const;

  // The chat's processes: each agent registers its group's guard here.
  void register_process(std::shared_ptr<ProcessTreeGuard> guard);
  // Runs when the group is terminated (at once when it already was): the
  // chat's other processes, such as its terminals, end with the agent.
  void on_terminate(std::function<void()> action);
  // Kills every registered process group and runs the clean-up actions;
  // later registrations are killed at once.
  void terminate_process_group();
  bool terminated() const { return terminated_; }

 private:
  std::string key_;
  SessionJournal journal_;
  std::shared_ptr<SessionControl> control_;
  std::shared_ptr<async::Channel<SessionCommand>> commands_;
  std::mutex m_;
  std::vector<std::shared_ptr<ProcessTreeGuard>> processes_;
  std::vector<std::function<void()>> cleanups_;
  std::atomic<bool> terminated_{false};
};

struct StartOutcome {
  SessionJournal journal;
  std::optional<std::string> agent_session_id;
  bool fork = false;
};

// The driver of one chat: runs until the chat ends, reporting through the
// journal only.
using ChatDriver = std::function<boost::asio::awaitable<void>(std::shared_ptr<RunningSession>, AgentLaunch,
                                                              StartOutcome)>;

}  // namespace j8::acp
