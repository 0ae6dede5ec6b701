#include "platform/login_task.hpp"

#include <cstdlib>

namespace j8::platform {

std::filesystem::path login_task_unit_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "systemd" / "user" / std::string(kLoginTaskUnit);
}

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

std::vector<std::string> systemctl_user(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return args;
}

}  // namespace j8::platform
