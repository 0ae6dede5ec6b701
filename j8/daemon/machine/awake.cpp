#include "j8/daemon/machine/awake.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/waker.hpp"
#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/read_error.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::machine {
namespace {

constexpr std::string_view kLog = "j8::daemon::awake";
constexpr auto kEvery = std::chrono::seconds(15);

std::string_view log_name(PauseReason r) {
  switch (r) {
    case PauseReason::disabled: return "Disabled";
    case PauseReason::expired: return "Expired";
    case PauseReason::battery_floor: return "BatteryFloor";
  }
  return "?";
}

std::string_view json_text(PauseReason r) {
  return r == PauseReason::expired ? "expired" : r == PauseReason::battery_floor ? "battery_floor" : "disabled";
}

std::string option_text(const auto& v) { return v ? fmt::format("Some({})", +*v) : "None"; }

}  // namespace

std::string until_text(UtcTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = audit::rfc3339_seconds(std::chrono::system_clock::time_point(secs));
  auto micros = (t - secs).count();
  if (micros == 0) return out;
  out.pop_back();  // the "Z"
  if (micros % 1000 == 0) {
    out += fmt::format(".{:03}Z", micros / 1000);
  } else {
    out += fmt::format(".{:06}Z", micros);
  }
  return out;
}

std::shared_ptr<AwakeService> AwakeService::load(std::filesystem::path path,
                                                 std::unique_ptr<platform::SleepInhibitor> inhibitor,
                                                 BatteryReader battery) {
  std::shared_ptr<AwakeService> s(new AwakeService());
  s->path_ = std::move(path);
  s->inhibitor_ = std::move(inhibitor);
  s->battery_ = std::move(battery);
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(s->path_, fs::Links::refuse, 1 << 20);
  } catch (...) {
    text.reset();
  }
  if (!text) {
    try {
      fs::write_state_file(s->path_, json::to_json_pretty(AwakeConfigFile{}));
    } catch (const std::exception& e) {
      log::warn(kLog, "could not save the default stay-awake setting: {}", error_chain(e));
    }
    return s;
  }
  try {
    auto c = json::from_json<AwakeConfigFile>(*text);
    std::optional<UtcTime> until;
    if (c.until) {
      auto parsed = audit::parse_rfc3339(*c.until);
      if (!parsed.time) throw json::DataError(parsed.error);
      until = *parsed.time;
    }
    s->enabled_ = c.enabled;
    s->until_ = until;
    s->floor_ = std::clamp<std::uint8_t>(c.battery_floor, 5, 50);
  } catch (const std::exception& e) {
    log::error(kLog, "{} is unreadable ({}); using the defaults (stay awake on)", s->path_.string(), e.what());
  }
  return s;
}

AwakeStatus AwakeService::status() {
  std::lock_guard lock(mu_);
  AwakeStatus st;
  st.enabled = enabled_;
  if (until_) st.until = audit::rfc3339_seconds(std::chrono::system_clock::time_point(
                  std::chrono::floor<std::chrono::seconds>(*until_)));
  st.battery_floor = floor_;
  // While a hold is being taken, what was known before it.
  std::unique_lock hold(hold_mu_, std::try_to_lock);
  st.active = hold.owns_lock() ? inhibitor_ && inhibitor_->is_held() : held_seen_;
  // A hold that failed after it was taken is an error until the next take.
  if (hold.owns_lock() && !st.active && inhibitor_ && enabled_ && !paused_) {
    if (auto why = inhibitor_->ended()) last_error_ = std::move(why);
  }
  if (paused_ && *paused_ != PauseReason::disabled) st.paused_reason = std::string(json_text(*paused_));
  st.last_error = last_error_;
  return st;
}

std::optional<std::string> awake_put_problem(const AwakePutBody& body) {
  if (body.minutes && (*body.minutes < 1 || *body.minutes > 10080)) return std::string("minutes must be 1..=10080");
  if (body.battery_floor && (*body.battery_floor < 5 || *body.battery_floor > 50)) {
    return std::string("battery_floor must be 5..=50");
  }
  return std::nullopt;
}

