// Texts the shell builds: the tray's lines and tooltip, and the one-line
// installer for another computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace j8::app::shell {

struct TrayTexts {
  std::string computers;
  std::string approvals;
  bool approvals_enabled = false;
  std::string streaming;
  bool stop_enabled = false;
  std::string tooltip;
};
TrayTexts tray_texts(std::uint32_t online, std::uint32_t total, std::uint32_t approvals,
                     const std::optional<std::string>& streaming);

// The release the add-computer line installs, and where it is fetched.
std::string_view release_pins();
std::string_view download_base();

// The line to paste on the computer to add ("windows" or "linux"); nothing
// for another system or a pin document without its installer. Throws
// CommandError: "bad_request: that is not a join code", "pins: ...".
std::optional<std::string> add_computer_line(std::string_view os, const std::optional<std::string>& join_code,
                                             std::string_view pins, std::string_view base);

// The last word of `j8 --version`'s output when it reads as a version.
std::optional<std::string> parse_cli_version(std::string_view text);
// The first non-blank line of a failed run's output, at most 300
// characters; "it failed" when there is none.
std::string summary_line(std::string_view text);

}  // namespace j8::app::shell
