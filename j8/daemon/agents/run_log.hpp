// The log of one agent run: the last 2,000 lines in memory, the file
// `<id>.log` until it holds 16 MiB, and the live followers, each with a
// queue of 512 items of its own (a slow follower loses its oldest items and
// is told how many; a push never waits). The agent's output reader waits
// for room before it pushes (wait_for_room), so a follower that keeps
// taking gets every line, and only one that took nothing for
// kFollowerPatience loses any. One lock guards it all, so lines reach the
// file, the ring and the followers in one order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/fs/fd.hpp"

namespace j8::async {
class Waker;
}

namespace j8::daemon::agents {

inline constexpr std::size_t kLogRingLines = 2000;
inline constexpr std::uint64_t kLogFileLastByte = 16'777'215;
inline constexpr std::size_t kFollowerRoom = 512;
// A follower whose queue is full and that took nothing for this long is
// behind for real: the output reader goes on without it.
inline constexpr std::chrono::milliseconds kFollowerPatience{2000};
// Room the readers leave in each queue for the run's own notes (start,
// session, status), which never wait.
inline constexpr std::size_t kNoteRoom = 8;
// A line is kept (and sent) at most this long; the rest is noted.
inline constexpr std::size_t kLogLineMax = 16 * 1024;
// Followers of one run at once; one more is refused as busy.
inline constexpr std::size_t kMaxFollowers = 16;
inline constexpr std::size_t kLogTailLines = 50;
inline constexpr std::size_t kStreamBacklogLines = 500;
inline constexpr std::uint64_t kTailReadBytes = 131'072;

// Display lines in one buffer, each followed by a line feed as the log
// file takes them: a batch is built by one writer, then shared read-only
// by the ring, the file and the followers, so a line costs no allocation
// of its own. A line longer than kLogLineMax is cut with a note.
class LogLines {
 public:
  void add(std::string_view line) { add(std::string_view(), line); }
  // `prefix` and `rest` as one line.
  void add(std::string_view prefix, std::string_view rest);
  std::size_t size() const { return ends_.size(); }
  std::size_t byte_size() const { return text_.size(); }
  bool empty() const { return ends_.empty(); }
  // Room for this many lines and bytes, so that a batch grows once.
  void reserve(std::size_t lines, std::size_t bytes) {
    ends_.reserve(lines);
    text_.reserve(bytes);
  }
  // Without its line feed.
  std::string_view line(std::size_t i) const;
  // Lines [from, to) with their line feeds.
  std::string_view bytes(std::size_t from, std::size_t to) const;
  std::vector<std::string> strings() const;

 private:
  std::size_t begin_of(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  std::string text_;
  std::vector<std::size_t> ends_;  // past each line's feed
};

// Lines [from, to) of a shared batch, or the end-of-run marker.
struct LogSpan {
  std::shared_ptr<const LogLines> lines;
  std::uint32_t from = 0, to = 0;
  bool end = false;
  std::size_t count() const { return end ? 1 : to - from; }
};

// What a follower takes at once: a loss report, then spans in order (an
// end marker last when it came).
struct LogTake {
  std::uint64_t skipped = 0;
  std::vector<LogSpan> spans;
  void clear() {
    skipped = 0;
    spans.clear();
  }
};

// One item, for a follower taken one at a time.
struct LogItem {
  enum class Kind { line, skipped, end } kind = Kind::line;
  std::string text;           // a line
  std::uint64_t skipped = 0;  // items lost before the next
};

// The wakers of the output readers waiting for room; each take notifies them.
struct RoomWaiter {
  std::mutex mutex;
  std::vector<std::shared_ptr<async::Waker>> wakers;
  void notify();
};

// One follower's queue. The follower's task waits on its waker, which every
// push notifies: at once, or through a task posted to `wake_on` when one is
// given, so that the follower's task runs beside the pusher on another
// thread instead of after it on the pusher's own (a waker runs its woken
// task on the notifying thread).
class LogFollower : public std::enable_shared_from_this<LogFollower> {
 public:
  explicit LogFollower(std::shared_ptr<async::Waker> waker, boost::asio::any_io_executor wake_on = {},
                       std::shared_ptr<RoomWaiter> room = {})
      : waker_(std::move(waker)), wake_on_(std::move(wake_on)), room_(std::move(room)) {}
  // The next item: a loss report first when items were lost.
  std::optional<LogItem> take();
  // Up to `max` items in order into `out` (cleared first); false when there
  // was none.
  bool take_some(LogTake& out, std::size_t max);

