#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "stream-host-svc/service.hpp"

namespace j8::streamhost {
namespace {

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
  while (true) {
    auto setup = check_host_setup(true);
    if (auto* f = std::get_if<std::string>(&setup)) {
      svc_log("refused", *f + "; the host is not started");
      sd_notifyf(0, "STATUS=%s", f->c_str());
    } else {
      sd_notify(0, "STATUS=start checks passed");
    }
    timespec wait{30, 0};
    int sig = sigtimedwait(&stop, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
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
