// `j8 update`: the signed release check of this machine, what a device
// knows of updates, and the switch of the daemon's automatic updates.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/json/writer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/machine_config.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/daemon/machine/update_apply.hpp"
#include "j8/daemon/machine/update_check.hpp"
#include "j8/daemon/machine/update_pending.hpp"
#include "base/async/time.hpp"
#include "base/process/process.hpp"
#include "platform/login_task.hpp"

namespace j8::commands {
namespace {

using namespace std::chrono_literals;

// Restarts the daemon through its login task: false when there is none.
bool restart_login_task() {
  // The unit file on disk decides whether there is a service at all. Without it systemctl is never
  // run, and the caller gets false instead of an error.
  if (!std::filesystem::is_regular_file(platform::login_task_unit_path())) return false;
  auto argv = platform::systemctl_user({"restart", std::string(platform::kLoginTaskUnit)});
  process::CaptureOptions o;
  o.timeout = 60s;
  auto r = process::run_capture(argv, o);
  if (!r.status.success()) {
    // The captured error text goes into the middle of one message, so its trailing newlines and
    // blanks are cut first. If nothing is left, the exit status is described instead.
    std::string err = r.err;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
    throw j8::Error(fmt::format("`systemctl --user restart {}` failed: {}", platform::kLoginTaskUnit,
                                err.empty() ? r.status.describe() : err));
  }
  return true;
}

// Polls until the local daemon answers one request. The limit is tested only after a failed try,
// so at least one try is made, and the last one may end somewhat past the limit.
boost::asio::awaitable<bool> wait_for_daemon_answer(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Sleeping first gives the restarted daemon time to come up, and spaces out tries that fail at
    // once.
    co_await async::sleep_for(2s);
    try {
      client::DaemonClient c = co_await client::DaemonClient::local();
      (void)co_await c.get_json("/v1/info", {}, client::Limit(5'000));
      co_return true;
    } catch (...) {
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
  }
}

}  // namespace

std::optional<std::string> version_note() { return daemon::machine::release_key_note(); }

// The switch, the device query and the local update exclude each other in that order: each branch
// returns before the next is looked at.
boost::asio::awaitable<void> update_command(j8::cli::UpdateArgs args) {
  namespace m = daemon::machine;
  if (args.disable_auto || args.enable_auto) {
    auto config = client::MachineConfig::load();
    config.auto_update = args.enable_auto;
    config.save();
    // The setting is saved even when something else keeps updates off. The reason is then printed,
    // so that nobody reads a plain ON while no update would run.
    auto off = m::updates_off_reason();
    if (args.enable_auto && off) {
      print_out(fmt::format("Automatic updates are switched on in config.json, but {}.\n", *off));
    } else {
      print_out(fmt::format("Automatic updates are now {}.\n", args.enable_auto ? "ON" : "OFF"));
    }
    co_return;
  }
  if (args.device) {
    client::DaemonClient c = co_await client::for_device(*args.device);
    auto answer = co_await c.get_json("/v1/update", {}, client::Limit(60'000));
    print_out(json::write_pretty(answer) + "\n");
    co_return;
  }
  // The release check is an ordinary synchronous call, so it goes through run_blocking rather than
  // holding up the coroutine's own thread.
  auto checking = [] { return m::check_release(fs::ensure_data_dir()); };
  device_records::Manifest manifest = co_await async::run_blocking(checking);
  m::UpdateCheck check = m::newer_release_for_this_target(m::kOwnVersion, manifest);
  if (!check.available) {
    print_out(fmt::format("j8 {} is up to date (latest signed release: {}).\n", check.current, check.latest));
    co_return;
  }
  print_out(fmt::format("j8 {} is available (you have {}).{}\n", check.latest, check.current,
                        check.notes_url ? " Notes: " + *check.notes_url : ""));
  if (args.check) co_return;
  print_out("Downloading and verifying...\n");
  std::filesystem::path running = m::running_program();
  // Tested before the download, so a refusal leaves the installed program untouched and fetches
  // nothing.
  if (m::enclosing_app_bundle(running)) {
    throw j8::Error(
        "this j8 lives inside R8.ara and is covered by its code signature; update J8 itself (the app updates itself, or "
        "install the new R8.ara) instead of replacing the binary");
  }
  // Manifest and path are captured by value, so the job owns what it uses. If the download throws,
  // the apply step is not reached.
  auto installing = [manifest, running] {
    auto staged = m::download_release_asset(fs::ensure_data_dir(), manifest);
    m::apply_staged_update(manifest, staged, running);
  };
  co_await async::run_blocking(installing);
  print_out(fmt::format("Installed j8 {} at {}.\n", manifest.version, running.string()));
  bool restarted = false;
  try {
    // The new build is already in place here. A failed restart is therefore only reported, and the
    // command still ends normally without going back to the old build.
    restarted = restart_login_task();
  } catch (const std::exception& e) {
    print_out(fmt::format("Could not restart the daemon automatically ({}); restart it yourself.\n", error_chain(e)));
    co_return;
  }
  if (!restarted) {
    print_out("The daemon is not installed as a service; restart it yourself to run the new version.\n");
    co_return;
  }
  print_out("Restarted the j8 daemon.\n");
  if (co_await wait_for_daemon_answer(45s)) co_return;
  // This command writes no start marker, so the daemon does not roll back by
  // itself: the build before is put back here and started.
  if (auto why = m::restore_previous_build(running)) {
    throw j8::Error(fmt::format(
        "the daemon did not answer after updating to {} and the previous build could not be restored ({}). Reinstall "
        "j8 and run: j8 service install",
        manifest.version, *why));
  }
  // Reached only after the previous build was restored, and done before the daemon is started
  // again.
  m::record_failed_version(fs::ensure_data_dir(), manifest.version);
  std::string restart = "it was started again";
  try {
    // A failure here only changes the closing message, so the news of the rollback is not lost
    // behind a second error.
    restart_login_task();
  } catch (const std::exception& e) {
    restart = fmt::format("restart it yourself ({})", error_chain(e));
  }
  // A successful rollback still ends in an error, because the requested update did not take hold.
  throw j8::Error(fmt::format("the daemon did not answer after updating to {}; the previous build is back at {} and {}",
                              manifest.version, running.string(), restart));
}

}  // namespace j8::commands
