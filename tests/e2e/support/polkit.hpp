// A real polkit for a test, as on a machine with no desktop: a system bus
// and polkitd inside a mount namespace of the test's own, where /run/dbus
// and polkit's actions folder are tmpfs (the actions folder holds only J8's
// action). Whatever must reach that bus (the daemon, whose pkcheck asks
// polkit) runs through in_ns(). Needs root, as CI has.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace j8::e2e {

class PolkitStandIn {
 public:
  static constexpr std::string_view kAction = "vid.a8.r8o.confirm-presence";

  // `dir` holds the bus's settings and polkitd's log.
  explicit PolkitStandIn(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~PolkitStandIn() {
    for (auto* c : {&polkitd_, &bus_}) {
      if (c->pid() > 0 && !c->reaped()) {
        c->kill_group(SIGKILL);
        c->wait();
      }
    }
  }
  PolkitStandIn(const PolkitStandIn&) = delete;
  PolkitStandIn& operator=(const PolkitStandIn&) = delete;

  // Starts the bus, then polkitd; "" once polkitd answers for J8's action,
  // else why not.
  std::string start(const std::filesystem::path& policy_file) {
    if (::geteuid() != 0) return "a mount namespace needs root, as CI has";
    std::filesystem::path polkitd;
    for (const char* p : {"/usr/lib/polkit-1/polkitd", "/usr/libexec/polkitd", "/usr/lib/polkit/polkitd"}) {
      if (::access(p, X_OK) == 0) polkitd = p;
    }
    if (polkitd.empty()) return "polkitd is not installed (scripts/install-deps --test)";
    std::filesystem::create_directories(dir_);
    if (std::string e = start_bus(policy_file); !e.empty()) return e;
    j8::process::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "exec nsenter \"$1\" -- \"$2\" >\"$3\" 2>&1", "sh", ns_, polkitd.string(),
              (dir_ / "polkitd.log").string()};
    polkitd_ = j8::process::spawn(o);
    j8::process::CaptureResult r;
    for (int i = 0; i < 50; ++i) {
      r = run(in_ns({"pkaction", "--action-id", std::string(kAction)}), std::chrono::seconds(5));
      if (r.status.success()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "polkitd did not answer on the test's system bus: " + r.err + "\n" + log();
  }
  // polkit gone, the bus still there: pkcheck finds no one to ask.
  void stop_polkitd() {
    if (polkitd_.pid() <= 0 || polkitd_.reaped()) return;
    polkitd_.kill_group(SIGTERM);
    polkitd_.wait();
  }
  std::vector<std::string> in_ns(std::vector<std::string> cmd) const {
    cmd.insert(cmd.begin(), {"nsenter", ns_, "--"});
    return cmd;
  }
  std::string log() const {
    std::ifstream in(dir_ / "polkitd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // A system bus refuses every message its policy does not allow, replies
  // included.
  std::string start_bus(const std::filesystem::path& policy_file) {
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow send_type="signal"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)";
    if (!std::filesystem::exists(policy_file)) return "no " + policy_file.string();
    const std::string script =
        "set -e\n"
        "mkdir -p /run/dbus\n"
        "mount -t tmpfs -o mode=0755 tmpfs /run/dbus\n"
        "mount -t tmpfs -o mode=0755 tmpfs /usr/share/polkit-1/actions\n"
        "cp \"$1\" /usr/share/polkit-1/actions/\n"
        "exec dbus-daemon --config-file=\"$2\" --nofork --nopidfile --print-address\n";
    j8::process::SpawnOptions o;
    o.argv = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
              policy_file.string(), (dir_ / "bus.conf").string()};
    o.out = j8::process::Stdio::Pipe;
    o.err = j8::process::Stdio::Pipe;
    bus_ = j8::process::spawn(o);
    // It prints its address once it listens.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(bus_.stdout_fd(), &c, 1) == 1) line += c;
    if (line.find("unix:path=/run/dbus/system_bus_socket") == std::string::npos) {
      bus_.wait();
      char buf[4096];
      ssize_t n = ::read(bus_.stderr_fd(), buf, sizeof buf);
      return "the test's system bus did not start: " + line + std::string(buf, n > 0 ? std::size_t(n) : 0);
    }
    ns_ = "--mount=/proc/" + std::to_string(bus_.pid()) + "/ns/mnt";
    return "";
  }

  std::filesystem::path dir_;
  std::string ns_;
  j8::process::Child bus_, polkitd_;
};

}  // namespace j8::e2e
