/*
 * Brings the roster up to date with the account: the client downloads and verifies the list, and
 * the filtered entries replace the roster's. The loop waits, runs that blocking step on the pool,
 * and turns its result into log lines and the `changed` hook. A failure leaves the roster as it
 * was, so its age goes on growing.
 */
#include "j8/daemon/connect/refresh.hpp"

#include <string>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "remote/net/z8uze/client.hpp"
#include "j8/daemon/connect/log_target.hpp"

namespace j8::daemon::connect {

DeviceListRefresh fetch_device_list(z8uze::Client& client, AccountRoster& roster, const RefreshClock& clock) {
  auto answer = client.authed_request("GET", "/v1/devices");
  auto list = device_records::read_device_list(answer);
  auto verified = client.adopt_roster(std::move(list), false);
  DeviceListRefresh out;
  const std::string self = client.device_id();
  // Looked up in the verified list, not in the roster, since `roster_entries` may leave out a
  // device that the account does list.
  for (const auto& d : verified.devices) out.listed = out.listed || d.id == self;
  out.changed = roster.replace(roster_entries(verified.devices, verified.root),
                               clock ? clock() : AccountRoster::Clock::now());
  return out;
}

std::variant<DeviceListRefresh, std::string> refresh_device_list_step(std::shared_ptr<z8uze::Client> client,
                                                                      std::shared_ptr<AccountRoster> roster,
                                                                      const RefreshClock& clock) {
  // Errors become text here, so the loop gets them as an ordinary value and carries on.
  try {
    return fetch_device_list(*client, *roster, clock);
  } catch (const std::exception& e) {
    return error_chain(e);
  }
}

boost::asio::awaitable<void> refresh_loop(std::shared_ptr<z8uze::Client> client, std::shared_ptr<AccountRoster> roster,
                                          std::chrono::seconds period, RefreshHooks hooks) {
  using namespace std::chrono_literals;
  std::string last_failure;
  bool was_listed = true;
  while (true) {
    if (hooks.wake) {
      auto wake = hooks.wake();
      // The fixed 2 s keep repeated wake signals from causing back-to-back downloads. With a
      // period of 60 s the wait after it is at most 58 s, so an undisturbed round still takes 60
      // s.
      co_await async::sleep_for(2s);
      co_await async::with_timeout(period - 2s, wake->wait());
    } else {
      co_await async::sleep_for(period);
    }
    // The step holds its own copies of the handles and the clock, so it does not depend on the
    // coroutine's frame while it runs on the pool.
    auto step = [client, roster, clock = hooks.clock] { return refresh_device_list_step(client, roster, clock); };
    auto outcome = co_await async::run_blocking(std::move(step));
    if (auto* text = std::get_if<std::string>(&outcome)) {
      // Success clears the remembered text, so the same failure is logged again after a recovery.
      if (*text != last_failure) log::warn(kLog, "R8 Aririre: device list refresh failed: {}", *text);
      last_failure = *text;
      continue;
    }
    const auto& done = std::get<DeviceListRefresh>(outcome);
    if (done.changed) {
      log::info(kLog, "R8 Aririre: the account's device list changed ({} devices)", roster->size());
      if (hooks.changed) hooks.changed();
    }
    // Warns on the change from listed to not listed; as `was_listed` starts true, absence from the
    // first list warns too.
    if (!done.listed && was_listed)
      log::warn(kLog, "R8 Aririre: this computer is not in the account's device list (was it removed?)");
    was_listed = done.listed;
    last_failure.clear();
  }
}

}  // namespace j8::daemon::connect
