// A real `j8 daemon` for end-to-end tests: its own data folder and port,
// no tailscale on PATH (connect-only), its log read from standard error;
// and the j8 command line and curl run against it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace j8::e2e {

using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class DaemonProcess {
 public:
  DaemonProcess(std::filesystem::path home, std::uint16_t port) : home_(std::move(home)), port_(port) {
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  }
  ~DaemonProcess() { stop(); }

  // The environment of the daemon and of every command run for it.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", home_.string()}, {"J8_DAEMON_PORT", std::to_string(port_)},
            {"PATH", "/usr/bin:/bin"},           {"J8_LOG", std::nullopt},
            {"J8_CONNECT_ONLY", std::nullopt},   {"INVOCATION_ID", std::nullopt},
            {"J8_NO_NOTIFY", "1"},               {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"USER", "j8owner"}};
  }

  void start() {
    j8::process::SpawnOptions o;
    o.argv = {J8_PROGRAM, "daemon"};
    for (auto& [k, v] : env()) o.env_changes[k] = v;
    o.err = j8::process::Stdio::Pipe;
    o.out = j8::process::Stdio::Null;
    child_ = j8::process::spawn(o);
    ::fcntl(child_.stderr_fd(), F_SETFL, O_NONBLOCK);
  }

  void stop() {
    if (child_.pid() > 0 && !child_.reaped()) {
      child_.kill_group(SIGKILL);
      child_.wait();
    }
  }

  // Reads standard error until `text` shows up or the process ends.
  bool wait_for(std::string_view text, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (log_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{child_.stderr_fd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      char buf[4096];
      ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
      if (n > 0) log_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) return log_.find(text) != std::string::npos;
    }
    return true;
  }

  // A j8 command against this daemon, with a time limit.
  j8::process::CaptureResult j8(std::vector<std::string> args) const {
    std::vector<std::string> argv{J8_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    j8::process::CaptureOptions o;
    o.timeout = 180s;
    for (auto& [k, v] : env()) o.env_changes[k] = v;
    return j8::process::run_capture(argv, o);
  }

  const std::string& log() const { return log_; }
  std::filesystem::path data_dir() const { return home_ / "J8"; }
  std::filesystem::path audit_path() const { return data_dir() / "audit.log"; }
  std::filesystem::path runtime_dir() const { return home_ / "run"; }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path home_;
  std::uint16_t port_;
  j8::process::Child child_;
  std::string log_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CurlAnswer {
  int status = 0;  // 0: no answer (connection refused, ...)
  std::string body;
};

// curl to 127.0.0.1:<port><path>; `prefix` runs curl under another program
// (setpriv, ip netns exec).
inline CurlAnswer curl_at(std::uint16_t port, std::string path, std::vector<std::string> extra = {},
                          std::vector<std::string> prefix = {}, std::string host = "127.0.0.1") {
  std::vector<std::string> argv = prefix;
  for (std::string a : {"curl", "-s", "-m", "20", "-w", "\n%{http_code}"}) argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://" + host + ":" + std::to_string(port) + path);
  j8::process::CaptureOptions o;
  o.timeout = 30s;
  auto r = j8::process::run_capture(argv, o);
  CurlAnswer a;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

}  // namespace j8::e2e
