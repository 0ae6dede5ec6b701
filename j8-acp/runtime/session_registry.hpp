// This machine's agent chats: the running ones (journal, command queue to
// the driver, permission state, processes) and the index of stored ones.
// Every operation is thread-safe; no operation holds the live map's lock
// and the index's lock together.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/records/agent_session.hpp"
#include "j8-acp/journal/session_journal.hpp"
#include "j8-acp/proc/agent_process.hpp"

namespace j8::acp {

inline constexpr std::size_t kMaxLive = 8;
inline constexpr std::size_t kStoredKept = 200;
inline constexpr std::size_t kDeletedKept = 256;
inline constexpr std::size_t kPromptMax = 200000;
inline constexpr std::size_t kImagesMax = 8;
inline constexpr std::size_t kImageDataMax = 14000000;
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

struct SessionStartOptions {
  std::string provider_id;
  std::string provider_name;
  records::AgentKind kind = records::AgentKind::acp;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<std::string> model;
  records::SessionMode mode = records::SessionMode::ask;
  std::optional<std::string> profile;
  bool j8_tools = false;
  std::optional<bool> use_device_settings;
  std::string started_by;
  struct StoredChat {
    std::string key;
    bool fork = false;
  };
  struct Imported {
    std::string agent_session_id;
    std::optional<std::string> thread_id;
    bool fork = false;
  };
  std::variant<std::monostate, StoredChat, Imported> resume;
};

struct StartOutcome {
  SessionJournal journal;
  std::optional<std::string> agent_session_id;
  bool fork = false;
};

struct EventsSince {
  std::vector<records::Stamped> events;
  EventReceiver receiver;
  bool live = false;
};

// The driver of one chat: runs until the chat ends, reporting through the
// journal only.
using ChatDriver = std::function<boost::asio::awaitable<void>(std::shared_ptr<RunningSession>, AgentLaunch,
                                                              StartOutcome)>;

class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
 public:
  // The sessions folder "acp-sessions" of the data directory is made here.
  static std::shared_ptr<SessionRegistry> create(const std::filesystem::path& data_dir, std::string device_name,
                                                 std::shared_ptr<PermissionAsker> asker);

  const std::shared_ptr<const SessionsFolder>& folder() const { return folder_; }
  PermissionAsker& asker() { return *asker_; }

  StartOutcome start_journal(const SessionStartOptions& options);
  // start_journal, then the chat runs: registered as live, its driver and
  // the journal's flusher started on the runtime. The chat's key.
  std::string start_chat(const SessionStartOptions& options, AgentLaunch launch, ChatDriver driver);

  std::shared_ptr<RunningSession> find_live(const std::string& key) const;
  bool is_live(const std::string& key) const;
  std::optional<records::SessionSummary> stored_summary(const std::string& key);
  std::shared_ptr<RunningSession> running(const std::string& key);

  void prompt(const std::string& key, std::string_view text, std::vector<records::PromptImage> images);
  void set_config(const std::string& key, const std::string& id, const std::string& value);
  void cancel(const std::string& key);
  void close(const std::string& key);
  // The kill switch: every running chat is closed and its processes killed.
  void stop_all();

  std::optional<records::SessionSummary> summary(const std::string& key);
  std::pair<records::SessionSummary, std::vector<records::PendingPermission>> detail(const std::string& key);
  std::vector<records::SessionSummary> list();
  EventsSince events_since(const std::string& key, std::uint64_t since);

  // Kept in the stored index, unless the chat was deleted meanwhile.
  void record_ended(const records::SessionSummary& final_summary);
  // A deleted chat: its stored summary goes, and an end recorded later (a
  // run that outlived the delete) is dropped. Whether it was stored.
  bool forget(const std::string& key);
  void prune();
  // Waits until no chat runs (for shutdown and tests).
  boost::asio::awaitable<void> wait_idle();

 private:
  SessionRegistry() = default;
  void load_index();
  void prune_locked(const std::set<std::string>& running);
  records::SessionSummary new_summary(const SessionStartOptions& o, std::string key, std::string title) const;

  std::shared_ptr<const SessionsFolder> folder_;
  std::string device_name_;
  std::shared_ptr<PermissionAsker> asker_;
  mutable std::mutex live_m_;
  std::map<std::string, std::shared_ptr<RunningSession>> live_;
  std::size_t starting_ = 0;  // starts between the count and the insertion
  std::mutex index_m_;
  std::optional<std::map<std::string, records::SessionSummary>> index_;
  std::deque<std::string> deleted_;  // the latest kDeletedKept deletes
};

}  // namespace j8::acp