 private:
  friend class AgentLog;
  // With the log's lock held; one wake-up for all of them.
  void offer(const LogSpan* spans, std::size_t n);
  void taken();
  std::optional<LogItem> take_locked();
  void take_some_locked(LogTake& out, std::size_t max);
  std::mutex mutex_;
  std::deque<LogSpan> spans_;
  std::size_t queued_ = 0;  // items in spans_
  std::uint64_t lost_ = 0;
  std::chrono::steady_clock::time_point last_take_ = std::chrono::steady_clock::now();
  std::shared_ptr<RoomWaiter> room_;
  std::shared_ptr<async::Waker> waker_;
  boost::asio::any_io_executor wake_on_;
  std::atomic<bool> wake_posted_{false};
};

class AgentLog {
 public:
  // `file`: the run's log file, opened for appending (its folder made
  // private first); none keeps the lines in memory only.
  explicit AgentLog(std::optional<std::filesystem::path> file);
  ~AgentLog();
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  // Opens the file when none is open (a restarted run after a daemon
  // start); a failure leaves it in memory only.
  void reopen(const std::filesystem::path& file);
  void push(std::string_view line);
  // Lines in order under one hold of the lock, written to the file with
  // one write. `hold_file`: their file bytes may wait, in order, for the
  // next write (the output reader's lines of one read go out together);
  // any other push or flush_file() writes them.
  void push_lines(LogLines lines, bool hold_file = false);
  void push_lines(const std::vector<std::string>& lines);
  void flush_file();
  // Sends the end-of-run marker to the followers; a run loaded at start
  // calls it once, as it has nothing to follow.
  void end();
  // Returns once every follower has room for `lines` more items and the
  // notes' room (at most kFollowerRoom counted), leaving out a follower that
  // has taken nothing for kFollowerPatience, or at `latest`. For the run's
  // output readers, each on its own strand.
  boost::asio::awaitable<void> wait_for_room(std::size_t lines, std::chrono::steady_clock::time_point latest);

  struct Snapshot {
    std::vector<std::string> lines;
    std::shared_ptr<LogFollower> follower;  // none when kMaxFollowers follow
    // The end-of-run marker came after the last line: the follower gets
    // nothing more until another line is pushed.
    bool ended = false;
  };
  // The lines so far and a new follower, under one hold of the lock.
  Snapshot snapshot(std::shared_ptr<async::Waker> waker, boost::asio::any_io_executor wake_on = {});
  // The last n lines in memory, oldest first.
  std::vector<std::string> tail(std::size_t n);
  std::size_t followers();

  // For tests: the byte count of the file.
  std::uint64_t bytes();

 private:
  void open_locked(const std::filesystem::path& file);
  void write_held_locked();
  void broadcast_locked(const LogSpan* spans, std::size_t n);
  std::vector<std::string> tail_locked(std::size_t n) const;
  std::mutex mutex_;
  // The last kLogRingLines lines: whole batches, the oldest cut at its front.
  std::deque<LogSpan> ring_;
  std::size_t ring_lines_ = 0;
  j8::fs::Fd fd_;
  std::uint64_t bytes_ = 0;  // with the held bytes
  std::string held_;         // file bytes not yet written
  std::vector<std::weak_ptr<LogFollower>> followers_;
  bool ended_ = false;
  const std::shared_ptr<RoomWaiter> room_ = std::make_shared<RoomWaiter>();
};

// The last n lines of the file's last 128 KiB (the first line dropped when
// the read began inside the file); empty on any failure.
std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t n);

}  // namespace j8::daemon::agents
