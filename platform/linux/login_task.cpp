/*
 * Builds the systemd user unit that starts the daemon at sign-in, and reads the program path back
 * out of such a unit. Quoting and reading back are a pair: what systemd_quote escapes,
 * login_task_program undoes, so they must change together. The remaining functions prefix
 * `systemctl --user` commands and explain why the user's systemd instance does not answer. Nothing
 * here writes the unit to disk.
 */
#include "platform/login_task.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/process/process.hpp"

namespace j8::platform {

std::filesystem::path login_task_unit_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A relative value is ignored, as the XDG rules ask; an empty one fails the same test.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "systemd" / "user" / std::string(kLoginTaskUnit);
}

// Quotes one ExecStart argument. Backslash and quote get a backslash, while % and $ are doubled
// because systemd would expand them as specifiers and variables: a"b%c$d becomes "a\"b%%c$$d".
std::string systemd_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string login_task_unit_text(const std::filesystem::path& program, const std::filesystem::path& log) {
  std::string exec = systemd_quote(program.string()) + " daemon --no-console --log-file " + systemd_quote(log.string());
  return "[Unit]\n"
         "Description=J8 Remote daemon (j8d): starts when you sign in, listens only on the tailnet (or only on this "
         "machine when Tailscale is not used).\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec +
         "\n"
         // Any failure, and exit 75 after an installed update, starts it again.
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::filesystem::path> login_task_program(std::string_view unit) {
  // The leading newline ties the match to the start of a line, and the final quote means an
  // unquoted command is not recognised.
  constexpr std::string_view kExec = "\nExecStart=\"";
  auto at = unit.find(kExec);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + kExec.size(); i < unit.size(); ++i) {
    char c = unit[i];
    // The quoted path has to close on its own line, so a line break first means there is no usable
    // path.
    if (c == '\n') return std::nullopt;
    // The first unescaped quote ends the program; the arguments after it are ignored.
    // ExecStart="/opt/a%%b/j8d" daemon gives /opt/a%b/j8d.
    if (c == '"') return out.empty() ? std::nullopt : std::optional<std::filesystem::path>(out);
    // Takes the character after a backslash as it is, so an escaped quote does not end the path.
    // The branch below folds %% and $$ into one character.
    if (c == '\\' && i + 1 < unit.size()) c = unit[++i];
    else if ((c == '%' || c == '$') && i + 1 < unit.size() && unit[i + 1] == c) ++i;
    out += c;
  }
  return std::nullopt;
}

std::string user_manager_failure(std::string_view systemctl_error) {
  std::string err(systemctl_error);
  while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
  // Trailing white space is already gone, so this finds the break before the last line with text:
  // "a\nb\n" yields "b".
  auto nl = err.rfind('\n');
  if (nl != std::string::npos) err = err.substr(nl + 1);
  return fmt::format("this account's systemd user instance does not answer (`systemctl --user` said: {})", err);
}

// Returns nullopt when the instance answers, otherwise a sentence to show. `show-environment`
// serves as the probe because it needs a reply from the manager but changes nothing.
std::optional<std::string> user_manager_problem() {
  process::CaptureOptions o;
  o.timeout = std::chrono::seconds(10);
  try {
    auto r = process::run_capture(systemctl_user({"show-environment"}), o);
    if (r.status.success()) return std::nullopt;
    return user_manager_failure(r.err.empty() ? r.status.describe() : r.err);
  } catch (const std::exception& e) {
    return fmt::format("this account's systemd user instance cannot be asked (`systemctl --user` did not run: {})",
                       e.what());
  }
}

std::vector<std::string> systemctl_user(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return args;
}

}  // namespace j8::platform
