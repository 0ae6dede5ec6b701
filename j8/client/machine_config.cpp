#include "j8/client/machine_config.hpp"

#include <optional>

#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/unicode.hpp"

namespace j8::client {

namespace {

// None when missing or unreadable; a FIFO in its place is never waited on.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  try {
    return fs::read_state_file(p, fs::Links::follow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path MachineConfig::path() { return fs::data_dir() / "config.json"; }

MachineConfig MachineConfig::load() {
  try {
    return load_from(path());
  } catch (const std::exception&) {
    return MachineConfig{};
  }
}

MachineConfig MachineConfig::load_from(const std::filesystem::path& file) {
  MachineConfig c;
  auto text = read_file(file);
  // Only an object is this file's form; the record reader would also take
  // an array.
  if (text && text::trim_white_space(*text).starts_with('{'))
    static_cast<device_records::MachineConfig&>(c) = device_records::machine_config_or_default(text);
  return c;
}

void MachineConfig::save() const { fs::write_state_file(path(), device_records::machine_config_json(*this)); }

std::optional<std::string> normalize_cursor_color(std::string_view text) {
  std::string_view s = text::trim_white_space(text);
  if (!s.empty() && s[0] == '#') {
    if (s.size() != 7) return std::nullopt;
    s.remove_prefix(1);
  } else if (s.size() != 6) {
    return std::nullopt;
  }
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'a' && c <= 'f') out += static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'F') out += c;
    else return std::nullopt;
  }
  return out;
}

}  // namespace j8::client
