#include <signal.h>
#include <systemd/sd-daemon.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/process/process.hpp"
#include "stream-host-svc/service.hpp"

namespace j8::streamhost {
namespace {

// The host in a process group of its own with an environment built from
// scratch; its configuration path is its one argument.
std::optional<process::Child> start_host(const HostSetup& setup) {
  process::SpawnOptions o;
  o.argv = {(setup.install_dir / std::string(host_program_name)).string(), setup.conf_path.string()};
  auto tmp = (setup.data_dir / "tmp").string();
  o.env = std::map<std::string, std::string>{{"J8_HOST_LOCKED", "1"}, {"TEMP", tmp}, {"TMP", tmp}, {"TMPDIR", tmp},
                                             {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", setup.data_dir.string()}};
  o.cwd = setup.data_dir;
  o.out = process::Stdio::Null;
  o.err = process::Stdio::Null;
  try {
    auto child = process::spawn(o);
    set_host_pid(child.pid());
    svc_log("info", fmt::format("host started (pid {}) on {}", child.pid(), format_ipv4(setup.bind_address)));
    sd_notify(0, "STATUS=host running");
    return child;
  } catch (const std::exception& e) {
    svc_log("error", std::string("cannot start the host: ") + e.what());
    return std::nullopt;
  }
}

int run_service() {
  if (!std::getenv("NOTIFY_SOCKET")) {
    std::fputs("j8-stream-host-svc: must be started by the service manager\n", stderr);
    return 1;
  }
  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([] {
    while (auto f = broker_start()) {
      svc_log("refused", *f);
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
  }).detach();
  sd_notify(0, "READY=1");
  svc_log("info", "service started");
  std::optional<process::Child> host;
  bool stopping = false;
  while (!stopping) {
    int wait_seconds = 1;
    if (host && host->try_wait()) {
      svc_log("error", fmt::format("the host (pid {}) ended: {}; starting it again", host->pid(), host->try_wait()->describe()));
      set_host_pid(std::nullopt);
      host.reset();
      wait_seconds = 2;
    } else if (!host) {
      auto setup = check_host_setup(true);
      if (auto* f = std::get_if<std::string>(&setup)) {
        svc_log("refused", *f + "; the host is not started");
        sd_notifyf(0, "STATUS=%s", f->c_str());
        wait_seconds = 30;
      } else {
        host = start_host(std::get<HostSetup>(setup));
        if (!host) wait_seconds = 30;
      }
    }
    timespec wait{wait_seconds, 0};
    int sig = sigtimedwait(&stop, nullptr, &wait);
    stopping = sig == SIGTERM || sig == SIGINT;
  }
  if (host) {
    host->kill_group(SIGTERM);
    for (int i = 0; i < 50 && !host->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!host->try_wait()) host->kill_group(SIGKILL);
    host->wait();
    set_host_pid(std::nullopt);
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

int main(int argc, char** argv) { return j8::streamhost::svc_run_command(argc, argv); }
