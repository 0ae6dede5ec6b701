/*
 * Finds the process behind a listening port through Linux's /proc and stops it if it is this
 * account's daemon. port_holder goes from the socket's inode to a pid and its program, and
 * is_own_daemon judges that process by uid, file name and arguments. Both public functions start
 * from that result, and stop_own_daemon sends a signal only when it says `ours`.
 */
#include "j8/commands/local_daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/tcp_owner.hpp"

namespace j8::commands {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened gives an empty string; process_uid and ended both rely on that for a
// process that is gone.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Holder {
  pid_t pid = 0;
  std::string exe;
  bool ours = false;
};

// The real uid of a process, from its status file.
std::optional<uid_t> process_uid(pid_t pid) {
  std::istringstream in(read_all(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    // The line lists several uids; the first, read here, is the real one.
    std::istringstream f(line.substr(4));
    unsigned long uid = 0;
    if (f >> uid) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// A j8 program (also one whose file an update renamed or removed) run as
// `j8 daemon`, by this account.
bool is_own_daemon(pid_t pid, const std::string& exe) {
  // An unread uid is an empty optional, which equals no uid, so a vanished process is refused.
  if (process_uid(pid) != ::geteuid()) return false;
  std::string name = stdfs::path(exe).filename().string();
  if (!name.starts_with("j8") && !name.starts_with(".j8")) return false;
  std::string cmdline = read_all(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> args;
  // Arguments are separated by NUL bytes: "j8\0daemon\0" is cut at 2 and 9, giving "j8" and
  // "daemon", and `at` ends at 10, the size.
  for (std::size_t at = 0; at < cmdline.size();) {
    auto end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  return args.size() >= 2 && args[1] == "daemon";
}

std::optional<Holder> port_holder(std::uint16_t port) {
  for (const auto& l : platform::tcp_listeners(port)) {
    auto pid = platform::process_of_socket_inode(l.inode);
    if (!pid) continue;
    std::error_code ec;
    // With `ec` an unreadable link doesn't throw but leaves `exe` empty, which is_own_daemon
    // refuses and stop_own_daemon puts into words.
    Holder h{*pid, stdfs::read_symlink(fmt::format("/proc/{}/exe", *pid), ec).string(), false};
    h.ours = is_own_daemon(h.pid, h.exe);
    return h;
  }
  return std::nullopt;
}

// Gone, or left as a zombie for a parent that has not collected it yet.
bool ended(pid_t pid) {
  std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return true;
  // The program name stands in parentheses and may itself contain ")", so the last one counts. In
  // "42 (j8d) Z 1" it is at 7, and the state letter at 9.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Looks at least once even with a zero limit, then every 50 ms.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

pid_t own_daemon_pid(std::uint16_t port) {
  auto h = port_holder(port);
  return h && h->ours ? h->pid : 0;
}

DaemonStop stop_own_daemon(std::uint16_t port, std::chrono::seconds grace) {
  auto h = port_holder(port);
  if (!h) return {DaemonStop::Outcome::none_running, 0, ""};
  if (!h->ours) {
    return {DaemonStop::Outcome::not_ours, h->pid,
            fmt::format("port {} is held by pid {} ({}), which is not a j8 daemon of this account", port, h->pid,
                        h->exe.empty() ? "a program this account cannot inspect" : h->exe)};
  }
  ::kill(h->pid, SIGTERM);
  // The pid found at the start is the one watched throughout; the port isn't looked up again.
  if (!ends_within(h->pid, grace)) {
    ::kill(h->pid, SIGKILL);
    if (!ends_within(h->pid, 2s)) {
      return {DaemonStop::Outcome::still_running, h->pid, fmt::format("j8d (pid {}) did not stop", h->pid)};
    }
  }
  return {DaemonStop::Outcome::stopped, h->pid, fmt::format("pid {}", h->pid)};
}

}  // namespace j8::commands
