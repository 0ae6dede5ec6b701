#include "j8/daemon/machine/doctor.hpp"

#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/device_records/machine.hpp"
#include "base/device_records/update.hpp"
#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/machine/update_check.hpp"
#include "platform/login_task.hpp"
#include "platform/tailscale.hpp"

namespace j8::daemon::machine {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kProgramLimit = 8s;

DoctorCheck check(std::string id, std::string label, CheckStatus s, std::string detail, std::string fix = {}) {
  return DoctorCheck{std::move(id), std::move(label), s, std::move(detail), std::move(fix)};
}

boost::asio::awaitable<std::optional<process::CaptureResult>> run_command_output(std::vector<std::string> argv) {
  process::CaptureOptions o;
  o.timeout = kProgramLimit;
  try {
    auto r = co_await process::async_run_capture(std::move(argv), std::move(o));
    if (r.timed_out) co_return std::nullopt;
    co_return r;
  } catch (...) {
    co_return std::nullopt;
  }
}

DoctorCheck service_result(bool installed) {
  std::string label = "j8d starts at login";
  if (installed) {
    return check("service", label, CheckStatus::ok, "the systemd user unit \"j8d.service\" runs j8d at login");
  }
  return check("service", label, CheckStatus::fail,
               "j8d is not installed as a systemd user unit, so it will not start after a reboot", "j8 install");
}

boost::asio::awaitable<DoctorCheck> service_check() {
  const auto unit = platform::login_task_unit_path();
  bool present = std::filesystem::is_regular_file(unit);
  std::vector<std::string> args{"is-enabled", std::string(platform::kLoginTaskUnit)};
  std::vector<std::string> argv = platform::systemctl_user(std::move(args));
  auto r = co_await run_command_output(std::move(argv));
  if (!present || (r && r->status.success())) co_return service_result(present);
  // The unit file is there: say why it does not run.
  std::vector<std::string> show{"show-environment"};
  std::vector<std::string> show_argv = platform::systemctl_user(std::move(show));
  auto manager = co_await run_command_output(std::move(show_argv));
  const std::string label = "j8d starts at login";
  if (!manager || !manager->status.success()) {
    std::string why = platform::user_manager_failure(
        !manager ? std::string("it did not run") : manager->err.empty() ? manager->status.describe() : manager->err);
    co_return check("service", label, CheckStatus::fail,
                    fmt::format("the unit file {} is installed, but {}, so nothing starts j8d at login or after a "
                                "reboot",
                                unit.string(), why),
                    "loginctl enable-linger \"$USER\", then j8 install (or start j8d yourself with `j8 daemon`)");
  }
  co_return check("service", label, CheckStatus::fail,
                  fmt::format("the unit file {} is installed but not enabled, so j8d will not start after a reboot",
                              unit.string()),
                  "j8 install");
}

DoctorCheck awake_check(const std::optional<AwakeFacts>& a) {
  std::string label = "stays awake";
  if (!a) {
    return check("awake", label, CheckStatus::unknown,
                 "the daemon did not answer (not running, or a firewall is holding connections to it), so its state "
                 "is unknown",
                 "j8 install");
  }
  if (!a->enabled) {
    return check("awake", label, CheckStatus::warn,
                 "stay awake is switched off: the machine may sleep and become unreachable",
                 "j8 awake on");
  }
  if (!a->active) {
    return check("awake", label, CheckStatus::warn,
                 "stay awake is on but not holding right now (battery floor or an error); see GET /v1/awake",
                 "j8 awake");
  }
  return check("awake", label, CheckStatus::ok, "stay awake is on and holding");
}

DoctorCheck computer_use_check(const std::optional<ComputerUseFacts>& c) {
  std::string label = "computer control is ready";
  if (!c) {
    return check("computer_use", label, CheckStatus::unknown,
                 "the daemon did not answer (not running, or a firewall is holding connections to it)");
  }
  if (!c->helper_installed) {
    return check("computer_use", label, CheckStatus::warn, "the computer-use helper (j8-computer-use) is not installed",
                 "put j8-computer-use beside the j8 program or name it in J8_COMPUTER_USE_BIN (a build makes it: "
                 "cmake --build <build folder> --target j8-computer-use), then restart j8d");
  }
  if (c->permission == "required") {
    return check("computer_use", label, CheckStatus::warn, "the helper is installed but the OS permission is missing",
                 "System Settings > Privacy & Security > Accessibility: switch J8 on (j8 permissions request makes "
                 "macOS list it)");
  }
  return check("computer_use", label, CheckStatus::ok, "the helper is installed and the OS allows it");
}

DoctorCheck auto_update_check(const std::filesystem::path& data_dir) {
  std::string label = "updates itself";
  if (auto off = updates_off_reason()) {
    return check("auto_update", label, CheckStatus::warn, "automatic updates are off: " + *off,
                 "install a J8 release build (it carries the release key); this one is updated by hand");
  }
  if (auto refusal = update_refusal_summary(data_dir)) {
    return check("auto_update", label, CheckStatus::warn, *refusal,
                 "j8 update --check (if it persists, the update server is serving stale data)");
  }
  if (auto_update_on(data_dir)) {
    return check("auto_update", label, CheckStatus::ok, "automatic updates are on (signed builds only, applied when idle)");
  }
  return check("auto_update", label, CheckStatus::warn, "automatic updates are off", "j8 update --enable-auto");
}

}  // namespace

