/*
 * Small helpers for the account store that turn a failed step into a usable result: the path
 * unchanged, a note with the reason, or false.
 */
#include "j8/daemon/agents/account_files.hpp"

#include <variant>

#include "base/fs/state_file.hpp"

namespace j8::daemon::agents {

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  // With an error code, a path that does not exist yields `p` instead of an exception.
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

std::string set_aside_note(const std::filesystem::path& file) {
  auto moved = fs::set_aside(file);
  if (auto* to = std::get_if<std::filesystem::path>(&moved)) return "; the file was moved to " + to->string();
  return "; the file could not be moved aside (" + std::get<std::string>(moved) + ")";
}

bool is_home_folder_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Without "." and "/" an id such as "../x" cannot lead out of the accounts folder.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace j8::daemon::agents
