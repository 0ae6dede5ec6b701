#include "j8/daemon/terminal/pump.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fs/fd.hpp"

namespace j8::daemon::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollStep = 200ms;

// The master side does not block (the session writes keystrokes on it
// directly, see write_input_now): these threads wait in poll instead (the
// reader in epoll, see OutputWait).
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  const int r = ::poll(&p, 1, -1);
  return r >= 0 || errno == EINTR;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT)) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The reader's wait for output, on its edge: it sleeps until the terminal
// takes in new bytes. poll() on a drained pseudo-terminal first waits for
// the kernel's worker that feeds it to finish its round; while output
// streams that made the worker run more, shorter rounds, and the program
// writing pays a wake-up of it for each. Without an epoll instance the
// wait is poll()'s.
class OutputWait {
 public:
  explicit OutputWait(int fd) : fd_(fd), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    if (epoll_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) epoll_.reset();
  }
  // False when waiting failed.
  bool wait() {
    if (!epoll_) return wait_for(fd_, POLLIN);
    epoll_event ev{};
    const int r = ::epoll_wait(epoll_.get(), &ev, 1, -1);
    if (r < 0) return errno == EINTR;
    // No edge follows a hang-up: what is left, and the end, are read as
    // poll() reports them.
    if (r > 0 && (ev.events & (EPOLLHUP | EPOLLERR))) epoll_.reset();
    return true;
  }

 private:
  int fd_;
  fs::Fd epoll_;
};

int poll_ms(Clock::duration d) {
  return static_cast<int>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Until the shell has ended: true when it did, false when waiting failed.
// A session asked to end gets SIGKILL once the grace has passed.
bool wait_ended(ShellProcess& shell) {
  bool killed = false;
  for (;;) {
    pollfd p{shell.pidfd(), POLLIN, 0};
    const int r = ::poll(&p, 1, poll_ms(kPollStep));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) return true;
    if (auto asked = shell.end_asked(); asked && !killed && Clock::now() - *asked >= kEndGrace) {
      shell.signal_session(SIGKILL);
      killed = true;
    }
  }
}

// The rest of the session, once its shell has ended: background jobs would
// otherwise run on and hold the pseudo-terminal open.
void end_leftovers(ShellProcess& shell) {
  if (!shell.signal_session(SIGHUP)) return;
  shell.signal_session(SIGCONT);
  shell.signal_session(SIGTERM);
  for (const auto until = Clock::now() + kEndGrace; Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    if (!shell.signal_session(0)) return;
  }
  shell.signal_session(SIGKILL);
}

}  // namespace

void ShellProcess::end() {
  {
    std::lock_guard lock(mu_);
    if (!end_asked_) end_asked_ = Clock::now();
  }
  signal_session(SIGHUP);
  signal_session(SIGCONT);
  signal_session(SIGTERM);
}

bool ShellProcess::signal_session(int sig) {
  std::lock_guard lock(mu_);
  if (collected_) return false;
  return process::kill_session(child_.pid(), sig);
}

std::optional<Clock::time_point> ShellProcess::end_asked() const {
  std::lock_guard lock(mu_);
  return end_asked_;
}

void ShellProcess::collect() {
  std::lock_guard lock(mu_);
  try {
    child_.wait();
  } catch (...) {
  }
  collected_ = true;
}

bool take_cursor_query(std::string& chunk) {
  if (chunk.size() <= 3) return false;
  const auto at = chunk.find(kCursorQuery);
  if (at == std::string::npos) return false;
  chunk.erase(at, kCursorQuery.size());
  return true;
}

void pty_reader_thread(int raw, std::shared_ptr<ChunkQueue> output, std::shared_ptr<ChunkQueue> input,
                       std::shared_ptr<DirectOutput> direct) {
  fs::Fd fd(raw);
  std::string buffer(kReadSize, '\0');
  bool answer_pending = true;
  OutputWait waiting(fd.get());
  // After a read that filled the buffer (or was interrupted) more may be
  // waiting, and no new edge would tell; otherwise the wait comes first,
  // which spares a read that finds nothing.
  bool more = false;
  for (;;) {
    if (!more && !waiting.wait()) break;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    more = n == static_cast<ssize_t>(buffer.size()) || (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // end of output or a hang-up (EIO)
    Chunk chunk(buffer.data(), static_cast<std::size_t>(n));
    if (answer_pending && take_cursor_query(chunk)) {
      answer_pending = false;
      (void)input->push_blocking(Chunk(kCursorAnswer));
    }
    if (chunk.empty()) continue;
    if (auto send = chunk.size() <= kDirectOutputMax ? direct->get() : nullptr) {
      // What was not sent is queued behind nothing.
      if (output->try_direct(chunk, [&](Chunk& c) {
            if ((*send)(c)) c.clear();
          })) {
        continue;
      }
    }
    if (!output->push_blocking(std::move(chunk))) break;
  }
  output->close();
}

void write_input_now(int fd, Chunk& chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    chunk.erase(0, static_cast<std::size_t>(n));
  }
}

void pty_writer_thread(int raw, std::shared_ptr<ChunkQueue> input) {
  fs::Fd fd(raw);
  while (auto chunk = input->pop_blocking()) {
    if (!write_all(fd.get(), *chunk)) break;
  }
  input->close();
}

void pty_exit_thread(std::shared_ptr<ShellProcess> shell, std::shared_ptr<ExitQueue> exit) {
  std::uint32_t code = 1;
  if (wait_ended(*shell)) {
    // Looked at, not collected: the shell's id stays its own while the rest
    // of its session is ended.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(shell->pid()), &info, WEXITED | WNOWAIT) == 0) {
      code = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                        : 128u + static_cast<std::uint32_t>(info.si_status);
    }
  }
  (void)exit->push_blocking(code);
  exit->close();
  end_leftovers(*shell);
  shell->collect();
}

}  // namespace j8::daemon::terminal
