// The device list refresh: download the account's list, verify it against
// the pinned root, and store its trusted devices in the roster. The loop is
// the roster's only writer while a connect layer runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "j8/daemon/connect/roster.hpp"

namespace j8::z8uze {
class Client;
}

namespace j8::daemon::connect {

struct DeviceListRefresh {
  bool changed = false;  // the roster's ids, names or keys changed
  bool listed = false;   // this computer is in the verified list
};

// Blocking. Throws the download's or the verification's error. `at` is the
// list's time (now when absent).
DeviceListRefresh fetch_device_list(z8uze::Client& client, AccountRoster& roster,
                                    std::optional<AccountRoster::Clock::time_point> at = std::nullopt);

// The connect task's refresh step, run on the blocking pool: the two flags,
// or the failure's text. The handles are released when it returns.
std::variant<DeviceListRefresh, std::string> refresh_device_list_step(
    std::shared_ptr<z8uze::Client> client, std::shared_ptr<AccountRoster> roster,
    std::optional<AccountRoster::Clock::time_point> at = std::nullopt);

struct RefreshHooks {
  // The signal that ends a wait early (a device was removed here, say); none:
  // the period alone.
  std::function<std::shared_ptr<async::Event>()> wake;
  // Called after a refresh that changed the list.
  std::function<void()> changed;
};

// Refreshes every `period`, or sooner on the wake signal (at most once per
// 2 s); a failure is logged once per distinct text.
boost::asio::awaitable<void> refresh_loop(std::shared_ptr<z8uze::Client> client, std::shared_ptr<AccountRoster> roster,
                                          std::chrono::seconds period, RefreshHooks hooks = {});

}  // namespace j8::daemon::connect
