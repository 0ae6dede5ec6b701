// `j8 service`, `j8 install`, `j8 doctor` and `j8 permissions`: the login
// task (a systemd user unit) with its firewall rule, the restart-readiness
// report, and the permissions this machine does not have.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/process/own_program.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "j8/cli/shared/json_entries.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/commands/local_daemon.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/machine/doctor.hpp"
#include "j8/daemon/machine/update_check.hpp"
#include "platform/firewall_commands.hpp"
#include "platform/login_task.hpp"
#include "platform/tailscale.hpp"

namespace j8::commands {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRuleName = "J8 Daemon (tailnet only)";
using platform::kNftTable;
constexpr std::uint64_t kLogWindow = 262'144;

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
  return out;
}

// Runs the program; fails only when it cannot start.
process::CaptureResult run_capture(const std::vector<std::string>& argv, std::string input = {}) {
  process::CaptureOptions o;
  o.stdin_data = std::move(input);
  o.timeout = 60s;
  try {
    return process::run_capture(argv, o);
  } catch (...) {
    std::throw_with_nested(j8::Error(fmt::format("running `{} {}`", argv[0], joined(argv))));
  }
}

// Its standard output, or "`prog args` failed: <stderr>".
std::string run_checked(const std::vector<std::string>& argv, std::string input = {}) {
  auto r = run_capture(argv, std::move(input));
  if (!r.status.success()) {
    std::string err = std::string(text::trim_ascii(r.err, text::kCSpace));
    throw j8::Error(fmt::format("`{} {}` failed: {}", argv[0], joined(argv), err.empty() ? r.status.describe() : err));
  }
  return r.out;
}

void ignore_failure(const std::vector<std::string>& argv) {
  try {
    (void)run_capture(argv);
  } catch (...) {
  }
}

stdfs::path daemon_log_path() { return fs::ensure_data_dir() / "j8d.log"; }

std::string nft_ruleset() {
  return fmt::format(
      "table inet {} {{\n"
      "  comment \"{}\"\n"
      "  chain input {{\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    tcp dport {} iifname != \"lo\" ip saddr != 100.64.0.0/10 drop\n"
      "    tcp dport {} iifname != \"lo\" meta nfproto ipv6 drop\n"
      "  }}\n"
      "}}\n",
      kNftTable, kRuleName, client::daemon_port(), client::daemon_port());
}

}  // namespace

std::optional<std::string> unit_folder_refusal(const stdfs::path& folder, std::size_t checked_from) {
  // No link on the way: a planted link would carry the unit elsewhere.
  stdfs::path at;
  std::size_t depth = 0;
  for (const auto& part : folder) {
    at /= part;
    if (++depth <= checked_from) continue;
    std::error_code ec;
    if (stdfs::is_symlink(stdfs::symlink_status(at, ec))) return fmt::format("{} is a link", at.string());
  }
  if (auto why = fs::check_private_path(folder)) return fmt::format("{}: {}", folder.string(), *why);
  return std::nullopt;
}

std::optional<std::string> staging_owner_refusal(std::string_view path, std::string_view sid) {
  if (sid == "S-1-5-18" || sid == "S-1-5-32-544") return std::nullopt;
  return fmt::format("refusing to stage the task definition: {} is owned by {}, not by SYSTEM or Administrators", path,
                     sid);
}

