#include "platform/power.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
    // A refusal (no logind, no bus) comes within milliseconds; a hold that
    // is granted stays silent.
    pollfd p{child_->pidfd(), POLLIN, 0};
    if (::poll(&p, 1, 300) == 0) return;
    auto status = child_->wait();
    std::string err;
    char buf[512];
    ssize_t n;
    while (err.size() < 4096 && (n = ::read(child_->stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, std::size_t(n));
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    child_.reset();
    std::string args;
    for (std::size_t i = 1; i < kInhibitArgv.size(); ++i) args += (i > 1 ? " " : "") + kInhibitArgv[i];
    throw j8::Error("`" + kInhibitArgv[0] + " " + args + "` failed: " + (err.empty() ? status.describe() : err));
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
    if (child_->try_wait()) {
      child_.reset();
      return false;
    }
    return true;
  }

 private:
  std::optional<process::Child> child_;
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
