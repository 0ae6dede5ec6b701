#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <variant>

#include "base/crypto/openssl_exit.hpp"
#include "base/process/process.hpp"
#include "stream-host-svc/console_session.hpp"
#include "stream-host-svc/service.hpp"

namespace j8::streamhost {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What ended a wait of the loop, in the order the loop judges them.
enum class Woke { Stop, Session, Host, Time };

// The loop's three wake-ups: SIGTERM/SIGINT, a change of console session,
// and the host's end.
struct Waits {
  int signals = -1;
  ConsoleWatch console;

  Woke wait(milliseconds time, int host_pidfd = -1, bool session_counts = true) {
    const bool for_ever = time == milliseconds::max();
    const auto until = for_ever ? Clock::time_point::max() : Clock::now() + time;
    for (;;) {
      pollfd p[3] = {{signals, POLLIN, 0}, {console.fd(), POLLIN, 0}, {host_pidfd, POLLIN, 0}};
      long long left = -1;
      if (!for_ever) left = std::max<long long>(0, std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
      int n = ::poll(p, host_pidfd >= 0 ? 3 : 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && (p[0].revents & POLLIN)) return Woke::Stop;
      if (n > 0 && (p[1].revents & POLLIN)) {
        console.clear();
        if (session_counts) return Woke::Session;
        continue;
      }
      if (n > 0 && host_pidfd >= 0 && p[2].revents) return Woke::Host;
      if (n == 0) return Woke::Time;
    }
  }
};

// The host, in the console session: a process group of its own, ended with
// the service, an environment built from scratch, capabilities removed.
std::variant<process::Child, std::string> launch_host(const HostSetup& setup, const ConsoleSession& session) {
  process::SpawnOptions o;
  o.argv = {(setup.install_dir / std::string(host_program_name)).string(), setup.conf_path.string()};
  auto tmp = (setup.data_dir / "tmp").string();
  std::map<std::string, std::string> env{{"J8_HOST_LOCKED", "1"}, {"TEMP", tmp}, {"TMP", tmp}, {"TMPDIR", tmp},
                                         {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", setup.data_dir.string()},
                                         {"USER", "root"}, {"LOGNAME", "root"}, {"XDG_SEAT", "seat0"},
                                         {"XDG_SESSION_ID", session.id}};
  if (!session.type.empty()) env["XDG_SESSION_TYPE"] = session.type;
  if (!session.display.empty()) env["DISPLAY"] = session.display;
  if (!session.runtime_dir.empty()) env["XDG_RUNTIME_DIR"] = session.runtime_dir;
  o.env = std::move(env);
  o.cwd = setup.data_dir;
  o.out = process::Stdio::Null;
  o.err = process::Stdio::Null;
  o.end_with_us = true;
  o.drop_capabilities = host_dropped_capabilities();
  try {
    auto child = process::spawn(o);
    set_host_pid(child.pid());
    svc_log("info", fmt::format("started {} (pid {}) as root in session {}, bound to {}", host_program_name, child.pid(), session.id,
                                format_ipv4(setup.bind_address)));
    sd_notify(0, "STATUS=host running");
    return child;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Ends the host's group: SIGTERM, up to 5 s, then SIGKILL; collects it.
void stop_host(process::Child& host) {
  if (!host.reaped()) {
    host.kill_group(SIGTERM);
    for (int i = 0; i < 50 && !host.try_wait(); ++i) std::this_thread::sleep_for(milliseconds(100));
    host.kill_group(SIGKILL);
    host.wait();
  }
  set_host_pid(std::nullopt);
}

std::string exit_text(const process::ExitStatus& s) {
  if (s.code) return fmt::format("exited with code {}", *s.code);
  return fmt::format("ended by signal {}", s.signal.value_or(0));
}

// One pass: checks, console, start, supervision. Returns how it ended and
// the host's run time; a stop ends the service.
struct PassResult {
  PassEnd end;
  milliseconds ran{};
  bool stop = false;
};

PassResult run_pass(Waits& waits, std::optional<process::Child>& host) {
  auto setup = check_host_setup(true);
  if (auto* f = std::get_if<std::string>(&setup)) {
    svc_log("refused", *f + "; the host is not started");
    sd_notifyf(0, "STATUS=%s", f->c_str());
    return {PassEnd::ChecksFailed};
  }
  // A change from here on is the next pass's: this one reads it afresh.
  waits.console.clear();
  auto session = active_console_session();
  if (!session) return {PassEnd::NoConsole};
  auto started = launch_host(std::get<HostSetup>(setup), *session);
  if (auto* f = std::get_if<std::string>(&started)) {
    svc_log("error", *f);
    return {PassEnd::StartFailed};
  }
  host = std::move(std::get<process::Child>(started));
  const auto at = Clock::now();
  switch (waits.wait(milliseconds::max(), host->pidfd())) {
    case Woke::Stop:
      stop_host(*host);
      host.reset();
      return {PassEnd::HostEnded, {}, true};
    case Woke::Session:
      svc_log("info", "session change: restarting the host in the new console session");
      stop_host(*host);
      host.reset();
      return {PassEnd::SessionChanged};
    default: {
      auto status = host->wait();
      auto ran = std::chrono::duration_cast<milliseconds>(Clock::now() - at);
      stop_host(*host);
      host.reset();
      svc_log("info", fmt::format("{} {} after {} s", host_program_name, exit_text(status),
                                  std::chrono::duration_cast<std::chrono::seconds>(ran).count()));
      return {PassEnd::HostEnded, ran};
    }
  }
}

int run_service() {
  if (!std::getenv("NOTIFY_SOCKET")) {
    std::fputs("j8-stream-host-svc: must be started by the service manager\n", stderr);
    return 1;
  }
  // Blocked before any thread starts, so that only the signal descriptor
  // below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Waits waits;
  waits.signals = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  std::thread([] {
    while (auto f = broker_start()) {
      svc_log("refused", *f);
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
  }).detach();
  sd_notify(0, "READY=1");
  svc_log("info", "service started");
  milliseconds delay = kFirstRestartDelay;
  std::optional<process::Child> host;
  for (;;) {
    Backoff next{};
    try {
      auto pass = run_pass(waits, host);
      if (pass.stop) break;
      next = backoff_after(pass.end, delay, pass.ran);
    } catch (const std::exception& e) {
      if (host) {
        stop_host(*host);
        host.reset();
      }
      svc_log("error", "the service loop panicked; restarting it");
      next = backoff_after(PassEnd::Panicked, delay);
      delay = next.next_delay;
      if (waits.wait(next.wait, -1, false) == Woke::Stop) break;
      continue;
    }
    delay = next.next_delay;
    if (waits.wait(next.wait) == Woke::Stop) break;
  }
  sd_notify(0, "STOPPING=1");
  svc_log("info", "service stopping");
  return 0;
}

}  // namespace

int svc_run_command(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "service") return run_service();
  if (cmd == "check" || cmd == "firewall-plan") {
    auto setup = check_host_setup(false);
    if (auto* f = std::get_if<std::string>(&setup)) {
      std::fprintf(stderr, "j8-stream-host-svc: %s\n", f->c_str());
      return 1;
    }
    const auto& s = std::get<HostSetup>(setup);
    if (cmd == "check") {
      std::printf("j8-stream-host-svc: checks passed (program folder and data folder %s are administrators-only, config safe, "
                  "credentials provisioned, %s address %s)\n",
                  s.data_dir.c_str(), s.bind_mode == BindMode::Tailnet ? "tailnet" : "LAN (Z8 Idadar)", format_ipv4(s.bind_address).c_str());
      return 0;
    }
    if (s.bind_mode == BindMode::Tailnet) {
      std::fputs("j8-stream-host-svc: the host is in tailnet mode; no LAN firewall rules\n", stderr);
      return 1;
    }
    std::ifstream in(s.data_dir / "firewall-sources.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto sources = read_firewall_sources(text.str());
    std::fputs(firewall_plan_script((s.install_dir / std::string(host_program_name)).string(), s.bind_address, sources).c_str(), stdout);
    return 0;
  }
  std::fputs("usage: j8-stream-host-svc service | check | firewall-plan\n", stderr);
  return 2;
}

}  // namespace j8::streamhost

int main(int argc, char** argv) {
  j8::crypto::keep_openssl_through_exit();
  return j8::streamhost::svc_run_command(argc, argv);
}
