/*
 * Keeps the kill switch as a flag in memory backed by a state file, and wakes those who wait for
 * it to be engaged. Doubt resolves to engaged: an untrusted or unreadable file starts it engaged,
 * and engaging takes effect even when the save fails. persist sets the flag and then calls raise,
 * which wakes the coroutines waiting in changed.
 */
#include "j8/daemon/approvals/kill_switch.hpp"

#include <fstream>
#include <sstream>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::approvals {

namespace {
constexpr std::string_view kKillLog = "j8::daemon::kill";
}

KillSwitch::KillSwitch(std::filesystem::path path, bool engaged) : path_(std::move(path)), engaged_(engaged) {}

std::shared_ptr<KillSwitch> KillSwitch::load(std::filesystem::path path) {
  // Run at once, while `path` is still intact; it is moved into the object only at the end.
  auto engaged = [&]() -> bool {
    if (auto why = fs::check_private_path_if_exists(path)) {
      log::error(kKillLog, "{} is not trusted ({}); starting with the kill switch ENGAGED", path.string(), *why);
      return true;
    }
    std::optional<std::string> text;
    try {
      // Never waits on a FIFO or follows a link in its place.
      text = fs::read_state_file(path);
    } catch (const std::exception& e) {
      log::error(kKillLog, "{}; starting with the kill switch ENGAGED", error_chain(e));
      return true;
    }
    // No file and no error means nothing was ever saved, so the switch starts disengaged.
    if (!text) return false;
    KillSwitchFile f;
    try {
      f = json::from_json<KillSwitchFile>(*text);
    } catch (const std::exception& e) {
      log::error(kKillLog,
                 "{} is unreadable ({}); starting with the kill switch ENGAGED. Run `j8 kill --off` to clear it.",
                 path.string(), e.what());
      return true;
    }
    return f.kill_switch;
  }();
  if (engaged) log::warn(kKillLog, "kill switch is ENGAGED (persisted)");
  return std::shared_ptr<KillSwitch>(new KillSwitch(std::move(path), engaged));
}

void KillSwitch::raise() {
  std::shared_ptr<async::Event> fired;
  {
    std::lock_guard lock(notice_mu_);
    // The counter and the event change under one lock, so a waiter cannot pair the old count with
    // the new event and sleep through this raise. The old event is set after the lock is released.
    counter_.fetch_add(1);
    fired = std::exchange(notice_, std::make_shared<async::Event>());
  }
  fired->set();
}

// Returns once the counter differs from `seen`, at once if it already does. Raises can merge: a
// waiter that saw 3 may get 5 after two. Disengaging does not raise, so it wakes no one.
boost::asio::awaitable<std::uint64_t> KillSwitch::changed(std::uint64_t seen) {
  for (;;) {
    std::shared_ptr<async::Event> ev;
    {
      std::lock_guard lock(notice_mu_);
      if (counter_.load() != seen) co_return counter_.load();
      // The copy keeps the event alive after raise swaps it out, and the lock is dropped before
      // suspending.
      ev = notice_;
    }
    co_await ev->wait();
  }
}

void KillSwitch::persist(bool engaged, std::string_view changed_by) {
  // Held over the file write and the flag, so two changes at once cannot leave them disagreeing
  // through interleaving.
  std::lock_guard lock(write_mu_);
  KillSwitchFile f{engaged, audit::rfc3339_seconds(std::chrono::system_clock::now()), std::string(changed_by)};
  std::exception_ptr failure;
  try {
    fs::write_state_file(path_, json::to_json_pretty(f) + "\n");
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed disengage throws here, before the flag is touched, so the switch stays as it was.
  if (failure && !engaged) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      throw_with_context("could not persist the kill switch state");
    }
  }
  if (failure) log::error(kKillLog, "kill switch engaged but could not be persisted: {}", error_chain(failure));
  // Stored before raise, so a woken waiter already reads the switch as engaged.
  engaged_.store(engaged);
  if (engaged) {
    raise();
    log::warn(kKillLog, "KILL SWITCH ENGAGED by {}", changed_by);
  } else {
    log::warn(kKillLog, "kill switch disengaged by {}", changed_by);
  }
  // Only a failed save while engaging gets here. KillPersistFailed therefore means the switch is
  // on now but was not saved.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      try {
        throw_with_context("could not persist the kill switch state");
      } catch (const std::exception& e) {
        throw KillPersistFailed(error_chain(e));
      }
    }
  }
}

}  // namespace j8::daemon::approvals
