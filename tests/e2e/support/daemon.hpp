// The real `j8 daemon` as the end-to-end tests start it: its own data folder
// (XDG_CONFIG_HOME) and port, no inherited log or mode settings, and its
// standard error collected for the test to look through.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"

namespace j8::e2e {

// A port on 127.0.0.1 nobody listens on just now.
std::uint16_t free_port();

// Runs a program to its end (30 s at the most); a program that cannot be
// started reads as exit status 127 with the reason on standard error.
j8::process::CaptureResult run(std::vector<std::string> argv,
                               std::chrono::seconds limit = std::chrono::seconds(30));

// Percent-encodes everything but plain path characters, for a query value.
inline std::string query_value(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// What curl printed with `-w "\n%{http_code}"`: the answer's status (0
// when nothing answered) and its body.
struct CurlAnswer {
  int status = 0;
  std::string body;
};
CurlAnswer curl_answer(const std::string& out);
// `t` as "2026-01-31T12:00:00Z".
std::string utc_stamp(std::chrono::system_clock::time_point t);

// GET `path` of the daemon on `port` with curl, which gives up after `limit`.
CurlAnswer curl_get(std::uint16_t port, const std::string& path, std::chrono::seconds limit);

// Whether the process has ended (gone, or a zombie waiting for its parent),
// and whether it does within `limit`.
bool process_ended(pid_t pid);
// What a process's threads are doing (gdb's backtraces, where gdb is at
// hand), its children, each with its state and what it waits in, and its
// open descriptors: for the message of a test whose answer never came.
std::string thread_stacks(pid_t pid);
bool ends_within(pid_t pid, std::chrono::seconds limit);

// Writes `script` as the executable dir/name, making the folder; "#!/bin/sh"
// goes first unless the script has its own "#!" line.
void write_script(const std::filesystem::path& dir, std::string_view name, std::string_view script);

class Daemon {
 public:
  // `home` becomes XDG_CONFIG_HOME (the data folder is home/J8), `port` the
  // J8_DAEMON_PORT value as written.
  Daemon(std::filesystem::path home, std::string port);
  ~Daemon();  // kills what is left of the daemon's process group
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The command line; `J8_PROGRAM daemon` unless set before start().
  std::vector<std::string> argv;
  // Environment changes on top of the usual ones (nullopt removes one).
  // PATH defaults to /usr/bin:/bin (no tailscale: connect-only) and
  // XDG_RUNTIME_DIR to home/run, made private.
  std::map<std::string, std::optional<std::string>> env;

  void start();
  // Reads standard error until `text` shows up; false when the time runs
  // out or the process ends without it.
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60));
  // Whatever standard error holds by now.
  const std::string& drain();
  // Standard error up to the end of the process, which must come within
  // `limit`; nothing when it did not.
  std::optional<j8::process::ExitStatus> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));
  // Sends `sig` to the process group and collects the daemon.
  j8::process::ExitStatus stop(int sig);
  void signal(int sig);
  bool alive();
  pid_t pid() const { return child_.pid(); }

  const std::string& log() const { return log_; }
  void clear_log() { log_.clear(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data() const { return home_ / "J8"; }
  std::filesystem::path audit_path() const { return data() / "audit.log"; }
  std::filesystem::path runtime_dir() const { return home_ / "run"; }
  const std::string& port() const { return port_; }

 private:
  void read_some(int wait_ms);

  std::filesystem::path home_;
  std::string port_;
  j8::process::Child child_;
  std::string log_;
};

}  // namespace j8::e2e
