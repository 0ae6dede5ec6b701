#include "platform/power.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/process/process.hpp"

namespace j8::platform {
namespace {

std::string read_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::optional<double> read_number(const std::filesystem::path& p) {
  std::string s = read_line(p);
  if (s.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    double v = std::stod(s, &used);
    if (used != s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// The fraction of a full charge, from energy, charge or capacity in that
// order (drivers give one of them).
std::optional<double> fill_of(const std::filesystem::path& dir) {
  for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
    auto n = read_number(dir / now);
    auto f = read_number(dir / full);
    if (n && f && *f > 0) return std::clamp(*n / *f, 0.0, 1.0);
  }
  if (auto c = read_number(dir / "capacity")) return std::clamp(*c / 100.0, 0.0, 1.0);
  return std::nullopt;
}

// "name" and the parent pid from the text of /proc/<pid>/stat.
std::optional<std::pair<std::string, pid_t>> comm_and_parent(const std::string& stat) {
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat.size()) {
    return std::nullopt;
  }
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  long ppid = 0;
  if (!(rest >> state >> ppid) || state == 'Z') return std::nullopt;
  return std::pair{stat.substr(open + 1, close - open - 1), static_cast<pid_t>(ppid)};
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The children of `pid`, from the lists the kernel keeps for each of its
// threads; nothing where the kernel keeps none or the process is gone.
std::optional<std::vector<pid_t>> children_of(pid_t pid) {
  std::error_code ec;
  std::vector<pid_t> out;
  bool listed = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    if (!in) return std::nullopt;
    listed = true;
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  if (ec || !listed) return std::nullopt;
  return out;
}

// systemd-inhibit runs its command only once logind has granted the lock:
// the hold stands when `cat` runs, as the child itself (a wrapper that
// execs it) or as its child.
bool hold_granted(pid_t pid, const std::string& command) {
  if (auto self = comm_and_parent(read_all("/proc/" + std::to_string(pid) + "/stat")); self && self->first == command) {
    return true;
  }
  // Its own children, where the kernel lists them: the poll then reads a few
  // files, not every process's (a few milliseconds each time, beside the
  // daemon's first answers).
  if (auto children = children_of(pid)) {
    for (pid_t child : *children) {
      auto p = comm_and_parent(read_all("/proc/" + std::to_string(child) + "/stat"));
      if (p && p->second == pid && p->first == command) return true;
    }
    return false;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto p = comm_and_parent(read_all("/proc/" + name + "/stat"));
    if (p && p->second == pid && p->first == command) return true;
  }
  return false;
}

constexpr auto kGrantLimit = std::chrono::seconds(10);
constexpr auto kGrantPoll = std::chrono::milliseconds(20);

const std::vector<std::string> kInhibitArgv = {
    "systemd-inhibit", "--what=sleep:idle", "--who=J8 Daemon",
    "--why=keeps this computer reachable from your other computers", "--mode=block", "cat"};

class LogindInhibitor final : public SleepInhibitor {
 public:
  ~LogindInhibitor() override { release(); }

  void take() override {
    if (is_held()) return;
    process::SpawnOptions o;
    o.argv = kInhibitArgv;
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Pipe;
    child_ = process::spawn(o);
    ended_.reset();
    // Held once the lock is granted; a refusal ends the program, whenever it comes.
    auto deadline = std::chrono::steady_clock::now() + kGrantLimit;
    while (true) {
      if (auto st = child_->try_wait()) {
        std::string why = ended_text(*st);
        child_.reset();
        throw j8::Error(why);
      }
      if (hold_granted(child_->pid(), kInhibitArgv.back())) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        child_->kill_group(SIGKILL);
        child_->wait();
        child_.reset();
        throw j8::Error(fmt::format("`{}` was not granted the hold within {} s", command_line(), kGrantLimit.count()));
      }
      std::this_thread::sleep_for(kGrantPoll);
    }
  }

  void release() override {
    if (!child_) return;
    // EOF ends `cat`, and with it the hold; a stuck child is ended.
    child_->close_stdin();
    pollfd p{child_->pidfd(), POLLIN, 0};
    if (::poll(&p, 1, 2000) == 0) child_->kill_group(SIGKILL);
    child_->wait();
    child_.reset();
  }

  bool is_held() override {
    if (!child_) return false;
    if (auto st = child_->try_wait()) {
      ended_ = ended_text(*st);
      child_.reset();
      return false;
    }
    return true;
  }

  std::optional<std::string> ended() override { return ended_; }

 private:
  static std::string command_line() {
    std::string out = kInhibitArgv[0];
    for (std::size_t i = 1; i < kInhibitArgv.size(); ++i) out += " " + kInhibitArgv[i];
    return out;
  }
  // "`systemd-inhibit ...` failed: <its standard error, or how it ended>".
  std::string ended_text(const process::ExitStatus& status) {
    std::string err;
    char buf[512];
    ssize_t n;
    pollfd p{child_->stderr_fd(), POLLIN, 0};
    while (err.size() < 4096 && ::poll(&p, 1, 0) > 0 && (n = ::read(child_->stderr_fd(), buf, sizeof buf)) > 0) {
      err.append(buf, std::size_t(n));
    }
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return "`" + command_line() + "` failed: " + (err.empty() ? status.describe() : err);
  }

  std::optional<process::Child> child_;
  std::optional<std::string> ended_;
};

}  // namespace

BatteryReading read_battery(const std::filesystem::path& root) {
  BatteryReading r;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return r;
  double sum = 0;
  int count = 0;
  bool charging = false;
  for (const auto& d : it) {
    if (read_line(d.path() / "type") != "Battery") continue;
    if (read_line(d.path() / "present") == "0") continue;
    auto fill = fill_of(d.path());
    if (!fill) continue;
    sum += *fill;
    ++count;
    std::string status = read_line(d.path() / "status");
    if (status == "Charging" || status == "Full") charging = true;
  }
  if (count == 0) return r;
  r.charging = charging ? Charging::yes : Charging::no;
  r.percent = std::round(sum / count * 100.0 * 10.0) / 10.0;
  return r;
}

std::unique_ptr<SleepInhibitor> logind_sleep_inhibitor() { return std::make_unique<LogindInhibitor>(); }

}  // namespace j8::platform
