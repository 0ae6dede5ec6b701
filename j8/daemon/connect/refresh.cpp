#include "j8/daemon/connect/refresh.hpp"

#include <string>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "remote/net/z8uze/client.hpp"

namespace j8::daemon::connect {

namespace {
constexpr std::string_view kLog = "j8::daemon::connect";
}

bool fetch_device_list(z8uze::Client& client, AccountRoster& roster) {
  auto answer = client.authed_request("GET", "/v1/devices");
  auto list = device_records::read_device_list(answer);
  auto verified = client.adopt_roster(std::move(list), false);
  return roster.replace(roster_entries(verified.devices, verified.root), AccountRoster::Clock::now());
}

boost::asio::awaitable<void> refresh_loop(std::shared_ptr<z8uze::Client> client, std::shared_ptr<AccountRoster> roster,
                                          std::chrono::seconds period, RefreshHooks hooks) {
  using namespace std::chrono_literals;
  std::string last_failure;
  while (true) {
    if (hooks.wake) {
      auto wake = hooks.wake();
      co_await async::sleep_for(2s);
      co_await async::with_timeout(period - 2s, wake->wait());
    } else {
      co_await async::sleep_for(period);
    }
    try {
      auto fetch = [client, roster] { return fetch_device_list(*client, *roster); };
      bool changed = co_await async::run_blocking(fetch);
      if (changed) {
        log::info(kLog, "R8 Aririre: the account's device list changed ({} devices)", roster->size());
        if (hooks.changed) hooks.changed();
      }
      last_failure.clear();
    } catch (const std::exception& e) {
      auto text = error_chain(e);
      if (text != last_failure) log::warn(kLog, "R8 Aririre: device list refresh failed: {}", text);
      last_failure = text;
    }
  }
}

}  // namespace j8::daemon::connect