namespace {

void service_install() {
  // Checked first: without a user instance nothing is written.
  if (auto problem = platform::user_manager_problem()) {
    throw j8::Error(fmt::format("{}, so j8d cannot be set up to start at login here; {}", *problem,
                                platform::kNoUserManagerAdvice));
  }
  stdfs::path program = process::own_program();
  stdfs::path log = daemon_log_path();
  stdfs::path unit = platform::login_task_unit_path();
  std::error_code ec;
  stdfs::create_directories(unit.parent_path(), ec);
  if (ec) throw j8::Error(fmt::format("creating {}: {}", unit.parent_path().string(), ec.message()));
  // The folders made here (systemd, user) are checked for links; those above
  // are the user's own configuration home.
  const stdfs::path folder = unit.parent_path();
  std::size_t from = static_cast<std::size_t>(std::distance(folder.begin(), folder.end())) - 2;
  if (auto why = unit_folder_refusal(folder, from)) {
    throw j8::Error(fmt::format("refusing to write the unit: {}", *why));
  }
  with_context("writing the unit " + unit.string(),
               [&] { fs::write_file_atomically(unit, platform::login_task_unit_text(program, log)); });
  const std::string name(platform::kLoginTaskUnit);
  run_checked(platform::systemctl_user({"daemon-reload"}));
  run_checked(platform::systemctl_user({"enable", name}));
  // Lingering starts the user's units at boot, before anyone signs in.
  const char* user = std::getenv("USER");
  std::vector<std::string> linger = {"loginctl", "enable-linger"};
  if (user && *user) linger.push_back(user);
  bool lingering = false;
  try {
    lingering = run_capture(linger).status.success();
  } catch (...) {
  }
  std::optional<bool> rule_added;
  const bool tailnet = platform::tailscale_installed() && !client::connect_only_configured();
  if (::geteuid() == 0) ignore_failure({"nft", "delete", "table", "inet", std::string(kNftTable)});
  if (tailnet && ::geteuid() == 0) rule_added = run_capture({"nft", "-f", "-"}, nft_ruleset()).status.success();
  run_checked(platform::systemctl_user({"restart", name}));

  std::string out = fmt::format("Installed the systemd user unit \"{}\": j8d starts at login. Logs: {}\n", name,
                                log.string());
  if (!lingering) {
    out += "Lingering could not be switched on (`loginctl enable-linger`), so j8d starts when you sign in, not at "
           "boot.\n";
  }
  if (!tailnet) {
    out += "Connect-only: no Tailscale on this machine (or connect_only is set), so no inbound firewall rule was "
           "added; j8d listens on 127.0.0.1 and reaches R8 Aririre by dialing out. After installing Tailscale, run "
           "`j8 service install` again to add the tailnet rule.\n";
  } else if (rule_added == true) {
    out += fmt::format("Firewall: nftables table \"{}\" (\"{}\") lets only the tailnet (100.64.0.0/10) reach port {}.\n",
                       kNftTable, kRuleName, client::daemon_port());
  } else {
    out += fmt::format("Firewall: skipped: needs root. From a root shell run:\n  nft -f - <<'EOF'\n{}EOF\n",
                       nft_ruleset());
  }
  print_out(out);
}

void service_uninstall() {
  const std::string name(platform::kLoginTaskUnit);
  stdfs::path unit = platform::login_task_unit_path();
  bool existed = stdfs::is_regular_file(unit) || stdfs::is_symlink(unit);
  auto disabled = run_capture(platform::systemctl_user({"disable", "--now", name}));
  std::error_code ec;
  stdfs::remove(unit, ec);
  if (ec) throw j8::Error(fmt::format("could not remove {}: {}", unit.string(), ec.message()));
  ignore_failure(platform::systemctl_user({"daemon-reload"}));
  bool table_removed = false;
  if (::geteuid() == 0) {
    try {
      table_removed = run_capture({"nft", "delete", "table", "inet", std::string(kNftTable)}).status.success();
    } catch (...) {
    }
  }
  // Whatever the service manager did, no daemon of ours is left on the port.
  DaemonStop stop = stop_own_daemon(client::daemon_port());
  std::string out;
  if (existed) {
    out = fmt::format("Removed the systemd user unit \"{}\"{}.\n", name,
                      table_removed ? fmt::format(" and its nftables table \"{}\"", kNftTable) : "");
  } else {
    out = table_removed ? fmt::format("Removed the nftables table \"{}\".\n", kNftTable) : "The service was not installed.\n";
  }
  if (existed && !disabled.status.success()) {
    out += fmt::format("`systemctl --user disable --now {}` failed: {}\n", name,
                       std::string(text::trim_ascii(disabled.err.empty() ? disabled.status.describe() : disabled.err, text::kCSpace)));
  }
  if (stop.outcome == DaemonStop::Outcome::stopped) out += fmt::format("Stopped j8d ({}), which was still running.\n", stop.text);
  if (stop.outcome == DaemonStop::Outcome::not_ours) out += "Left running: " + stop.text + ".\n";
  print_out(out);
  if (stop.outcome == DaemonStop::Outcome::still_running) throw j8::Error(stop.text);
}

void service_status() {
  const std::string name(platform::kLoginTaskUnit);
  if (!stdfs::is_regular_file(platform::login_task_unit_path())) {
    print_out(fmt::format("The systemd user unit \"{}\" is not installed.\n", name));
    return;
  }
  auto r = run_capture(platform::systemctl_user(
      {"show", name, "-p", "ActiveState", "-p", "SubState", "-p", "UnitFileState", "-p", "ExecMainStartTimestamp",
       "-p", "ExecMainStatus"}));
  if (!r.status.success()) {
    pid_t pid = own_daemon_pid(client::daemon_port());
    print_out(fmt::format("The systemd user unit \"{}\" is installed at {}, but {}: nothing starts it at login.\n{}\n",
                          name, platform::login_task_unit_path().string(),
                          platform::user_manager_failure(r.err.empty() ? r.status.describe() : r.err),
                          pid ? fmt::format("j8d runs as pid {}, started outside the service manager.", pid)
                              : std::string("j8d is not running.")));
    throw j8::Error(fmt::format("the service cannot run here; {}", platform::kNoUserManagerAdvice));
  }
  std::string out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = std::string(text::trim_ascii(line, text::kCSpace));
    if (!line.empty()) out += line + "\n";
  }
  print_out(out);
}

