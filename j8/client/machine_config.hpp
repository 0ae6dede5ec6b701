// config.json in the data directory: this machine's own settings for j8
// (auto_update, cursor_color, connect_only). Reading never fails: a file that
// does not read is moved aside to config.json.corrupt (never over an earlier
// copy) with a warning on standard error, and the defaults apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/device_records/machine.hpp"

namespace j8::client {

struct MachineConfig : device_records::MachineConfig {
  static std::filesystem::path path();  // throws where data_dir() does
  static MachineConfig load();
  static MachineConfig load_from(const std::filesystem::path& file);
  // Through the atomic state-file write; throws its failure, and refuses to
  // replace a file that does not read.
  void save() const;
};

// "#ff6a00 " -> "FF6A00"; none for anything but six hex digits (with an
// optional leading "#").
std::optional<std::string> normalize_cursor_color(std::string_view text);

inline constexpr std::string_view kDefaultCursorColor = "FF6A00";

}  // namespace j8::client
