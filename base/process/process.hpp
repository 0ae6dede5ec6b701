// Starting outside programs: an argument vector (never a shell string), an
// explicit environment, a working directory, a process group of its own,
// pipes, and waits with a time-out that ends the whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace j8::process {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  // argv[0] is the program: a path (contains '/') or a name looked up on
  // the PATH of the child's environment.
  std::vector<std::string> argv;
  // The child's whole environment; nullopt inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  // Applied on top of the above: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env_changes;
  // Empty: ours.
  std::filesystem::path cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // False: the child stays in our process group, as a program must that
  // reads the terminal in its foreground (polkit's text agent).
  bool own_process_group = true;
  // A pseudo-terminal's slave device: the child leads a session of its own
  // with it as controlling terminal and as standard input, output and error
  // (the Stdio modes are then not used).
  std::filesystem::path terminal;
  // The child gets SIGKILL when this process ends, a crash included (its
  // own children do not: end them by the group). Such a child is started
  // from a thread that lasts as long as the process, since the kernel
  // sends the signal when the starting thread ends.
  bool end_with_us = false;
  // Capabilities (CAP_* numbers) taken out of the child's bounding set, and
  // no new privileges, so that not even a root child holds them after exec.
  // Only with end_with_us (the forked start carries it out).
  std::vector<int> drop_capabilities;
};

struct ExitStatus {
  std::optional<int> code;    // exited
  std::optional<int> signal;  // killed by a signal
  bool success() const { return code == 0; }
  // "exit status 3" / "signal 9".
  std::string describe() const;
};

// Thrown when the program cannot be found or started:
// "failed to start `prog`: <system text> (os error N)".
class SpawnError : public j8::Error {
 public:
  SpawnError(std::string message, int error) : j8::Error(std::move(message)), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// A started child. The child leads its own process group (pgid == pid)
// unless it was started in ours.
// Owns the parent's ends of the pipes. Not thread-safe; move-only.
// Destroying a child that was not waited for leaves it running; it is
// reaped in the background so that it does not stay a zombie.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes, -1 when not piped. Owned by the Child;
  // take_*() hands one over (the caller closes it).
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();
  // Becomes readable when the child ends; owned by the Child.
  int pidfd() const { return pidfd_; }

  // True once the exit has been collected.
  bool reaped() const { return status_.has_value(); }
  ExitStatus wait();
  std::optional<ExitStatus> try_wait();
  // Waits without blocking a thread (pidfd on the executor).
  boost::asio::awaitable<ExitStatus> async_wait();

  // Ends the child's group: SIGTERM, then, once the child has ended or
  // `grace` has passed, SIGKILL to what is left of the group (sent before
  // the child is collected, so the group id cannot belong to anyone else),
  // then collects the child.
  boost::asio::awaitable<ExitStatus> async_end_group(std::chrono::milliseconds grace);

  // Sends `sig` to the child's whole process group (to the child alone when
  // it shares ours). Does nothing once the child has been collected (its id
  // may belong to someone else by then).
  void kill_group(int sig);

 private:
  friend Child spawn(const SpawnOptions&);
  void close_all();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool own_group_ = true;
  std::optional<ExitStatus> status_;
};

// Starts the program. Throws SpawnError.
Child spawn(const SpawnOptions& options);

// The first executable `name` in the ':'-separated `path`; an empty entry
// means the current directory. A name with '/' is returned as given when it
// is executable.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path);

// Sends `sig` to process group `pgid` (a child started by spawn() leads its
// own). Errors (the group is gone) are ignored.
void kill_tree(pid_t pgid, int sig);

// Sends `sig` to every process group of session `sid` (a shell's
// background jobs each lead one), as /proc lists them now. Returns whether
// any process of the session was found.
bool kill_session(pid_t sid, int sig);

// Sends SIGKILL to the group of every process of ours (same user) whose
// environment holds `name` with a value that `ours` accepts, as the groups
// that a crashed run of this program left would; one whose starter (a
// child started with end_with_us names it) still runs is left alone.
// Returns how many groups were ended.
std::size_t end_groups_marked(std::string_view name, const std::function<bool(std::string_view value)>& ours);

struct CaptureOptions {
  std::optional<std::map<std::string, std::string>> env;
  std::map<std::string, std::optional<std::string>> env_changes;
  std::filesystem::path cwd;
  // Fed to standard input, which is then closed.
  std::string stdin_data;
  // Whole run, from start to the last output. nullopt: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // At the time-out: SIGTERM to the group, then SIGKILL after this grace;
  // nullopt sends SIGKILL at once.
  std::optional<std::chrono::milliseconds> kill_grace;
};

struct CaptureResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs the program to its end, feeding stdin and reading stdout and stderr
// at the same time. At the time-out the child's group is ended and
// timed_out is set. Throws SpawnError when it cannot start.
CaptureResult run_capture(const std::vector<std::string>& argv, const CaptureOptions& options = {});

// The same without blocking the caller's thread (it runs on the blocking
// pool). Cancelling the caller ends the child's group at once.
boost::asio::awaitable<CaptureResult> async_run_capture(std::vector<std::string> argv,
                                                        CaptureOptions options);
// No default argument above: g++ 12 miscompiles a defaulted temporary
// inside co_await.
boost::asio::awaitable<CaptureResult> async_run_capture(std::vector<std::string> argv);

}  // namespace j8::process
