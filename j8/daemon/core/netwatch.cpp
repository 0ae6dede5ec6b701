#include "j8/daemon/core/netwatch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs/data_dir.hpp"
#include "base/log/log.hpp"
#include "base/process/own_program.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/core/boot.hpp"
#include "platform/tailscale.hpp"

namespace j8::daemon::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::string_view kNetwatch = "j8::daemon::netwatch";
constexpr auto kTick = 10s;
constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

// Wall-clock time since the last reading; 10 s when the clock went back.
struct WallClock {
  std::chrono::system_clock::time_point last = std::chrono::system_clock::now();
  std::chrono::nanoseconds elapsed() {
    auto now = std::chrono::system_clock::now();
    auto d = now - last;
    last = now;
    if (d < std::chrono::system_clock::duration::zero()) return kTick;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
};

asio::awaitable<std::optional<Ipv4>> current_address() {
  try {
    auto text = co_await async::with_timeout(8s, platform::tailscale_ipv4());
    if (!text) co_return std::nullopt;
    co_return Ipv4::parse(*text);
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<boost::system::error_code> connect_once(Ipv4 address, std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (ec) co_return ec;
  asio::ip::tcp::endpoint ep(asio::ip::address_v4(address.value), port);
  auto [e] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  co_return e;
}

// Nothing listens at the address (any more).
bool nobody_listens(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable || ec == boost::system::errc::address_not_available;
}

std::atomic<bool> g_stopping{false};

struct StartCommand {
  std::string exe;
  std::vector<std::string> args;
  std::string problem;  // why there is none
};
std::mutex g_start_mu;
StartCommand g_start{"", {}, "the command line was not kept at start"};

StartCommand start_command() {
  std::lock_guard lock(g_start_mu);
  return g_start;
}

asio::awaitable<void> act(WatchAction action, Ipv4 address, std::uint16_t port) {
  if (auto* r = std::get_if<WatchRestart>(&action)) {
    restart_daemon_process(r->reason);
    co_return;
  }
  if (std::holds_alternative<WatchProbeListener>(action)) {
    ListenerHealth h = co_await probe_listener(address, port);
    if (h == ListenerHealth::dead) {
      restart_daemon_process(fmt::format("the listener on {} stopped answering", address.text()));
    } else if (h == ListenerHealth::busy) {
      log::warn(kNetwatch, "the listener on {} did not answer in time; it is busy, not dead, and keeps serving",
                address.text());
    }
  }
}

// Replaces this process's image with a new start of the same program and
// arguments: the pid, the terminal, the process group and the parent stay,
// so a Ctrl-C still reaches the daemon and whoever waits for it still does.
// Returns only when the exec failed (logged); this daemon then keeps running.
void restart_in_place(const StartCommand& cmd) {
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image waits for the port that this one lets go of at the exec.
  std::string mark = std::string(kRestartedFromEnv) + "=";
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with(mark)) env_text.emplace_back(*e);
  }
  env_text.push_back(mark + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Sockets are not opened close-on-exec: every descriptor but the standard
  // three is marked so now (the listeners above all). Marked, not closed, so
  // that a failed exec leaves this daemon whole.
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0) {
    std::error_code ec;
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      char* end = nullptr;
      long fd = std::strtol(e.path().filename().c_str(), &end, 10);
      if (end && *end == '\0' && fd > 2) fds.push_back(static_cast<int>(fd));
    }
    for (int fd : fds) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  // The new image starts with the signals this thread blocks blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t was;
  ::pthread_sigmask(SIG_SETMASK, &none, &was);
  std::fflush(nullptr);
  // By the program's path, not the kernel's link to this process's file: an
  // update renamed a new build over that path, and the link names the old one.
  ::execve(cmd.exe.c_str(), argv.data(), envp.data());
  int e = errno;
  // The file was removed and nothing put in its place: the running image is
  // the only build there is, and restarts in place.
  if (e == ENOENT) {
    ::execve("/proc/self/exe", argv.data(), envp.data());
    e = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  log::error("j8::daemon::restart", "cannot restart j8d: starting {} again failed ({}); this one keeps running",
             cmd.exe, std::strerror(e));
}

}  // namespace

WatchAction NetWatch::tick(std::optional<Ipv4> current, std::chrono::nanoseconds elapsed) {
  if (!current) {
    address_unknown = true;
    return WatchNothing{};
  }
  if (*current != expected) {
    return WatchRestart{fmt::format("the tailnet address changed from {} to {}", expected.text(), current->text())};
  }
  awake += std::min<std::chrono::nanoseconds>(elapsed, 20s);
  if (elapsed >= 30s || address_unknown) {
    address_unknown = false;
    awake = {};
    return WatchProbeListener{};
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(awake).count() <= 29) return WatchNothing{};
  awake = {};
  return WatchProbeListener{};
}

void keep_start_command_line() {
  StartCommand c;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string a;
  while (std::getline(cmdline, a, '\0')) c.args.push_back(a);
  try {
    c.exe = process::own_program().string();
    if (c.args.empty()) {
      c.exe.clear();
      c.problem = "cannot read this process's command line";
    }
  } catch (const std::exception& e) {
    c.problem = std::string("cannot find this program: ") + e.what();
  }
  std::lock_guard lock(g_start_mu);
  g_start = std::move(c);
}

void note_daemon_stopping() { g_stopping.store(true); }
bool daemon_stopping() { return g_stopping.load(); }

std::optional<int> replaced_process() {
  static const std::optional<int> pid = []() -> std::optional<int> {
    const char* v = std::getenv(kRestartedFromEnv);
    if (!v) return std::nullopt;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    ::unsetenv(kRestartedFromEnv);
    if (end == v || *end != '\0' || n <= 1 || n > 1 << 30) return std::nullopt;
    return static_cast<int>(n);
  }();
  if (!pid) return std::nullopt;
  if (::kill(*pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  return pid;
}

ListenerHealth probe_result(int connected, int refused, int attempts) {
  if (connected > 0) return ListenerHealth::alive;
  if (attempts > 0 && refused == attempts) return ListenerHealth::dead;
  return ListenerHealth::busy;
}

void restart_daemon_process(const std::string& reason) {
  if (daemon_stopping()) {
    log::info("j8::daemon::restart", "not restarting j8d ({}): it is stopping", reason);
    return;
  }
  log::warn("j8::daemon::restart", "restarting j8d: {}", reason);
  auto inv = env_text("INVOCATION_ID");
  auto xpc = env_text("XPC_SERVICE_NAME");
  bool managed = (inv && !inv->empty()) || (xpc && xpc->size() >= 10 && xpc->starts_with("vid.a8.r8o"));
  if (managed) std::_Exit(75);
  // No service manager brings us back: this process starts again in place.
  StartCommand cmd = start_command();
  if (cmd.exe.empty()) {
    log::error("j8::daemon::restart", "cannot restart j8d: {}; this one keeps running", cmd.problem);
    return;
  }
  restart_in_place(cmd);
}

asio::awaitable<ListenerHealth> probe_listener(Ipv4 address, std::uint16_t port) {
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = co_await async::with_timeout(3s, connect_once(address, port));
    if (r && !*r) co_return ListenerHealth::alive;
    if (r && nobody_listens(*r)) ++refused;
    co_await async::sleep_for(2s);
  }
  co_return probe_result(0, refused, 3);
}

asio::awaitable<void> run_boot_watcher(std::uint16_t port, bool restart_when_tailscale_up) {
  NetWatch w;
  w.expected = Ipv4{0x7F000001};
  WallClock clock;
  bool first = true;
  while (true) {
    if (!first) co_await async::sleep_for(kTick);
    first = false;
    if (daemon_stopping()) co_return;
    auto elapsed = clock.elapsed();
    if (restart_when_tailscale_up) {
      auto addr = co_await current_address();
      if (addr) {
        restart_daemon_process("Tailscale is up now; restarting into tailnet mode");
        continue;
      }
    }
    WatchAction a = w.tick(w.expected, elapsed);
    co_await act(std::move(a), w.expected, port);
  }
}

void start_boot_watcher(std::uint16_t port, bool restart_when_tailscale_up) {
  async::spawn(run_boot_watcher(port, restart_when_tailscale_up));
}

asio::awaitable<void> run_network_watch(Ipv4 address) {
  std::uint16_t port = daemon_port();
  NetWatch w;
  w.expected = address;
  WallClock clock;
  bool first = true;
  while (true) {
    if (!first) co_await async::sleep_for(kTick);
    first = false;
    if (daemon_stopping()) co_return;
    auto elapsed = clock.elapsed();
    auto current = co_await current_address();
    bool was_unknown = w.address_unknown;
    WatchAction a = w.tick(current, elapsed);
    if (!was_unknown && !current) {
      log::warn(kNetwatch, "Tailscale is not answering; j8d keeps its listener and checks again every {} s", 10);
    } else if (was_unknown && current) {
      log::info(kNetwatch, "Tailscale is back ({})", current->text());
    }
    if (elapsed >= 30s) {
      log::info(kNetwatch, "the machine was asleep for about {} s; checking the listener",
                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    }
    co_await act(std::move(a), address, port);
  }
}

asio::awaitable<void> clear_update_marker_later() {
  co_await async::sleep_for(60s);
  try {
    std::error_code ec;
    std::filesystem::remove(fs::data_dir() / "update-pending.json", ec);
  } catch (...) {
  }
}

}  // namespace j8::daemon::core
