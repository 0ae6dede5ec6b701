#include "base/fs/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"

namespace j8::fs {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    return std::filesystem::path(xdg);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

}  // namespace

std::filesystem::path data_dir() {
  auto config = config_dir();
  if (!config) throw Error("could not determine the user data directory");
  return *config / "J8";
}

std::filesystem::path ensure_data_dir() {
  std::filesystem::path dir = data_dir();
  ensure_private_dir(dir);
  if (auto reason = check_private_path(dir))
    throw Error(fmt::format("refusing to use the J8 data directory {}: {}", dir.string(), *reason));
  return dir;
}

}  // namespace j8::fs
