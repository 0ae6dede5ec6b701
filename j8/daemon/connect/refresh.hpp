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

// The time a downloaded list counts as refreshed at, read after the
// download. Empty: now. In home-network mode it is the held roster's clock,
// so a list the member's shim answered from its cache is only as fresh as
// the owner's last word.
using RefreshClock = std::function<AccountRoster::Clock::time_point()>;

// Blocking. Throws the download's or the verification's error.
DeviceListRefresh fetch_device_list(z8uze::Client& client, AccountRoster& roster, const RefreshClock& clock = {});

// The connect task's refresh step, run on the blocking pool: the two flags,
// or the failure's text. The handles are released when it returns.
std::variant<DeviceListRefresh, std::string> refresh_device_list_step(std::shared_ptr<z8uze::Client> client,
                                                                      std::shared_ptr<AccountRoster> roster,
                                                                      const RefreshClock& clock = {});

struct RefreshHooks {
  // The signal that ends a wait early (a device was removed here, say); none:
  // the period alone.
  std::function<std::shared_ptr<async::Event>()> wake;
  // Called after a refresh that changed the list.
  std::function<void()> changed;
  RefreshClock clock;
};

// Refreshes every `period`, or sooner on the wake signal (at most once per
// 2 s); a failure is logged once per distinct text.
boost::asio::awaitable<void> refresh_loop(std::shared_ptr<z8uze::Client> client, std::shared_ptr<AccountRoster> roster,
                                          std::chrono::seconds period, RefreshHooks hooks = {});

}  // namespace j8::daemon::connect
