// Which shell a terminal runs, with what arguments, environment and folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace j8::daemon::terminal {

inline constexpr std::size_t kMaxShellText = 512;

// The caller's choice (trimmed), else the account's login shell, else
// /bin/sh. Throws ApiError bad_request with the text the caller sees.
std::string resolve_shell(const std::optional<std::string>& choice);

std::vector<std::string> shell_args_for(std::string_view shell);

// The daemon's environment with the terminal's own variables on top.
std::map<std::string, std::string> terminal_environment();

// The daemon account's home folder, when it names a folder.
std::optional<std::filesystem::path> profile_folder();

}  // namespace j8::daemon::terminal
