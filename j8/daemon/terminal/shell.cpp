#include "j8/daemon/terminal/shell.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/error/error.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/http/labels.hpp"

extern char** environ;

namespace j8::daemon::terminal {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string default_shell() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/') {
    if (is_regular_file(pw->pw_shell)) return pw->pw_shell;
  }
  return "/bin/sh";
}

std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + std::string(name);
    if (is_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string resolve_shell(const std::optional<std::string>& choice) {
  const std::string_view text = choice ? text::trim_white_space(*choice) : std::string_view();
  if (text.empty()) return default_shell();
  if (text.size() > kMaxShellText || text.find('\0') != std::string_view::npos) {
    throw ApiError::bad_request("invalid shell");
  }
  const std::string shell(text);
  if (shell.front() == '/') {
    if (is_regular_file(shell)) return shell;
    throw ApiError::bad_request("shell " + text::debug_quoted(shell) + " is not an executable file");
  }
  if (shell.find_first_of("/\\") != std::string::npos) {
    throw ApiError::bad_request("shell must be an absolute path or a bare program name");
  }
  if (auto found = on_path(shell)) return *found;
  throw ApiError::bad_request("shell " + text::debug_quoted(shell) + " was not found on PATH");
}

std::vector<std::string> shell_args_for(std::string_view shell) { return http::shell_login_args(shell); }

std::map<std::string, std::string> terminal_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  const bool has_locale = env.contains("LANG") || env.contains("LC_ALL");
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  if (!has_locale) env["LANG"] = "C.UTF-8";
  return env;
}

std::optional<std::filesystem::path> profile_folder() {
  std::string home;
  if (const char* h = std::getenv("HOME")) home = h;
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  struct stat st {};
  if (home.empty() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace j8::daemon::terminal
