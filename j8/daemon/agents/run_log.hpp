// The log of one agent run: the last 2,000 lines in memory, the file
// `<id>.log` until it holds 16 MiB, and the live followers, each with a
// queue of 512 items of its own (a slow follower loses its oldest items and
// is told how many; a push never waits). One lock guards it all, so lines
// reach the file, the ring and the followers in one order.
#pragma once

#include <atomic>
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

namespace j8::async {
class Waker;
}

namespace j8::daemon::agents {

inline constexpr std::size_t kLogRingLines = 2000;
inline constexpr std::uint64_t kLogFileLastByte = 16'777'215;
inline constexpr std::size_t kFollowerRoom = 512;
// A line is kept (and sent) at most this long; the rest is noted.
inline constexpr std::size_t kLogLineMax = 16 * 1024;
// Followers of one run at once; one more is refused as busy.
inline constexpr std::size_t kMaxFollowers = 16;
inline constexpr std::size_t kLogTailLines = 50;
inline constexpr std::size_t kStreamBacklogLines = 500;
inline constexpr std::uint64_t kTailReadBytes = 131'072;

// What a follower receives, one at a time.
struct LogItem {
  enum class Kind { line, skipped, end } kind = Kind::line;
  std::string text;           // a line
  std::uint64_t skipped = 0;  // items lost before the next
};

// One follower's queue. The follower's task waits on its waker, which every
// push notifies: at once, or through a task posted to `wake_on` when one is
// given, so that the follower's task runs beside the pusher on another
// thread instead of after it on the pusher's own (a waker runs its woken
// task on the notifying thread).
class LogFollower : public std::enable_shared_from_this<LogFollower> {
 public:
  explicit LogFollower(std::shared_ptr<async::Waker> waker, boost::asio::any_io_executor wake_on = {})
      : waker_(std::move(waker)), wake_on_(std::move(wake_on)) {}
  // The next item: a loss report first when items were lost.
  std::optional<LogItem> take();
  // Up to `max` items in order (a loss report first), appended to `out`;
  // false when there was none.
  bool take_some(std::vector<LogItem>& out, std::size_t max);

 private:
  friend class AgentLog;
  // With the log's lock held; one wake-up for all of them. `take`: the
  // items are moved from.
  void offer(LogItem* items, std::size_t n, bool take);
  std::mutex mutex_;
  std::deque<LogItem> items_;
  std::uint64_t lost_ = 0;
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
  // one write (the output reader's lines of one read).
  void push_lines(std::vector<std::string> lines);
  // Sends the end-of-run marker to the followers; a run loaded at start
  // calls it once, as it has nothing to follow.
  void end();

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
  void broadcast_locked(LogItem* items, std::size_t n);
  std::mutex mutex_;
  std::deque<std::string> lines_;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
  std::vector<std::weak_ptr<LogFollower>> followers_;
  bool ended_ = false;
};

// The last n lines of the file's last 128 KiB (the first line dropped when
// the read began inside the file); empty on any failure.
std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t n);

}  // namespace j8::daemon::agents
