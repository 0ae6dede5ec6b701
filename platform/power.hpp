// The power facility: the batteries' state, and a hold that keeps the
// machine from sleeping (on Linux a logind "sleep:idle" inhibitor, taken by
// a `systemd-inhibit` child that lives as long as the hold).
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace j8::platform {

enum class Charging { yes, no, unknown };

struct BatteryReading {
  Charging charging = Charging::unknown;
  double percent = NAN;  // meaningless while charging is unknown
};

// Blocking. The batteries under `root` (the kernel's power-supply class):
// the mean charge in percent, one decimal; charging when any charges or is
// full; unknown without a battery.
BatteryReading read_battery(const std::filesystem::path& root = "/sys/class/power_supply");

// One hold on sleep. Not thread-safe: its owner serialises the calls.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Starts holding; nothing when held already. Throws j8::Error.
  virtual void take() = 0;
  // Stops holding and waits until the hold has ended.
  virtual void release() = 0;
  virtual bool is_held() = 0;
  // Why the last hold ended without release() (it failed), once is_held()
  // has seen it end; none otherwise. Cleared by take().
  virtual std::optional<std::string> ended() { return std::nullopt; }
};

// `systemd-inhibit --what=sleep:idle`, found on PATH. The child reads our
// end of a pipe, so the hold also ends when this process dies.
std::unique_ptr<SleepInhibitor> logind_sleep_inhibitor();

}  // namespace j8::platform
