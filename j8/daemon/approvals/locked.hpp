// Small accessors for values of the daemon's shared state kept behind a lock:
// each takes the lock only for the copy, so the caller holds none afterwards.
// Also the once-a-second progress callback and the locked stop hook.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace j8::daemon::approvals {

template <class T>
struct Locked {
  mutable std::shared_mutex mu;
  T value;
};

inline std::string read_locked_string(const Locked<std::string>& l) {
  std::shared_lock lock(l.mu);
  return l.value;
}

inline void set_locked_string(Locked<std::string>& l, std::string text) {
  std::string old;
  {
    std::unique_lock lock(l.mu);
    old.swap(l.value);
    l.value = std::move(text);
  }
  // The old text is released outside the lock.
}

// Every key, sorted in ascending byte order after the lock is released.
template <class V>
std::vector<std::string> sorted_keys_of_locked_map(const Locked<std::unordered_map<std::string, V>>& l) {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(l.mu);
    keys.reserve(l.value.size());
    for (const auto& [k, v] : l.value) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A copy of an optional text member of a record guarded by `mu`.
template <class Record>
std::optional<std::string> read_optional_string(std::mutex& mu, const Record& record,
                                                std::optional<std::string> Record::*member) {
  std::lock_guard lock(mu);
  return record.*member;
}

// Calls back at most once a second, unless forced; only one call runs at a
// time (the lock of the last call is held throughout).
template <class State>
class ThrottledCallback {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ThrottledCallback(std::function<void(const State&)> callback, State state = {})
      : callback_(std::move(callback)), state_(std::move(state)) {}
  ThrottledCallback(std::function<void(const State&)> callback, State state, Clock::time_point start)
      : callback_(std::move(callback)), last_(start), state_(std::move(state)) {}

  // Changes the state under its own lock.
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(state_mu_);
    f(state_);
  }

  void fire(bool force, Clock::time_point now = Clock::now()) {
    if (!callback_) return;
    std::lock_guard last_lock(last_mu_);
    if (!force && (now < last_ || now - last_ < std::chrono::seconds(1))) return;
    last_ = now;
    std::lock_guard state_lock(state_mu_);
    callback_(state_);
  }

 private:
  std::function<void(const State&)> callback_;
  std::mutex last_mu_;
  Clock::time_point last_ = Clock::now();
  std::mutex state_mu_;
  State state_;
};

// Takes the service's lock and calls its stop operation.
template <class Service>
void locked_hook_call(std::mutex& mu, Service& service, void (Service::*stop)()) {
  std::lock_guard lock(mu);
  (service.*stop)();
}

}  // namespace j8::daemon::approvals