boost::asio::awaitable<void> service_logs(bool follow, std::uint64_t lines) {
  stdfs::path log = daemon_log_path();
  std::ifstream in(log, std::ios::binary);
  if (!in) throw j8::Error(fmt::format("no log yet at {} (is the service installed and started?)", log.string()));
  in.seekg(0, std::ios::end);
  std::uint64_t length = std::uint64_t(in.tellg());
  std::uint64_t from = length > kLogWindow ? length - kLogWindow : 0;
  in.seekg(std::streamoff(from));
  std::string tail(length - from, '\0');
  in.read(tail.data(), std::streamsize(tail.size()));
  std::vector<std::string> all;
  std::istringstream split(tail);
  for (std::string line; std::getline(split, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    all.push_back(line);
  }
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  print_out(out);
  if (!follow) co_return;
  std::uint64_t pos = length;
  while (true) {
    co_await async::sleep_for(500ms);
    std::error_code ec;
    auto now = stdfs::file_size(log, ec);
    if (ec) continue;
    if (now < pos) pos = 0;
    if (now > pos) {
      in.clear();
      in.seekg(std::streamoff(pos));
      std::string more(now - pos, '\0');
      in.read(more.data(), std::streamsize(more.size()));
      if (!in) throw j8::Error(fmt::format("reading {}", log.string()));
      print_out(more);
      pos = now;
    }
  }
}

daemon::machine::DoctorInputs local_inputs() {
  daemon::machine::DoctorInputs in;
  // As the daemon decides at its start.
  in.connect_only = client::connect_only_configured() || !platform::tailscale_installed();
  try {
    in.data_dir = fs::data_dir();
  } catch (...) {
  }
  return in;
}

}  // namespace

boost::asio::awaitable<void> service_command(j8::cli::CliCommand::Service args) {
  if (std::holds_alternative<j8::cli::service::Install>(args.command)) {
    service_install();
  } else if (std::holds_alternative<j8::cli::service::Uninstall>(args.command)) {
    service_uninstall();
  } else if (std::holds_alternative<j8::cli::service::Status>(args.command)) {
    service_status();
  } else {
    const auto& l = std::get<j8::cli::service::Logs>(args.command);
    co_await service_logs(l.follow, l.lines);
  }
}

