#include "j8/client/terminal_agent.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"

namespace j8::client {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRegisterLimit = 5s;
constexpr std::chrono::milliseconds kEndLimit = 1s;
constexpr std::chrono::milliseconds kGuardLimit = 3s;

struct Agent {
  std::mutex mu;
  bool tried = false;
  process::Child child;
  int tty = -1;
  std::optional<termios> saved;
};

// Never destroyed: the exit handler still needs it.
Agent& agent() {
  static Agent* a = new Agent;
  return *a;
}

// The controlling terminal, when this process is in its foreground: only
// then may the agent read from it. -1 otherwise.
int foreground_terminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::tcgetpgrp(fd) != ::getpgrp()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_available(int fd) {
  std::string out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Whether the process has a handler of its own for SIGTERM.
bool catches_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    try {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

// pkttyagent closes its notify descriptor (our pipe on its standard output)
// once polkit has it, and dies with a line on standard error when it cannot
// start. Nothing when it is registered, else why not. Blocking.
std::optional<std::string> wait_registered(process::Child& c) {
  auto deadline = std::chrono::steady_clock::now() + kRegisterLimit;
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return "it was not registered with polkit within 5 s";
    pollfd p{c.stdout_fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  // Its error is written before it exits, so before the descriptor closes.
  std::string err(text::trim_white_space(read_available(c.stderr_fd())));
  if (err.empty() && !c.try_wait()) {
    // It notes the terminal's settings and takes SIGTERM to put them back
    // only after it has told us. A question asked before that, on a busy
    // machine, can reach its prompt first: a kill of this process there then
    // leaves the terminal without echo, or its settings noted with echo off.
    auto guard_deadline = std::chrono::steady_clock::now() + kGuardLimit;
    while (!catches_sigterm(c.pid()) && std::chrono::steady_clock::now() < guard_deadline && !c.try_wait())
      ::usleep(2'000);
    if (!c.reaped()) return std::nullopt;
  }
  c.wait();
  return err.empty() ? std::string("it ended at once") : err;
}

void restore_terminal(const Agent& a) {
  termios now{};
  if (!a.saved || a.tty < 0 || ::tcgetattr(a.tty, &now) != 0 || now.c_lflag == a.saved->c_lflag) return;
  // Ended at its password prompt: echo back on, also from the background.
  ::signal(SIGTTOU, SIG_IGN);
  ::tcsetattr(a.tty, TCSANOW, &*a.saved);
}

void end_agent() {
  Agent& a = agent();
  if (a.child.pid() > 0 && !a.child.reaped()) {
    a.child.kill_group(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (!a.child.try_wait() && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
    if (!a.child.reaped()) {
      a.child.kill_group(SIGKILL);
      a.child.wait();
    }
  }
  restore_terminal(a);
}

}  // namespace

boost::asio::awaitable<void> start_terminal_agent() {
  Agent& a = agent();
  {
    std::lock_guard lock(a.mu);
    if (a.tried) co_return;
    a.tried = true;
  }
  int tty = foreground_terminal();
  if (tty < 0) co_return;
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/usr/bin:/bin";
  auto program = process::find_program("pkttyagent", path);
  if (!program) {
    J8_LOG_DEBUG("j8::client", "polkit's text agent (pkttyagent) is not installed");
    ::close(tty);
    co_return;
  }
  process::SpawnOptions o;
  // In our process group, the terminal's foreground, so that it may read the
  // password. setpriv ends it when the thread that started it ends (the
  // runtime's, as this process ends), also after a kill -9 of this process.
  if (auto setpriv = process::find_program("setpriv", path)) o.argv = {setpriv->string(), "--pdeathsig", "TERM", "--"};
  for (std::string arg : {program->string(), std::string("--process"), std::to_string(::getpid()),
                          std::string("--notify-fd"), std::string("1")}) {
    o.argv.push_back(std::move(arg));
  }
  o.in = process::Stdio::Null;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  o.own_process_group = false;
  termios saved{};
  bool have_saved = ::tcgetattr(tty, &saved) == 0;
  process::Child child;
  try {
    child = process::spawn(o);
  } catch (const std::exception& e) {
    J8_LOG_DEBUG("j8::client", "polkit's text agent could not be started: {}", e.what());
    ::close(tty);
    co_return;
  }
  auto waiting = [&child] { return wait_registered(child); };
  auto registering = async::run_blocking(waiting);
  std::optional<std::string> trouble = co_await std::move(registering);
  if (trouble) {
    J8_LOG_DEBUG("j8::client", "polkit's text agent (pkttyagent) could not start: {}", *trouble);
    if (!child.reaped()) {
      child.kill_group(SIGKILL);
      child.wait();
    }
    ::close(tty);
    co_return;
  }
  std::lock_guard lock(a.mu);
  a.child = std::move(child);
  a.tty = tty;
  if (have_saved) a.saved = saved;
  std::atexit(end_agent);
}

}  // namespace j8::client
