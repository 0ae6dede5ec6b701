// The login task: on Linux a systemd user unit, j8d.service, that starts
// `j8 daemon` when the person signs in and again after a failure (exit 75
// asks for a restart after an update).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace j8::platform {

inline constexpr std::string_view kLoginTaskUnit = "j8d.service";

// $XDG_CONFIG_HOME (or ~/.config) /systemd/user/j8d.service.
std::filesystem::path login_task_unit_path();
// The unit file for `program` logging to `log`.
std::string login_task_unit_text(const std::filesystem::path& program, const std::filesystem::path& log);
// `systemctl --user <args...>` as an argument vector.
std::vector<std::string> systemctl_user(std::vector<std::string> args);
// One argument of an ExecStart line, quoted as systemd reads it.
std::string systemd_quote(std::string_view arg);

}  // namespace j8::platform
