#include "j8/client/machine_config.hpp"

#include <cstdio>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/error/error.hpp"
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

// Why the file's text is not settings, or none when it reads.
std::optional<std::string> unreadable(const std::string& text, device_records::MachineConfig& into) {
  // Only an object is this file's form; the record reader would also take
  // an array.
  if (!text::trim_white_space(text).starts_with('{')) return std::string("it is not a JSON object");
  try {
    into = device_records::read_machine_config(text);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path MachineConfig::path() { return fs::data_dir() / "config.json"; }

MachineConfig MachineConfig::load() {
  std::filesystem::path file;
  try {
    file = path();
  } catch (const std::exception&) {
    return MachineConfig{};
  }
  return load_from(file);
}

MachineConfig MachineConfig::load_from(const std::filesystem::path& file) {
  MachineConfig c;
  auto text = read_file(file);
  if (!text) return c;
  auto why = unreadable(*text, c);
  if (!why) return c;
  // The person's settings are kept where the next change cannot overwrite
  // them, and they are told where.
  c = MachineConfig{};
  auto moved = fs::set_aside(file);
  std::string line;
  if (auto* to = std::get_if<std::filesystem::path>(&moved)) {
    line = fmt::format("Warning: {} could not be read ({}); it was moved to {} and J8 uses the default settings. "
                       "Set yours again (for example `j8 cursor-color`), copying them from that file.\n",
                       file.string(), *why, to->string());
  } else {
    line = fmt::format("Warning: {} could not be read ({}) nor moved aside ({}); J8 uses the default settings and "
                       "will not change the file until it is fixed or removed.\n",
                       file.string(), *why, std::get<std::string>(moved));
  }
  std::fputs(line.c_str(), stderr);
  return c;
}

void MachineConfig::save() const {
  const auto file = path();
  // A file that does not read is never replaced: it may hold the person's
  // only copy of their settings (load moves it aside when it can).
  if (auto text = read_file(file)) {
    device_records::MachineConfig ignored;
    if (auto why = unreadable(*text, ignored)) {
      throw j8::Error(fmt::format("{} could not be read ({}); fix it or move it away, then try again", file.string(),
                                  *why));
    }
  }
  fs::write_state_file(file, device_records::machine_config_json(*this));
}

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