std::vector<DoctorCheck> security_doctor_checks(const SecurityFacts& s) {
  std::vector<DoctorCheck> out;
  if (s.refused > 0 && s.last_refused) {
    const RefusedFile& f = *s.last_refused;
    out.push_back(check("state_integrity", "J8's security files", CheckStatus::fail,
                        fmt::format("{} outside change(s) refused since start; last: the {} file at {} ({}); the "
                                    "previous settings stayed in force and the file was moved to {}",
                                    s.refused, f.kind, f.path, f.reason, f.moved_to),
                        "Find what changed it (another program running as you, or a hand edit). Make changes with "
                        "`j8 policy` / `j8 approver`, which ask you to confirm on this machine."));
  } else if (s.key_in_data_dir) {
    out.push_back(check("state_integrity", "J8's security files", CheckStatus::warn,
                        "outside edits are refused, but the key that marks the files is in the data dir (the OS "
                        "keystore was not usable), so a program running as you could read it",
                        "Unlock or set up the OS keystore (Linux: a Secret Service such as gnome-keyring), then restart "
                        "j8d."));
  } else {
    out.push_back(check("state_integrity", "J8's security files", CheckStatus::ok,
                        "the policy and approver keys are as J8 wrote them"));
  }
  std::string detail = "policy changes, kill-switch release, approver keys, unsigned approvals and account secrets are "
                       "confirmed with: " +
                       s.presence_method;
  if (s.presence_method == "none") {
    out.push_back(check("presence", "Confirming security changes", CheckStatus::warn, detail,
                        "This OS has no supported confirmation; security changes are refused."));
  } else if (s.presence_problem) {
    out.push_back(check("presence", "Confirming security changes", CheckStatus::warn,
                        detail + ", but it cannot confirm anything now: " + *s.presence_problem,
                        "Start the system bus and polkit (as root: systemctl start dbus polkit); until then every "
                        "security change and approval asked by password is refused"));
  } else {
    out.push_back(check("presence", "Confirming security changes", CheckStatus::ok, detail));
  }
  return out;
}

