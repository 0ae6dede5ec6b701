// What several files of the screen library share: the computer tool's log
// channel and two small text forms.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace j8::daemon::screen {

inline constexpr std::string_view kComputerLog = "j8::daemon::computer";

// Without the white space (std::isspace) at both ends.
inline std::string_view trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An optional number as the audit descriptions write it: "Some(3)" or "None".
inline std::string option_text(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace j8::daemon::screen
