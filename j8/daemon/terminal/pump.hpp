// The three plain threads of a terminal: output from the pseudo-terminal to
// the session, the caller's input into it, and the shell's exit. They wait
// on the pseudo-terminal (in epoll or poll: its master side does not
// block), so none of this runs on the runtime; the queues link them to the
// session's task, which writes a keystroke itself only when the terminal
// takes it at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/process.hpp"
#include "j8/daemon/terminal/pump_queue.hpp"

namespace j8::daemon::terminal {

using Chunk = std::string;
using ChunkQueue = PumpQueue<Chunk>;
using ExitQueue = PumpQueue<std::uint32_t>;

inline constexpr std::size_t kReadSize = 16'384;
inline constexpr std::size_t kInputChunks = 256;
inline constexpr std::size_t kOutputChunks = 64;
// Output up to this size may be sent by the reader itself (an echo, a
// prompt); larger chunks take the queue, so that the next read overlaps
// the send.
inline constexpr std::size_t kDirectOutputMax = 1024;
// Between the hang-up and SIGKILL to what is left of the shell's session.
inline constexpr auto kEndGrace = std::chrono::seconds(2);

// The cursor-position query and the answer the reader gives it once.
inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorAnswer = "\x1b[1;1R";

// The shell, shared by the exit thread (which collects it, last) and the
// handle (which may ask it to end first).
class ShellProcess {
 public:
  explicit ShellProcess(process::Child child) : child_(std::move(child)) {}
  pid_t pid() const { return child_.pid(); }
  int pidfd() const { return child_.pidfd(); }
  // Hangs up the shell's whole session (every job of it, not the shell
  // alone); the exit thread sends SIGKILL to it when it is still there
  // after the grace.
  void end();
  // Sends `sig` to every group of the session while the shell has not been
  // collected (its id is then still its own); whether any process was found.
  bool signal_session(int sig);
  std::optional<std::chrono::steady_clock::time_point> end_asked() const;
  void collect();

 private:
  mutable std::mutex mu_;
  process::Child child_;
  bool collected_ = false;
  std::optional<std::chrono::steady_clock::time_point> end_asked_;
};

// Where the reader thread may send output itself, past the output queue,
// while the session's task waits idle on it: the echo of a keystroke then
// leaves without waking a runtime thread. Set by the session while it runs.
class DirectOutput {
 public:
  // True when `chunk` was sent whole; false, with nothing sent, otherwise.
  using Send = std::function<bool(std::string_view chunk)>;
  void set(std::shared_ptr<const Send> send) {
    std::lock_guard lock(mu_);
    send_ = std::move(send);
  }
  std::shared_ptr<const Send> get() const {
    std::lock_guard lock(mu_);
    return send_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Send> send_;
};

// Each takes its own descriptor of the master side and closes it when done.
void pty_reader_thread(int fd, std::shared_ptr<ChunkQueue> output, std::shared_ptr<ChunkQueue> input,
                       std::shared_ptr<DirectOutput> direct);
void pty_writer_thread(int fd, std::shared_ptr<ChunkQueue> input);
// Reports the exit code (128 plus the signal for a signal-ended shell, 1
// when waiting fails), ends what is left of the session, then collects the
// shell.
void pty_exit_thread(std::shared_ptr<ShellProcess> shell, std::shared_ptr<ExitQueue> exit);

// Writes what the non-blocking master side `fd` takes of `chunk` now and
// leaves the rest in it (all of it after a failure, which the writer thread
// then meets).
void write_input_now(int fd, Chunk& chunk);

// Removes the first query of a chunk longer than three bytes; whether one
// was found.
bool take_cursor_query(std::string& chunk);

}  // namespace j8::daemon::terminal
