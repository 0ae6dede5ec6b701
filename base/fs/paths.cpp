#include "base/fs/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "base/text/utf8.hpp"

namespace j8::fs {
namespace {

// Length in UTF-16 units; nullopt when the text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view s) {
  if (!text::is_valid_utf8(s)) return std::nullopt;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) units += text::decode_utf8_at(s, pos) >= 0x10000 ? 2 : 1;
  return units;
}

bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name;
  if (name != "..") {
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  }
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  if (upper == "AUX" || upper == "NUL" || upper == "PRN" || upper == "CON") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const auto units = utf16_length(name);
  if (!units || *units > 255) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32) return false;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return false;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_device_name(name);
}

}  // namespace

std::filesystem::path final_path_of_handle(int fd) {
  const std::filesystem::path link = "/proc/self/fd/" + std::to_string(fd);
  return std::filesystem::read_symlink(link);
}

std::filesystem::path final_path(const std::filesystem::path& path) {
  // O_PATH: nothing is read, so neither a FIFO nor a device can block the open.
  const Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    throw std::filesystem::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
  }
  return final_path_of_handle(fd.get());
}

std::filesystem::path resolve_working_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) throw io_error_to_api_error(fmt::format("cannot resolve {}", folder.string()), ec);
  return resolved;
}

std::string simplify_verbatim_path(std::string_view path) {
  const std::string original(path);
  constexpr std::string_view verbatim = "\\\\?\\";
  if (!path.starts_with(verbatim)) return original;
  const std::string_view plain = path.substr(verbatim.size());
  const bool disk = plain.size() >= 2 && plain[1] == ':' &&
                    ((plain[0] >= 'A' && plain[0] <= 'Z') || (plain[0] >= 'a' && plain[0] <= 'z'));
  if (!disk) return original;
  // Without a root "C:" would name the drive's current folder instead.
  std::string_view rest = plain.substr(2);
  if (!rest.starts_with('\\')) return original;
  while (!rest.empty()) {
    if (rest.front() == '\\') {
      rest.remove_prefix(1);
      continue;
    }
    const auto end = rest.find('\\');
    if (!is_plain_name(rest.substr(0, end))) return original;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const auto total = utf16_length(path);
  if (!total || *total > 260) return original;
  return std::string(plain);
}

}  // namespace j8::fs
