// Small pieces several daemon services share: desktop notifications, a wake
// signal between threads, and the update status's failure record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace j8::daemon::core {

// Shows a desktop notification (notify-send when present); nothing when
// J8_NO_NOTIFY is set. Title and body lose control characters and are cut
// to 300 characters. Never fails.
void notify_user(std::string_view title, std::string_view body);
// The cleaned text notify_user shows.
std::string notification_text(std::string_view text);

// A flag with a condition variable; usable across threads.
class WakeSignal {
 public:
  void notify();
  // Returns when notified or after `d`; clears the flag either way.
  void wait_timeout(std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = false;
};

// The update service's status; guarded by its own lock.
class UpdateStatus {
 public:
  struct Snapshot {
    std::optional<std::chrono::steady_clock::time_point> checked_at;
    std::string checked_at_text;  // RFC 3339 UTC to the second
    std::optional<std::string> result;  // the last successful check, as JSON text
    std::optional<std::string> last_failure;
  };
  void record_check(std::string result_json);
  void record_check_failure(std::string error);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

}  // namespace j8::daemon::core
