#include "tests/e2e/support/daemon.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace j8::e2e {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The first port the kernel hands out to outgoing connections.
unsigned ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(in >> low)) return 0;
  return low;
}

bool binds(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Claims `port` among this machine's test processes until this one ends: a
// port drawn for a daemon that is meant never to answer stays unbound for
// the whole test, and another test drawing it then would start its own
// daemon there. The claim is an abstract socket, so it goes with the process.
bool claim(std::uint16_t port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "j8-e2e-port-" + std::to_string(port);
  std::copy(name.begin(), name.end(), a.sun_path + 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor is kept open on purpose
}

}  // namespace

std::uint16_t free_port() {
  // A port from the kernel's own pick (bind to port 0) lies in the range it
  // also hands to outgoing connections, so one of the tests running beside
  // this one could take it before the daemon binds it (a full run saw it). Ports
  // below that range are only ever taken on purpose: one is drawn at random
  // and checked, and none is given twice in a process.
  static std::mutex mu;
  static std::set<std::uint16_t> given;
  static std::mt19937 draw{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  std::lock_guard lock(mu);
  const unsigned low = ephemeral_low();
  if (low > 20000) {
    std::uniform_int_distribution<unsigned> pick(10000, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto port = static_cast<std::uint16_t>(pick(draw));
      if (given.count(port) == 0 && binds(port) && claim(port)) {
        given.insert(port);
        return port;
      }
    }
  }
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

j8::process::CaptureResult run(std::vector<std::string> argv, std::chrono::seconds limit) {
  j8::process::CaptureOptions o;
  o.timeout = limit;
  try {
    return j8::process::run_capture(argv, o);
  } catch (const j8::process::SpawnError& e) {
    j8::process::CaptureResult r;
    r.status.code = 127;
    r.err = e.what();
    return r;
  }
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Each open descriptor of `pid` and what it is; for an epoll set, the
// descriptors it watches: a process asleep in epoll_wait that never wakes
// may have lost its timer's or its waker's descriptor from the set.
std::string open_files(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path dir = "/proc/" + std::to_string(pid);
  std::vector<std::pair<int, std::string>> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "fd", ec)) {
    std::error_code lec;
    const auto target = fs::read_symlink(e.path(), lec);
    fds.emplace_back(std::atoi(e.path().filename().c_str()), lec ? "?" : target.string());
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (const auto& [fd, what] : fds) {
    out += std::to_string(fd) + " " + what + "\n";
    if (what != "anon_inode:[eventpoll]") continue;
    std::ifstream info(dir / "fdinfo" / std::to_string(fd));
    for (std::string line; std::getline(info, line);)
      if (line.rfind("tfd:", 0) == 0) out += "    " + line + "\n";
  }
  return out;
}

std::string thread_stacks(pid_t pid) {
  j8::process::CaptureOptions o;
  o.timeout = std::chrono::seconds(60);
  const std::string id = std::to_string(pid);
  auto children = j8::process::run_capture({"ps", "--ppid", id, "-o", "pid,stat,etimes,wchan:32,args"}, o);
  std::string out = "--- children of " + id + ":\n" + children.out + "--- open files of " + id + ":\n" + open_files(pid);
  if (!std::filesystem::exists("/usr/bin/gdb")) return out + "(no gdb)\n";
  auto r = j8::process::run_capture({"/usr/bin/gdb", "-p", id, "-batch", "-nx", "-ex", "thread apply all bt 30"}, o);
  return out + "--- stacks of " + id + ":\n" + r.out + r.err;
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return process_ended(pid);
}

CurlAnswer curl_answer(const std::string& out) {
  CurlAnswer a;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.substr(0, nl);
  a.status = std::atoi(out.c_str() + nl + 1);
  return a;
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&s));
  return buf;
}

CurlAnswer curl_get(std::uint16_t port, const std::string& path, std::chrono::seconds limit) {
  j8::process::CaptureOptions o;
  o.timeout = limit + 10s;
  auto r = j8::process::run_capture({"curl", "-s", "-m", std::to_string(limit.count()), "-w", "\n%{http_code}",
                                     "http://127.0.0.1:" + std::to_string(port) + path},
                                    o);
  return curl_answer(r.out);
}

void write_script(const stdfs::path& dir, std::string_view name, std::string_view script) {
  stdfs::create_directories(dir);
  std::string text(script);
  if (!text.starts_with("#!")) text = "#!/bin/sh\n" + text;
  if (!text.ends_with('\n')) text += '\n';
  std::ofstream(dir / name, std::ios::trunc) << text;
  stdfs::permissions(dir / name, stdfs::perms::owner_all);
}

Daemon::Daemon(stdfs::path home, std::string port)
    : argv{J8_PROGRAM, "daemon"}, home_(std::move(home)), port_(std::move(port)) {}

Daemon::~Daemon() {
  if (child_.pid() > 0 && !child_.reaped()) stop(SIGKILL);
}

void Daemon::start() {
  j8::process::SpawnOptions o;
  o.argv = argv;
  o.env_changes["XDG_CONFIG_HOME"] = home_.string();
  o.env_changes["J8_DAEMON_PORT"] = port_;
  o.env_changes["PATH"] = "/usr/bin:/bin";
  o.env_changes["XDG_RUNTIME_DIR"] = runtime_dir().string();
  o.env_changes["J8_LOG"] = std::nullopt;
  o.env_changes["J8_CONNECT_ONLY"] = std::nullopt;
  o.env_changes["INVOCATION_ID"] = std::nullopt;
  o.env_changes["J8_NO_NOTIFY"] = "1";
  o.env_changes["J8_TEST_JOIN_CRASH"] = std::nullopt;
  for (const auto& [k, v] : env) o.env_changes[k] = v;
  if (auto rt = o.env_changes["XDG_RUNTIME_DIR"]) {
    stdfs::create_directories(*rt);
    stdfs::permissions(*rt, stdfs::perms::owner_all);
  }
  o.err = j8::process::Stdio::Pipe;
  o.out = j8::process::Stdio::Null;
  log_.clear();
  child_ = j8::process::spawn(o);
  ::fcntl(child_.stderr_fd(), F_SETFL, O_NONBLOCK);
}

void Daemon::read_some(int wait_ms) {
  if (child_.stderr_fd() < 0) return;
  pollfd p{child_.stderr_fd(), POLLIN, 0};
  ::poll(&p, 1, wait_ms);
  for (;;) {
    char buf[4096];
    ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    log_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Daemon::wait_for(std::string_view text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (log_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || child_.stderr_fd() < 0) return false;
    pollfd p{child_.stderr_fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    char buf[4096];
    ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
    if (n > 0) log_.append(buf, static_cast<std::size_t>(n));
    if (n == 0) return log_.find(text) != std::string::npos;
  }
  return true;
}

const std::string& Daemon::drain() {
  read_some(0);
  return log_;
}

std::optional<j8::process::ExitStatus> Daemon::wait_exit(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    wait_for("\x01never", 1s);
    if (auto st = child_.try_wait()) {
      read_some(0);
      return st;
    }
  }
  return std::nullopt;
}

j8::process::ExitStatus Daemon::stop(int sig) {
  if (child_.pid() <= 0) return {};
  if (!child_.reaped()) child_.kill_group(sig);
  auto st = child_.wait();
  read_some(0);
  return st;
}

void Daemon::signal(int sig) { ::kill(child_.pid(), sig); }

bool Daemon::alive() { return child_.pid() > 0 && !child_.try_wait().has_value(); }

}  // namespace j8::e2e
