// A D-Bus session of the test's own with an unlocked gnome-keyring (the
// Secret Service), alive as long as this object; entries are read beside
// the program under test with secret-tool.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/process/process.hpp"

namespace j8::e2e {

class Keyring {
 public:
  explicit Keyring(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    j8::process::SpawnOptions o;
    o.argv = {"dbus-run-session", "--", "sh", "-c",
              "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
              "echo \"$DBUS_SESSION_BUS_ADDRESS\" && exec sleep 600"};
    o.env_changes = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}};
    o.out = j8::process::Stdio::Pipe;
    child_ = j8::process::spawn(o);
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') address += c;
  }
  ~Keyring() {
    child_.kill_group(SIGTERM);
    child_.wait();
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The secret stored for (service, user), as secret-tool reads it; "" when none.
  std::string lookup(const std::string& service, const std::string& user) const {
    return j8::process::run_capture({"secret-tool", "lookup", "service", service, "user", user},
                                    {.env_changes = {{"DBUS_SESSION_BUS_ADDRESS", address}}})
        .out;
  }
  std::string address;  // DBUS_SESSION_BUS_ADDRESS of the session

 private:
  j8::process::Child child_;
};

}  // namespace j8::e2e