namespace {

std::string_view column(CheckStatus s) {
  switch (s) {
    case CheckStatus::ok: return "ok     ";
    case CheckStatus::warn: return "WARN   ";
    case CheckStatus::fail: return "FAIL   ";
    case CheckStatus::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace

DoctorCheck connect_only_tailscale_check(const DoctorCheck& t) {
  if (t.status != CheckStatus::fail) return t;
  return check("tailscale", t.label, CheckStatus::ok,
               fmt::format("not needed: j8d runs connect-only (listening on 127.0.0.1, reached through R8 Aririre); {}",
                           t.detail),
               "for tailnet mode: install Tailscale, sign in, then run `j8 service install` again");
}

DoctorCheck tailscale_check(std::optional<std::string> status_json, std::string failure,
                            std::chrono::system_clock::time_point now) {
  std::string label = "Tailscale is connected and its key does not expire soon";
  device_records::Status status;
  try {
    if (!status_json) throw j8::Error(failure);
    status = platform::parse_status(*status_json);
  } catch (const std::exception& e) {
    return check("tailscale", label, CheckStatus::fail, fmt::format("Tailscale is not reachable: {}", e.what()),
                 "Start Tailscale and sign in; make sure it starts at login");
  }
  const std::string& state = status.BackendState;
  if (state != "Running") {
    return check("tailscale", label, CheckStatus::fail, fmt::format("Tailscale is {}, not Running", state),
                 "Open Tailscale and sign in");
  }
  std::optional<audit::MicroTime> at;
  if (status.Self && !status.Self->KeyExpiry.empty()) at = audit::parse_rfc3339(status.Self->KeyExpiry).time;
  if (!at) return check("tailscale", label, CheckStatus::ok, "connected; the key does not expire");
  auto days = std::chrono::duration_cast<std::chrono::hours>(*at - std::chrono::time_point_cast<std::chrono::microseconds>(now))
                  .count() / 24;
  if (days < 0) {
    return check("tailscale", label, CheckStatus::fail, "this device's Tailscale key has expired",
                 "Re-authenticate this device, then disable key expiry in the Tailscale admin console");
  }
  if (days <= 30) {
    return check("tailscale", label, CheckStatus::warn,
                 fmt::format("this device's Tailscale key expires in {} days; after that it drops off your network", days),
                 "In the Tailscale admin console, open this machine's menu > Disable key expiry");
  }
  return check("tailscale", label, CheckStatus::ok, fmt::format("connected; the key expires in {} days", days),
               "Consider disabling key expiry for always-on machines");
}

std::optional<std::string> update_refusal_summary(const std::filesystem::path& data_dir) {
  try {
    auto text = fs::read_state_file(data_dir / "update-state.json");
    if (!text) return std::nullopt;
    auto s = device_records::read_update_state(*text);
    if (!s.last_refusal) return std::nullopt;
    return fmt::format("the last update check ({}) refused the release manifest: {}", s.last_refusal->at,
                       s.last_refusal->message);
  } catch (const std::exception& e) {
    return fmt::format("could not read update-state.json: {}", error_chain(e));
  }
}

boost::asio::awaitable<std::vector<DoctorCheck>> collect_checks(DoctorInputs in) {
  std::vector<DoctorCheck> out;
  out.push_back(co_await service_check());
  out.push_back(check("autologin", "signs in automatically after a restart", CheckStatus::unknown,
                      "this system gives no single place to read automatic sign-in from; j8d's user unit starts at "
                      "boot only when lingering is on",
                      "loginctl enable-linger (j8 install does it), or turn on automatic login in your display "
                      "manager"));
  out.push_back(check("screen_lock", "screen does not lock itself", CheckStatus::unknown,
                      "this system gives no single place to read the screen lock setting from",
                      "Turn off the automatic screen lock in your desktop's settings (GNOME: Settings > Privacy > "
                      "Screen Lock)"));
  std::optional<std::string> ts_json;
  std::string ts_failure;
  std::vector<std::string> ts_args{"status", "--json"};
  try {
    ts_json = co_await platform::run_tailscale_command(std::move(ts_args));
  } catch (const platform::TailscaleError& e) {
    ts_failure = e.what();
  }
  DoctorCheck ts_check = tailscale_check(ts_json, ts_failure, std::chrono::system_clock::now());
  out.push_back(in.connect_only ? connect_only_tailscale_check(ts_check) : std::move(ts_check));
  out.push_back(awake_check(in.awake));
  out.push_back(computer_use_check(in.computer_use));
  out.push_back(auto_update_check(in.data_dir));
  if (in.security) {
    if (in.presence_probe) in.security->presence_problem = co_await async::run_blocking(in.presence_probe);
    for (auto& c : security_doctor_checks(*in.security)) out.push_back(std::move(c));
  }
  co_return out;
}

CheckStatus overall_status(const std::vector<DoctorCheck>& checks) {
  auto any = [&](CheckStatus s) {
    return std::any_of(checks.begin(), checks.end(), [&](const DoctorCheck& c) { return c.status == s; });
  };
  if (any(CheckStatus::fail)) return CheckStatus::fail;
  if (any(CheckStatus::warn)) return CheckStatus::warn;
  if (any(CheckStatus::unknown)) return CheckStatus::unknown;
  return CheckStatus::ok;
}

std::string_view status_display_name(CheckStatus s) {
  switch (s) {
    case CheckStatus::ok: return "Ok";
    case CheckStatus::warn: return "Warn";
    case CheckStatus::fail: return "Fail";
    case CheckStatus::unknown: return "Unknown";
  }
  return "Unknown";
}

boost::json::value doctor_report(const std::vector<DoctorCheck>& checks) {
  bj::object o;
  o["status"] = json::to_value(overall_status(checks));
  o["checks"] = json::to_value(checks);
  return o;
}

std::string doctor_report_text(const std::vector<DoctorCheck>& checks, bool overall) {
  std::string out = "Will this machine come back controllable after a restart?\n";
  for (const auto& c : checks) {
    out += fmt::format("  [{}] {}: {}\n", column(c.status), c.label, c.detail);
    if (c.status == CheckStatus::ok || c.fix.empty()) continue;
    std::string_view fix = c.fix;
    bool first = true;
    while (true) {
      auto nl = fix.find('\n');
      std::string_view line = fix.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out += fmt::format("      {}{}\n", first ? "fix: " : "     ", line);
      first = false;
      if (nl == std::string_view::npos) break;
      fix.remove_prefix(nl + 1);
    }
  }
  if (overall) out += fmt::format("\nOverall: {}\n", status_display_name(overall_status(checks)));
  return out;
}

}  // namespace j8::daemon::machine
