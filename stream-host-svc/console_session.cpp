/*
 * Asks logind over the system bus which session is active on seat0, and lets another thread learn
 * when that may have changed. A query opens its own short-lived connection, follows the seat's
 * property to the session object and from there to the user object. The watch keeps a separate
 * connection on a detached thread, which passes no session data: it only raises an eventfd, and
 * whoever polls that descriptor queries again.
 */
#include "stream-host-svc/console_session.hpp"

#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <type_traits>
#include <thread>

namespace j8::streamhost {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSeat0 = "/org/freedesktop/login1/seat/seat0";

// A failed open leaves the pointer null, which callers test before use; the closing call accepts
// null as well.
struct Bus {
  sd_bus* bus = nullptr;
  Bus() {
    if (sd_bus_open_system(&bus) < 0) bus = nullptr;
  }
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Reply {
  sd_bus_message* m = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Reply() {
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
  }
};

std::optional<std::string> string_property(sd_bus* bus, const char* path, const char* interface, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kLogin, path, interface, name, &error, &value);
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  // sd-bus hands over an allocated string, so it is copied and then freed here.
  std::string out(value ? value : "");
  free(value);
  return out;
}

// A property of the form (s o) or (u o): the first member, and the path,
// copied out before the reply that holds them goes.
template <typename First>
std::optional<std::pair<std::conditional_t<std::is_same_v<First, const char*>, std::string, First>, std::string>> pair_property(
    sd_bus* bus, const char* path, const char* interface, const char* name, const char* signature) {
  Reply reply;
  if (sd_bus_get_property(bus, kLogin, path, interface, name, &reply.error, &reply.m, signature) < 0) return std::nullopt;
  First first{};
  // Points into the reply message, as does a string `first`, so neither may outlive `reply`.
  const char* object = nullptr;
  if (sd_bus_message_read(reply.m, signature, &first, &object) < 0) return std::nullopt;
  if constexpr (std::is_same_v<First, const char*>) return std::pair{std::string(first ? first : ""), std::string(object ? object : "")};
  else return std::pair{first, std::string(object ? object : "")};
}

}  // namespace

std::optional<ConsoleSession> active_console_session() {
  Bus b;
  if (!b.bus) return std::nullopt;
  auto active = pair_property<const char*>(b.bus, kSeat0, "org.freedesktop.login1.Seat", "ActiveSession", "(so)");
  // logind gives the path "/" when the seat has no active session.
  if (!active || active->second.empty() || active->second == "/") return std::nullopt;
  const std::string id = active->first;
  const char* path = active->second.c_str();
  const char* session = "org.freedesktop.login1.Session";
  // A greeter or a lock screen has no person's desktop to show.
  if (string_property(b.bus, path, session, "Class").value_or("") != "user") return std::nullopt;
  auto user = pair_property<uint32_t>(b.bus, path, session, "User", "(uo)");
  if (!user || id.empty()) return std::nullopt;
  ConsoleSession s;
  s.id = id;
  s.uid = user->first;
  s.user = string_property(b.bus, path, session, "Name").value_or("");
  s.type = string_property(b.bus, path, session, "Type").value_or("");
  s.display = string_property(b.bus, path, session, "Display").value_or("");
  // The runtime directory belongs to the user object, not the session, hence the second path. Like
  // the other optional fields it stays empty when the read fails, and the session is still
  // returned.
  if (!user->second.empty())
    s.runtime_dir = string_property(b.bus, user->second.c_str(), "org.freedesktop.login1.User", "RuntimePath").value_or("");
  return s;
}

namespace {

int on_change(sd_bus_message*, void* userdata, sd_bus_error*) {
  int fd = *static_cast<int*>(userdata);
  uint64_t one = 1;
  // The write can fail when the counter is full, but then the descriptor is already readable and
  // the wake-up is not lost.
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
  return 0;
}

[[noreturn]] void watch_for_ever(int fd) {
  int wake_fd = fd;  // lives as long as this never-ending frame
  for (bool first = true;; first = false) {
    {
      Bus b;
      if (b.bus && sd_bus_match_signal(b.bus, nullptr, kLogin, kSeat0, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       on_change, &wake_fd) >= 0) {
        // A session may have begun while we were away from the bus.
        if (!first) on_change(nullptr, &wake_fd, nullptr);
        for (;;) {
          int r = sd_bus_process(b.bus, nullptr);
          if (r < 0) break;
          // A positive result means something was handled and more may be queued, so the queue is
          // drained before waiting.
          if (r > 0) continue;
          if (sd_bus_wait(b.bus, UINT64_MAX) < 0) break;
        }
      }
    }
    // Reached after a failed open, a failed match or a lost connection; the inner scope has
    // already closed the old bus.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace

ConsoleWatch::ConsoleWatch() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int fd = fd_;
  std::thread([fd] { watch_for_ever(fd); }).detach();
}

ConsoleWatch::~ConsoleWatch() = default;  // the thread and its descriptor last as long as the process

// One read resets the counter, so three changes since the last call are taken together. Clear
// before querying the session: a change that comes in between then signals again. Non-blocking, so
// it returns at once when nothing is pending.
void ConsoleWatch::clear() {
  uint64_t n;
  ssize_t ignored = ::read(fd_, &n, sizeof n);
  (void)ignored;
}

}  // namespace j8::streamhost
