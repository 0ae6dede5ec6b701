// Stay-awake: the setting in awake.json, the service that holds the machine
// awake unless switched off, expired or on a low battery, and its loop.
// One AwakeService per daemon, shared; every member function may be called
// from any thread (one mutex guards the state and the inhibitor).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "platform/power.hpp"

namespace j8::async {
class Waker;
}

namespace j8::daemon::machine {

using Clock = std::chrono::system_clock;
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr std::string_view kAwakeFileName = "awake.json";
inline constexpr std::string_view kAwakeMethod =
    "systemd-inhibit sleep:idle (stays awake; the lid-close action is a logind setting that needs root and is not "
    "changed)";

enum class PauseReason { disabled, expired, battery_floor };

// The file as written: `until` as text, read with any offset.
struct AwakeConfigFile {
  bool enabled = true;
  std::optional<std::string> until;
  std::uint8_t battery_floor = 20;
};

struct AwakeStatus {
  bool enabled = true;
  std::optional<std::string> until;
  std::uint8_t battery_floor = 20;
  std::string method = std::string(kAwakeMethod);
  bool needs_privilege = true;
  bool active = false;
  std::optional<std::string> paused_reason;
  std::string lid_closed = "needs_privilege";
  std::optional<std::string> last_error;
};

struct AwakePutBody {
  bool enabled = false;
  std::optional<std::int64_t> minutes;
  std::optional<std::uint8_t> battery_floor;
};

// Why a PUT's values are out of range ("minutes must be 1..=10080"), or
// none: the daemon's check, which the command runs before it asks anyone.
std::optional<std::string> awake_put_problem(const AwakePutBody& body);

// "2025-06-01T12:34:56Z", with .mmm or .uuuuuu only when not whole.
std::string until_text(UtcTime t);

class AwakeService : public std::enable_shared_from_this<AwakeService> {
 public:
  using BatteryReader = std::function<platform::BatteryReading()>;

  // Reads awake.json (the defaults, written, when it cannot be read; the
  // defaults in memory when it is unreadable). Never fails.
  static std::shared_ptr<AwakeService> load(std::filesystem::path path,
                                            std::unique_ptr<platform::SleepInhibitor> inhibitor,
                                            BatteryReader battery);

  AwakeStatus status();
  // Checks and applies a PUT; throws ApiError bad_request, changing nothing.
  void apply_put(const AwakePutBody& body, UtcTime now);
  // One decision (blocking: taking the inhibitor starts a program).
  void evaluate(UtcTime now, const platform::BatteryReading& reading);
  platform::BatteryReading read_battery() const;
  // Wakes the loop for an evaluation now.
  void signal();
  // The loop: evaluates at once, then every 15 s or on signal().
  boost::asio::awaitable<void> run_power_watch();
  // Releases the hold (daemon shutdown).
  void stop();

 private:
  AwakeService() = default;
  void save(const AwakeConfigFile& c) const;

  std::filesystem::path path_;
  BatteryReader battery_;
  std::shared_ptr<async::Waker> waker_;
  // Taken before mu_. The inhibitor's own: taking it waits for another
  // program, which a status read (every /v1/info) must not wait for.
  std::mutex hold_mu_;
  std::mutex mu_;
  bool enabled_ = true;
  std::optional<UtcTime> until_;
  std::uint8_t floor_ = 20;
  std::optional<PauseReason> paused_;
  std::optional<std::string> last_error_;
  std::unique_ptr<platform::SleepInhibitor> inhibitor_;
  bool held_seen_ = false;  // the hold as the last evaluation left it
};

// The audit texts of the two routes.
std::string awake_get_note(const AwakeStatus& s);
std::string awake_put_note(const AwakePutBody& b, const AwakeStatus& s);

}  // namespace j8::daemon::machine

template <>
struct j8::json::Record<j8::daemon::machine::AwakeConfigFile> {
  using T = j8::daemon::machine::AwakeConfigFile;
  static constexpr std::string_view name = "AwakeConfig";
  static constexpr auto members = std::make_tuple(field("enabled", &T::enabled), field("until", &T::until),
                                                  field("battery_floor", &T::battery_floor, defaulted));
};

template <>
struct j8::json::Record<j8::daemon::machine::AwakeStatus> {
  using T = j8::daemon::machine::AwakeStatus;
  static constexpr std::string_view name = "AwakeStatus";
  static constexpr auto members = std::make_tuple(
      field("enabled", &T::enabled), field("until", &T::until), field("battery_floor", &T::battery_floor),
      field("method", &T::method), field("needs_privilege", &T::needs_privilege), field("active", &T::active),
      field("paused_reason", &T::paused_reason), field("lid_closed", &T::lid_closed),
      field("last_error", &T::last_error));
};

template <>
struct j8::json::Record<j8::daemon::machine::AwakePutBody> {
  using T = j8::daemon::machine::AwakePutBody;
  static constexpr std::string_view name = "PutBody";
  static constexpr auto members = std::make_tuple(field("enabled", &T::enabled), field("minutes", &T::minutes),
                                                  field("battery_floor", &T::battery_floor));
};