void AwakeService::apply_put(const AwakePutBody& body, UtcTime now) {
  if (auto problem = awake_put_problem(body)) throw ApiError::bad_request(*problem);
  AwakeConfigFile saved;
  {
    std::lock_guard lock(mu_);
    enabled_ = body.enabled;
    until_.reset();
    if (body.enabled && body.minutes) until_ = now + std::chrono::minutes(*body.minutes);
    if (body.battery_floor) floor_ = *body.battery_floor;
    paused_.reset();
    saved.enabled = enabled_;
    if (until_) saved.until = until_text(*until_);
    saved.battery_floor = floor_;
  }
  save(saved);
  signal();
}

void AwakeService::evaluate(UtcTime now, const platform::BatteryReading& reading) {
  std::optional<AwakeConfigFile> expired;
  {
    std::lock_guard hold(hold_mu_);
    std::unique_lock lock(mu_);
    std::optional<PauseReason> reason;
    double threshold = floor_ + (paused_ == PauseReason::battery_floor ? 5 : 0);
    if (!enabled_) {
      reason = PauseReason::disabled;
    } else if (until_ && now >= *until_) {
      reason = PauseReason::expired;
    } else if (reading.charging == platform::Charging::no && !std::isnan(reading.percent) &&
               reading.percent < threshold) {
      reason = PauseReason::battery_floor;
    }
    if (reason) {
      if (inhibitor_->is_held()) {
        inhibitor_->release();
        log::info(kLog, "stay awake: inhibitor released ({})", log_name(*reason));
      }
      last_error_.reset();
      if (*reason == PauseReason::expired) {
        enabled_ = false;
        until_.reset();
        paused_ = PauseReason::expired;
        expired = AwakeConfigFile{false, std::nullopt, floor_};
      } else if (*reason == PauseReason::battery_floor) {
        paused_ = PauseReason::battery_floor;
      } else {
        paused_.reset();
      }
    } else {
      paused_.reset();
      if (!inhibitor_->is_held()) {
        if (auto why = inhibitor_->ended(); why && last_error_ != why) {
          log::warn(kLog, "stay awake: the hold ended by itself: {}", *why);
          last_error_ = why;
        }
        // Taken without mu_: it waits for systemd-inhibit.
        std::optional<std::string> failed;
        lock.unlock();
        try {
          inhibitor_->take();
        } catch (const std::exception& e) {
          failed = error_chain(e);
        }
        lock.lock();
        if (!failed) {
          last_error_.reset();
          log::info(kLog, "stay awake: inhibitor taken");
        } else {
          if (last_error_ != failed) log::warn(kLog, "stay awake: could not take the inhibitor: {}", *failed);
          last_error_ = std::move(failed);
        }
      }
    }
    held_seen_ = inhibitor_->is_held();
  }
  if (expired) save(*expired);
}

platform::BatteryReading AwakeService::read_battery() const {
  try {
    return battery_ ? battery_() : platform::BatteryReading{};
  } catch (...) {
    return {};
  }
}

void AwakeService::signal() {
  std::shared_ptr<async::Waker> w;
  {
    std::lock_guard lock(mu_);
    w = waker_;
  }
  if (w) w->notify();
}

void AwakeService::save(const AwakeConfigFile& c) const {
  std::string text;
  try {
    text = json::to_json_pretty(c);
  } catch (const std::exception& e) {
    log::error(kLog, "could not serialize the stay-awake setting: {}", e.what());
    return;
  }
  try {
    fs::write_state_file(path_, text);
  } catch (const std::exception& e) {
    log::error(kLog, "could not save the stay-awake setting: {}", error_chain(e));
  }
}

boost::asio::awaitable<void> AwakeService::run_power_watch() {
  auto self = shared_from_this();
  auto waker = async::Waker::create(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    waker_ = waker;
  }
  while (true) {
    auto step = [self] {
      auto reading = self->read_battery();
      self->evaluate(std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()), reading);
    };
    co_await async::run_blocking(std::move(step));
    co_await waker->wait_until(std::chrono::steady_clock::now() + kEvery);
  }
}

void AwakeService::stop() {
  std::lock_guard hold(hold_mu_);
  std::lock_guard lock(mu_);
  if (inhibitor_) inhibitor_->release();
  held_seen_ = false;
}

std::string awake_get_note(const AwakeStatus& s) {
  return fmt::format("enabled={} active={}", s.enabled, s.active);
}

std::string awake_put_note(const AwakePutBody& b, const AwakeStatus& s) {
  return fmt::format("awake enabled={} minutes={} floor={} active={}", b.enabled, option_text(b.minutes),
                     option_text(b.battery_floor), s.active);
}

}  // namespace j8::daemon::machine
