// Records of the commands that act on a machine as a whole: kill, uninstall,
// awake, wake, doctor, update, cursor-color and service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace j8::cli {

enum class KillAction { On, Off };

struct KillArgs {
  std::optional<KillAction> action;  // absent: only show the state
  bool all = false;
  std::optional<std::string> device;
  bool off = false;
  bool operator==(const KillArgs&) const = default;
};

struct UninstallArgs {
  bool yes = false;
  bool dry_run = false;
  bool keep_data = false;
  bool files_only = false;
  bool operator==(const UninstallArgs&) const = default;
};

// Ranges named in the help texts (floor 5-50) are checked by stay-awake.
struct AwakeArgs {
  std::optional<std::string> state;
  std::optional<std::uint64_t> minutes;
  std::optional<std::uint8_t> floor;
  std::optional<std::string> device;
  bool operator==(const AwakeArgs&) const = default;
};

struct WakeArgs {
  std::string device;
  std::optional<std::string> mac;
  bool force = false;
  bool operator==(const WakeArgs&) const = default;
};

struct DoctorArgs {
  std::optional<std::string> device;
  bool json = false;
  bool operator==(const DoctorArgs&) const = default;
};

struct UpdateArgs {
  bool check = false;
  bool disable_auto = false;
  bool enable_auto = false;
  std::optional<std::string> device;
  bool operator==(const UpdateArgs&) const = default;
};

struct CursorColorArgs {
  std::optional<std::string> color;  // absent: show the current colour
  bool operator==(const CursorColorArgs&) const = default;
};

namespace service {
struct Install {
  bool legacy = false;
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Logs {
  bool follow = false;
  std::uint64_t lines = 100;
  bool operator==(const Logs&) const = default;
};
}  // namespace service

// Alternatives in help order: install, uninstall, status, logs.
using ServiceCommand =
    std::variant<service::Install, service::Uninstall, service::Status, service::Logs>;

}  // namespace j8::cli