boost::asio::awaitable<void> install_command(j8::cli::CliCommand::Install) {
  service_install();
  auto off = daemon::machine::updates_off_reason();
  print_out(fmt::format("\nStay awake is on by default (turn it off with `j8 awake off`); {}.\n\n",
                        off ? "automatic updates are off: " + *off
                            : std::string("automatic signed updates are on (`j8 update --disable-auto` to stop them)")));
  for (int attempt = 0; attempt < 8; ++attempt) {
    co_await async::sleep_for(2s);
    try {
      client::DaemonClient c = co_await client::DaemonClient::local();
      auto report = co_await c.get_json("/v1/doctor", {}, client::Limit(6'000));
      print_out(daemon::machine::doctor_report_text(j8::cli::doctor_checks_from_json(report), false));
      co_return;
    } catch (...) {
    }
  }
  auto checks = co_await daemon::machine::collect_checks(local_inputs());
  print_out(daemon::machine::doctor_report_text(checks, false));
  // The unit is written, but nothing shows that the daemon it starts runs.
  throw j8::Error("the daemon did not answer");
}

boost::asio::awaitable<void> doctor_command(j8::cli::DoctorArgs args) {
  bj::value report;
  if (args.device) {
    client::DaemonClient c = co_await client::DaemonClient::connect(args.device);
    report = co_await c.get_json("/v1/doctor", {}, client::Limit(60'000));
  } else {
    std::optional<bj::value> answer;
    std::string failure;
    try {
      client::DaemonClient c = co_await client::DaemonClient::local();
      answer = co_await c.get_json("/v1/doctor", {}, client::Limit(10'000));
    } catch (const async::TimedOut&) {
      failure = "no answer within 10 s (is a firewall holding connections to it? see `j8 doctor`'s firewall check)";
    } catch (const std::exception& e) {
      failure = error_chain(e);
    }
    if (answer) {
      report = std::move(*answer);
    } else {
      std::cerr << "(the j8 daemon on this machine did not answer: " << failure
                << "; showing the checks that do not need it)\n";
      auto checks = co_await daemon::machine::collect_checks(local_inputs());
      report = daemon::machine::doctor_report(checks);
    }
  }
  if (args.json) {
    print_out(j8::json::write_pretty(report) + "\n");
  } else {
    print_out(daemon::machine::doctor_report_text(j8::cli::doctor_checks_from_json(report), true));
  }
  const bj::object* o = report.if_object();
  if (o && o->if_contains("status") && o->at("status") == "fail") {
    throw j8::Error("this machine will not come back on its own after a restart (see the FAIL lines)");
  }
}

boost::asio::awaitable<void> permissions_command(j8::cli::PermissionsArgs args) {
  client::DaemonClient c = co_await client::DaemonClient::connect(args.device);
  bj::value answer;
  if (args.command && std::holds_alternative<j8::cli::permissions::Request>(*args.command)) {
    std::string only = std::get<j8::cli::permissions::Request>(*args.command).only.value_or("all");
    answer = co_await c.send_json("POST", "/v1/permissions/request?only=" + client::form_encode(only),
                                  bj::value(bj::object()), client::Limit(120'000));
  } else {
    answer = co_await c.get_json("/v1/permissions", {}, client::kShortLimit);
  }
  if (args.json) {
    print_out(j8::json::write_pretty(answer) + "\n");
    co_return;
  }
  static const bj::object empty;
  const bj::object& o = answer.is_object() ? answer.get_object() : empty;
  auto text = [&](const bj::object& from, std::string_view k) -> std::optional<std::string> {
    auto* v = from.if_contains(k);
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  };
  if (text(o, "os") != "macos") {
    print_out("This operating system has no per-app screen or accessibility switches; nothing to set up.\n");
    co_return;
  }
  std::string name = text(o, "name").value_or("j8");
  std::string out = fmt::format("Permissions for {} ({})\n", name, text(o, "exe").value_or("?"));
  const bj::object* panes = o.if_contains("panes") ? o.at("panes").if_object() : nullptr;
  for (auto [key, label] : {std::pair{"screen_recording", "Screen Recording"}, {"accessibility", "Accessibility"}}) {
    std::string where = "System Settings > Privacy & Security";
    if (panes) where = text(*panes, key).value_or(where);
    out += fmt::format("  {}: {}\n", label,
                       text(o, key) == "granted" ? std::string("granted")
                                                 : fmt::format("NOT granted: switch {} on in {}", name, where));
  }
  if (auto note = text(o, "note")) out += *note + "\n";
  print_out(out);
}

}  // namespace j8::commands
