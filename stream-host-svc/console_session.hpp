// The console session: seat0's active session as logind tells it over the
// system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket), and a
// watch that wakes the supervision loop when it changes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace j8::streamhost {

struct ConsoleSession {
  std::string id;           // logind's session id
  uid_t uid = 0;            // the user logged in there
  std::string user;         // that user's name
  std::string type;         // "x11", "wayland", "tty", ...
  std::string display;      // X display, empty when none
  std::string runtime_dir;  // the user's XDG_RUNTIME_DIR, empty when unknown
};

// Seat0's active session when a person is logged in at it (class "user");
// nothing when logind does not answer, no session is active, or the active
// one is a greeter's or a lock screen's.
std::optional<ConsoleSession> active_console_session();

// Signals an eventfd (readable until read) whenever seat0's active session
// may have changed. Runs its own thread for the life of the process; when
// the bus cannot be reached it tries again every few seconds.
class ConsoleWatch {
 public:
  ConsoleWatch();
  ~ConsoleWatch();
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;
  int fd() const { return fd_; }
  // Takes the pending signal, if any.
  void clear();

 private:
  int fd_ = -1;
};

}  // namespace j8::streamhost
