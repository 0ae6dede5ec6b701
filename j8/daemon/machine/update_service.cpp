/*
 * Runs the daemon's own update rounds and answers requests for the update status. A round checks
 * for a release, downloads it, waits until the machine is idle, installs it and asks for a
 * restart; the blocking steps go through run_blocking while the coroutine waits. Rounds and status
 * requests share one UpdateHooks, whose status object carries check outcomes between them under a
 * lock. The marker written after an install is what check_pending_update counts from at the next
 * start.
 */
#include "j8/daemon/machine/update_service.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/device_records/machine.hpp"
#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/process/environment_limit.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/machine/log_channels.hpp"
#include "j8/daemon/machine/update_apply.hpp"
#include "j8/daemon/machine/update_pending.hpp"

namespace j8::daemon::machine {
namespace {

using namespace std::chrono_literals;
constexpr auto kFirstCheck = 45s;
// Six hours, used twice: as the pause between rounds and as the longest a staged build waits for
// an idle machine. A round that waits it out is still followed by the pause, so the next check
// comes about 12 hours after the last.
constexpr auto kInterval = 21'600s;
constexpr auto kDue = 1'800s;

// Tests shorten the waits before the first check, between checks and
// between looks at whether the machine is idle with J8_TEST_UPDATE_PAUSE_S
// (seconds, each wait at most that long).
std::chrono::seconds paused(std::chrono::seconds wait) {
  return j8::process::shortened_by_environment("J8_TEST_UPDATE_PAUSE_S", wait);
}

std::optional<std::string> failed_version(const std::filesystem::path& data) {
  try {
    auto text = fs::read_state_file(data / "update-state.json");
    if (!text) return std::nullopt;
    return device_records::read_update_state(*text).failed_version;
  } catch (...) {
    return std::nullopt;
  }
}

// One check, recorded; the manifest when it succeeded.
std::optional<device_records::Manifest> check_once(UpdateHooks& h) {
  try {
    auto m = check_release(h.data_dir);
    h.status.record_check(newer_release_for_this_target(kOwnVersion, m));
    return m;
  } catch (const std::exception& e) {
    h.status.record_failure(error_chain(e));
    log::info(kUpdateLog, "update check failed: {}", error_chain(e));
    return std::nullopt;
  }
}

boost::asio::awaitable<void> check_and_install(std::shared_ptr<UpdateHooks> h) {
  // Read here but acted on after the check, so that with automatic updates off the status and the
  // log still tell of a new release.
  bool automatic = auto_update_on(h->data_dir);
  // A build inside an app bundle is updated with its app.
  try {
    if (enclosing_app_bundle(running_program())) co_return;
  } catch (...) {
  }
  auto checking = [h] { return check_once(*h); };
  std::optional<device_records::Manifest> m = co_await async::run_blocking(checking);
  if (!m) co_return;
  UpdateCheck c = newer_release_for_this_target(kOwnVersion, *m);
  if (!c.available) co_return;
  if (!automatic) {
    log::info(kUpdateLog, "j8 {} is available (automatic updates are off; run `j8 update`)", c.latest);
    co_return;
  }
  // An absent failed version compares unequal to any string, so a state that cannot be read does
  // not hold the install back. Just this one version is skipped; a later release goes ahead.
  if (failed_version(h->data_dir) == c.latest) {
    log::warn(kUpdateLog,
              "j8 {} was rolled back after failing to stay up; not installing it again automatically (run `j8 update` "
              "to retry)",
              c.latest);
    co_return;
  }
  std::filesystem::path staged;
  try {
    auto downloading = [h, manifest = *m] { return download_release_asset(h->data_dir, manifest); };
    staged = co_await async::run_blocking(downloading);
  } catch (const std::exception& e) {
    log::warn(kUpdateLog, "could not download j8 {}: {}", c.latest, error_chain(e));
    co_return;
  }
  h->downloaded = true;
  log::info(kUpdateLog, "j8 {} is downloaded and verified; it will be installed when this machine is idle", c.latest);
  auto deadline = std::chrono::steady_clock::now() + kInterval;
  bool told = false;
  auto busy = [&] {
    if (!told) log::info(kUpdateLog, "j8 {} waits until nothing on this machine is in use", c.latest);
    told = true;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked again on each turn, so that switching updates off during the wait stops the install.
    if (!auto_update_on(h->data_dir)) co_return;
    if (!h->idle || !h->idle()) {
      busy();
      co_await async::sleep_for(paused(30s));
      continue;
    }
    // Idle must hold at two looks 5 s apart, so that a short gap between two uses does not start
    // an install.
    co_await async::sleep_for(paused(5s));
    if (!h->idle()) {
      busy();
      co_await async::sleep_for(paused(30s));
      continue;
    }
    try {
      auto installing = [manifest = *m, staged, data = h->data_dir] {
        auto running = running_program();
        if (enclosing_app_bundle(running)) {
          throw j8::Error("this j8 lives inside R8.ara (its code signature covers it); update J8 itself instead of "
                          "replacing the binary");
        }
        apply_staged_update(manifest, staged, running);
        try {
          // Written only once the program is replaced, so a failed apply leaves no new marker. The
          // count starts at 0 because the new build adds its own start. A failed write is only
          // logged, as the new build is already in place.
          fs::write_state_file(data / kPendingFileName,
                               device_records::pending_json(device_records::Pending{manifest.version, 0}));
        } catch (const std::exception& e) {
          log::warn(kUpdateLog, "could not write the update guard: {}", error_chain(e));
        }
      };
      co_await async::run_blocking(installing);
    } catch (const std::exception& e) {
      log::error(kUpdateLog, "could not apply the update: {}", error_chain(e));
      co_return;
    }
    log::warn(kUpdateLog, "updated j8 to {}; restarting", c.latest);
    if (h->restart) h->restart("installing an update");
    co_return;
  }
}

// Its own frame with the hooks by value: the time limit may outlive the caller's.
boost::asio::awaitable<void> check_in_pool(std::shared_ptr<UpdateHooks> hooks) {
  auto job = [hooks] { (void)check_once(*hooks); };
  co_await async::run_blocking(std::move(job));
}

}  // namespace

boost::asio::awaitable<void> run_update_service(std::shared_ptr<UpdateHooks> hooks) {
  if (auto off = updates_off_reason()) {
    log::warn(kUpdateLog, "automatic updates are off: {}", *off);
    co_return;
  }
  co_await async::sleep_for(paused(kFirstCheck));
  while (true) {
    co_await check_and_install(hooks);
    co_await async::sleep_for(paused(kInterval));
  }
}

void UpdateStatus::record_check(UpdateCheck result) {
  std::lock_guard lock(mu_);
  // The steady clock serves the age test in update_status, which a change of the system clock must
  // not upset; the text is for display. Clearing error here, and result in record_failure, leaves
  // just one of the two set.
  s_.checked_at = std::chrono::steady_clock::now();
  s_.checked_at_text = audit::rfc3339_seconds(std::chrono::system_clock::now());
  s_.result = std::move(result);
  s_.error.reset();
}

void UpdateStatus::record_failure(std::string error) {
  std::lock_guard lock(mu_);
  s_.checked_at = std::chrono::steady_clock::now();
  s_.checked_at_text = audit::rfc3339_seconds(std::chrono::system_clock::now());
  s_.result.reset();
  s_.error = std::move(error);
}

UpdateSnapshot UpdateStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

boost::asio::awaitable<boost::json::object> update_status(std::shared_ptr<UpdateHooks> hooks) {
  UpdateSnapshot s = hooks->status.snapshot();
  // A failed check sets checked_at too, so status requests do not retry it at once: at 29 minutes
  // the old answer stands, at 31 a new check runs.
  if (!s.checked_at || std::chrono::steady_clock::now() - *s.checked_at > kDue) {
    (void)co_await async::with_timeout(30s, check_in_pool(hooks));
    s = hooks->status.snapshot();
  }
  boost::json::object o;
  o["current"] = kOwnVersion;
  o["latest"] = s.result ? boost::json::value(s.result->latest) : boost::json::value(nullptr);
  o["available"] = s.result && s.result->available;
  o["notes_url"] = s.result && s.result->notes_url ? boost::json::value(*s.result->notes_url) : boost::json::value(nullptr);
  o["checked_at"] = s.checked_at ? boost::json::value(s.checked_at_text) : boost::json::value(nullptr);
  o["auto_update"] = !updates_off_reason() && auto_update_on(hooks->data_dir);
  o["downloaded"] = hooks->downloaded.load();
  o["error"] = s.error ? boost::json::value(*s.error) : boost::json::value(nullptr);
  co_return o;
}

}  // namespace j8::daemon::machine
