// The daemon's update service: a check soon after start and every six
// hours, a newer signed build downloaded and installed when the machine is
// idle, then a restart; and the status GET /v1/update shows. The hooks are
// the daemon's; they outlive the service.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "j8/daemon/machine/update_check.hpp"

namespace j8::daemon::machine {

struct UpdateSnapshot {
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  std::string checked_at_text;
  std::optional<UpdateCheck> result;
  std::optional<std::string> error;
};

// The last check's outcome; guarded by its own lock.
class UpdateStatus {
 public:
  void record_check(UpdateCheck result);
  void record_failure(std::string error);
  UpdateSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  UpdateSnapshot s_;
};

struct UpdateHooks {
  std::filesystem::path data_dir;
  UpdateStatus status;
  // Whether nobody uses the machine just now.
  std::function<bool()> idle;
  // Ends the process so that the login task starts the new build.
  std::function<void(const std::string& reason)> restart;
  std::atomic<bool> downloaded{false};
};

boost::asio::awaitable<void> run_update_service(std::shared_ptr<UpdateHooks> hooks);
// The status object; runs a check first when one is due (30 s at most).
boost::asio::awaitable<boost::json::object> update_status(std::shared_ptr<UpdateHooks> hooks);

}  // namespace j8::daemon::machine
