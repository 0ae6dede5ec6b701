// Starting an agent's program, or a command an agent runs: no terminal,
// piped output, colour and terminal control switched off, and a process
// group of its own ("the job"), so that everything it starts can be ended
// in one step. The last lines of its error output are kept in a shared
// tail. Only one writer at a time reaches standard input (an async lock),
// so protocol lines never interleave.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/process/process.hpp"

namespace j8::acp {

inline constexpr std::size_t kAgentLineMax = 33554432;  // longer lines are dropped
inline constexpr std::size_t kStderrTailMax = 6000;
inline constexpr std::size_t kStderrTailKept = 4000;

// The variable that names the chat an agent (or its terminal) runs for, so
// that a daemon started after a crash knows what the crashed one left.
inline constexpr std::string_view kChatMarkerName = "J8_CHAT";

struct AgentProcessSpec {
  std::optional<std::string> path;  // the child's PATH when set
  std::optional<std::string> chat;  // the chat's key, carried as kChatMarkerName
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  bool stdin_piped = true;   // false: the null device
  bool keep_stderr = false;  // true: the caller reads it; false: the tail
};

// The hold on a started program's process group, shared by whoever may end
// it. Ending it through the guard is a no-op once `done` is set (the
// program was reaped: its group id may be reused). When the last holder
// lets go of a guard that is not done, the group is killed.
class ProcessTreeGuard {
 public:
  ProcessTreeGuard(pid_t pid, std::optional<pid_t> job) : pid_(pid), job_(job) {}
  ~ProcessTreeGuard();
  ProcessTreeGuard(const ProcessTreeGuard&) = delete;
  ProcessTreeGuard& operator=(const ProcessTreeGuard&) = delete;

  pid_t pid() const { return pid_; }
  const std::optional<pid_t>& job() const { return job_; }
  bool done() const { return done_.load(); }
  void set_done() { done_.store(true); }
  // Kills the whole group unless done.
  void terminate();
  // The program was reaped: whatever is left in its group goes with it,
  // and the guard is done.
  void release_tree();

 private:
  pid_t pid_;
  std::optional<pid_t> job_;
  std::atomic<bool> done_{false};
};

// The most recent lines of an error stream, each ended by "\n": at most
// 6,000 bytes; beyond that the last 4,000 (from a character boundary).
class StderrTail {
 public:
  void add_line(std::string_view line);
  std::string text() const;
  // The stream was read to its end.
  void end() { ended_.set(); }
  boost::asio::awaitable<void> ended() { return ended_.wait(); }

 private:
  mutable std::mutex m_;
  std::string tail_;
  async::Event ended_;
};

class AgentProcess {
 public:
  // start_agent_process: the process, or "could not start <program>:
  // <system text>". Needs the async runtime (the error tail's reader).
  static std::variant<std::shared_ptr<AgentProcess>, std::string> start(const AgentProcessSpec& spec);
  ~AgentProcess();

  // One line (a line feed is added). False when the input is gone.
  boost::asio::awaitable<bool> write_line(std::string line);
  // The output's lines in order; the channel closes when the output ends.
  // Only the first call gets the lines.
  std::shared_ptr<async::Channel<std::string>> output_lines();
  // The standard output and error pipes, for a caller that reads them
  // itself (error only with keep_stderr); -1 when taken or not piped.
  int take_stdout();
  int take_stderr();
  // Waits for the program's end and reaps it; the guard is then done. Only
  // one waiter.
  boost::asio::awaitable<process::ExitStatus> wait();
  // kill_agent_process: closes the input, ends the group unless done,
  // gives it 2.5 s, then kills the program itself and waits for it; the
  // guard is then done.
  void kill();

  const std::shared_ptr<ProcessTreeGuard>& guard() const { return guard_; }
  std::string captured_error_output() const { return tail_->text(); }
  // Waits, at most `limit`, until the error output is read to its end
  // (at once when the caller reads it itself): a program that ended on its
  // own may have said why just before.
  boost::asio::awaitable<void> error_output_read(std::chrono::milliseconds limit);
  pid_t pid() const { return guard_->pid(); }

 private:
  AgentProcess() = default;
  process::Child child_;
  std::shared_ptr<ProcessTreeGuard> guard_;
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  int stdin_fd_ = -1;
  async::Mutex write_lock_;
  mutable std::mutex m_;
  bool output_taken_ = false;
  bool killed_ = false;
  bool collecting_stderr_ = false;
};

// resolve_program: a name with a "/" is a path (relative ones are taken
// from `base`) and is returned when it is an existing regular file; any
// other name is looked for in each folder of `search_path` (':'-separated;
// our PATH when not given; empty entries skipped). Nothing when not found.
std::optional<std::filesystem::path> resolve_program(std::string_view name,
                                                     const std::optional<std::string>& search_path,
                                                     const std::filesystem::path& base = {});

// Splits a stream's bytes into lines: a carriage return before the line
// feed goes, bytes that are not UTF-8 are replaced, lines longer than `max`
// are dropped whole. The last line of a stream without a final line feed
// is given as it stands.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max = kAgentLineMax) : max_(max) {}
  template <class Fn>
  void feed(std::string_view chunk, Fn&& on_line) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!dropping_) {
        if (line_.size() + part.size() > max_) {
          dropping_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      had_bytes_ = true;
      if (nl == std::string_view::npos) return;
      if (!dropping_) on_line(finish(true));
      line_.clear();
      dropping_ = false;
      had_bytes_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line when the stream ended without a line feed.
  std::optional<std::string> end();

 private:
  std::string finish(bool strip_cr);
  std::size_t max_;
  std::string line_;
  bool dropping_ = false;
  bool had_bytes_ = false;
};

// read_agent_output_lines: the lines of `fd` (which it owns) into `out`,
// until the stream ends, a read fails or `out` is closed; then `out` is
// closed.
boost::asio::awaitable<void> read_agent_output_lines(int fd, std::shared_ptr<async::Channel<std::string>> out);

}  // namespace j8::acp
