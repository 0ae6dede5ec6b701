// One chat's journal: the durable file "<key>.jsonl" of its summary and
// numbered events, and its live feed. Handles are cheap copies sharing one
// state behind one lock; file order, numbering, backlog and feed order are
// the order of appends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/journal/event_feed.hpp"
#include "j8-acp/journal/sessions_folder.hpp"

namespace j8::acp {

inline constexpr std::size_t kBacklogEvents = 8000;
inline constexpr std::size_t kFeedCapacity = 1024;
inline constexpr std::size_t kTextLimit = 40000;
inline constexpr std::size_t kDiffLimit = 200000;
inline constexpr std::size_t kImageLimit = 2000000;
inline constexpr std::size_t kTitleLimit = 120;
inline constexpr std::uint64_t kCompactThreshold = 64ull << 20;
inline constexpr std::uint64_t kKeepBytes = 32ull << 20;
inline constexpr std::uint64_t kCompactLines = 60000;
inline constexpr std::size_t kKeepEventsMax = 30000;
inline constexpr auto kPendingAge = std::chrono::milliseconds(80);
inline constexpr auto kFlushEvery = std::chrono::milliseconds(40);
inline constexpr const char* kImageTooLarge = "(image too large to keep in the transcript)";

struct StoredJournal {
  records::SessionSummary summary;
  std::vector<records::Stamped> events;
  std::uint64_t last_seq = 0;
};

// Reads a journal file that no lock guards: lines that do not read are
// skipped, a number not above the last kept one is dropped, a read error
// ends the reading. Nothing when the file is a link, does not open or holds
// no summary line.
std::optional<StoredJournal> read_session_journal(const SessionsFolder& folder, std::string_view key);

// Only the last summary line: lines that do not begin as one are skipped
// unparsed.
std::optional<records::SessionSummary> read_journal_summary(const SessionsFolder& folder, std::string_view key);

// Trimmed and cut to 120 bytes with the note; nothing when empty.
std::optional<std::string> clean_title(std::string_view title);

// The text limits applied to a tool or permission event's contents.
void cut_stored_contents(records::AgentEvent& e);

struct Replay {
  std::vector<records::Stamped> events;
  EventReceiver receiver;
};

struct JournalState;

class SessionJournal {
 public:
  // A new chat whose key is the summary's. Throws j8::Error "cannot store
  // the session: <system error>".
  static SessionJournal create(std::shared_ptr<const SessionsFolder> folder, records::SessionSummary summary);
  // A stored chat, continued from its last number.
  static std::optional<SessionJournal> open(std::shared_ptr<const SessionsFolder> folder, std::string_view key);

  const std::string& key() const { return key_; }

  // Never fails; dropped once closed.
  void append(records::AgentEvent event);
  // Writes the merged text event when forced or 80 ms old.
  void flush_pending(bool force);
  records::SessionSummary summary() const;
  bool is_closed() const;

  // A turn: set by a prompt, cleared by its end. try_begin_turn fails when a
  // turn runs, the journal is closed or the chat's state is "closed".
  bool try_begin_turn();
  void mark_idle();
  bool busy() const;

  void set_mode(records::SessionMode mode);
  // A continued chat runs again: live and "starting", with the new run's
  // settings (its model only when it names one); the summary line is written.
  struct StartSettings {
    records::SessionMode mode = records::SessionMode::ask;
    std::optional<std::string> profile;
    std::optional<bool> use_device_settings;
    std::string started_by;
    bool j8_tools = false;
    std::string device;
    std::optional<std::string> model;
  };
  void mark_starting(const StartSettings& settings);
  // Ends the journal; the final summary. Closing twice changes nothing.
  records::SessionSummary close();

  // Events numbered above `since` and a subscription to later ones, taken
  // together: no event is missed between them or delivered twice.
  Replay replay_since(std::uint64_t since);

  // Smaller compaction bounds, for tests and benchmarks.
  void set_compaction(std::uint64_t threshold, std::uint64_t keep_bytes, std::uint64_t lines = kCompactLines);
  std::uint64_t last_seq() const;

 private:
  SessionJournal(std::string key, std::shared_ptr<JournalState> state) : key_(std::move(key)), state_(std::move(state)) {}
  std::string key_;
  std::shared_ptr<JournalState> state_;
};

// Flushes the merged text every 40 ms until the journal closes.
boost::asio::awaitable<void> flush_journal_loop(SessionJournal journal);

std::uint64_t unix_millis_now();

}  // namespace j8::acp
