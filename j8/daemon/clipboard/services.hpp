// What the clipboard, clipboard-sync, captures and recording routes take
// from the daemon: the capture store, the files API's bulk guard, the kill
// switch, the caller of a request, the audit log and the sync registry.
// The daemon run fills it once; the routes share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "base/records/capture_meta.hpp"
#include "base/records/display.hpp"
#include "j8/daemon/http/names.hpp"
#include "j8/daemon/files/services.hpp"

namespace j8::daemon::audit {
class AuditLog;
}

namespace j8::daemon::clipboard {

class ClipHub;

// The caller of a request, as these routes need it.
struct ClipCaller {
  static constexpr std::string_view extension_type_name = "j8::daemon::clipboard::ClipCaller";
  std::string node;
  std::string user;
  std::string ip_text;  // the audit record's caller_ip
  std::string route;    // "connect", "direct" or empty
  state::Caller files;  // for the bulk-transfer guard
};

struct ClipboardServices {
  std::shared_ptr<records::CaptureStore> captures;
  std::shared_ptr<files::FilesServices> files;
  std::shared_ptr<ClipHub> hub;
  std::shared_ptr<audit::AuditLog> audit;
  // This machine's name: the origin of the daemon's sync sessions.
  std::string origin;
  std::function<std::optional<ClipCaller>(const http::Request&)> caller_of;
  std::function<bool()> kill_switch_engaged = [] { return false; };
  // Completes once the kill switch has been engaged (again) since `seen`
  // engages; `changes` gives the count now.
  std::function<std::uint64_t()> kill_changes = [] { return std::uint64_t(0); };
  std::function<boost::asio::awaitable<std::uint64_t>(std::uint64_t seen)> kill_changed;
  // Remembers that this node's sync session ended, so it may come back for
  // a while without being asked again.
  std::function<void(const std::string& node)> remember_sync_pair;
  // This machine's displays (at most 20 s, empty on failure); unset, no
  // display id is found and only the whole desktop can be recorded.
  std::function<boost::asio::awaitable<std::vector<records::DisplayInfo>>()> list_displays;
  // The PATH the recorder is looked up in.
  std::string path_env;
  // Set while a recording runs; one at a time.
  std::atomic<bool> recording_busy{false};
};

}  // namespace j8::daemon::clipboard
