#include "j8/daemon/core/netwatch.hpp"

#include <unistd.h>

#include <cstdlib>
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
#include "base/text/utf8.hpp"
#include "j8/daemon/core/boot.hpp"
#include "j8/daemon/core/tailscale.hpp"

namespace j8::daemon::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::string_view kNetwatch = "j8::daemon::netwatch";
constexpr auto kTick = 10s;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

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
    auto r = co_await async::with_timeout(8s, tailscale_self_ipv4());
    co_return r;
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<bool> connect_once(Ipv4 address, std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint ep(asio::ip::address_v4(address.value), port);
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> act(WatchAction action, Ipv4 address, std::uint16_t port) {
  if (auto* r = std::get_if<WatchRestart>(&action)) restart_daemon_process(r->reason);
  if (std::holds_alternative<WatchProbeListener>(action)) {
    bool alive = co_await probe_listener(address, port);
    if (!alive) restart_daemon_process(fmt::format("the listener on {} stopped answering", address.text()));
  }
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

void restart_daemon_process(const std::string& reason) {
  log::warn("j8::daemon::restart", "restarting j8d: {}", reason);
  auto inv = env_text("INVOCATION_ID");
  auto xpc = env_text("XPC_SERVICE_NAME");
  bool managed = (inv && !inv->empty()) || (xpc && xpc->size() >= 10 && xpc->starts_with("vid.a8.r8o"));
  if (!managed) {
    // No service manager brings us back: start ourselves again, detached,
    // once this process (and its listener) is gone.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
      std::vector<std::string> args;
      std::string a;
      while (std::getline(cmdline, a, '\0')) args.push_back(a);
      std::vector<char*> argv;
      std::string exe = self.string();
      argv.push_back(exe.data());
      for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
      argv.push_back(nullptr);
      pid_t pid = ::fork();
      if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        for (int fd = 3; fd < 4096; ++fd) ::close(fd);  // the listener above all
        ::sleep(1);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
      }
    }
  }
  std::_Exit(75);
}

asio::awaitable<bool> probe_listener(Ipv4 address, std::uint16_t port) {
  for (int i = 0; i < 3; ++i) {
    auto ok = co_await async::with_timeout(3s, connect_once(address, port));
    if (ok && *ok) co_return true;
    co_await async::sleep_for(2s);
  }
  co_return false;
}

asio::awaitable<void> run_boot_watcher(std::uint16_t port, bool restart_when_tailscale_up) {
  NetWatch w;
  w.expected = Ipv4{0x7F000001};
  WallClock clock;
  bool first = true;
  while (true) {
    if (!first) co_await async::sleep_for(kTick);
    first = false;
    auto elapsed = clock.elapsed();
    if (restart_when_tailscale_up) {
      auto addr = co_await current_address();
      if (addr) restart_daemon_process("Tailscale is up now; restarting into tailnet mode");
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
