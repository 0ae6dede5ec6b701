// This machine's agent chats: the running ones (journal, command queue to
// the driver, permission state, processes) and the index of stored ones.
// Every operation is thread-safe; no operation holds the live map's lock
// and the index's lock together.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/chat/running_session.hpp"
#include "j8-acp/journal/session_journal.hpp"

namespace j8::acp {

inline constexpr std::size_t kMaxLive = 8;
inline constexpr std::size_t kStoredKept = 200;
inline constexpr std::size_t kDeletedKept = 256;
inline constexpr std::size_t kPromptMax = 200000;
inline constexpr std::size_t kImagesMax = 8;
inline constexpr std::size_t kImageDataMax = 14000000;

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

struct EventsSince {
  std::vector<records::Stamped> events;
  EventReceiver receiver;
  bool live = false;
};

class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
 public:
  // The sessions folder "acp-sessions" of the data directory is made here.
  ~SessionRegistry();
  static std::shared_ptr<SessionRegistry> create(const std::filesystem::path& data_dir, std::string device_name,
                                                 std::shared_ptr<PermissionAsker> asker);
  // The agents that a daemon before this one left are looked for and ended
  // by a thread this registry joins; a second call does nothing.
  void end_leftovers();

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
  std::thread leftovers_;
};

}  // namespace j8::acp
