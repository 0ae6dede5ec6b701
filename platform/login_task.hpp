// The login task: on Linux a systemd user unit, j8d.service, that starts
// `j8 daemon` when the person signs in and again after a failure (exit 75
// asks for a restart after an update).
#pragma once

#include <filesystem>
#include <optional>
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
// The program of the unit's ExecStart line as login_task_unit_text writes
// it (a quoted first word); nothing for a unit of another form.
std::optional<std::filesystem::path> login_task_program(std::string_view unit_text);

// Why this account's systemd user instance cannot take the unit (none when it
// answers): "Failed to connect to bus: ..." in a container, a root shell or
// an SSH session without lingering. Blocking (runs systemctl, 10 s at most).
std::optional<std::string> user_manager_problem();
// The same sentence from the standard error of a failed `systemctl --user`.
std::string user_manager_failure(std::string_view systemctl_error);
// What a person does without one, as one sentence.
inline constexpr std::string_view kNoUserManagerAdvice =
    "start the daemon yourself with `j8 daemon`, or give this account a user instance that starts at boot with "
    "`loginctl enable-linger` and run `j8 install` again";

}  // namespace j8::platform
