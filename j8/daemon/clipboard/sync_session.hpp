// The clipboard-sync session both ends run: it polls this machine's
// clipboard, sends a settled change as a clip, applies the peer's clips and
// keeps the two sides from echoing content back and forth. It knows no
// sockets: texts come from `in` and go to `out`, one WebSocket text message
// each. Whoever owns the socket closes `in` when it goes; the session
// closes both queues when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/sync.hpp"
#include "j8/daemon/clipboard/access.hpp"

namespace j8::daemon::clipboard {

inline constexpr std::size_t kSyncQueue = 64;

using TextQueue = async::Channel<std::string>;

// This machine's clipboard as the session uses it. Both block; a failure
// is thrown.
struct ClipboardAccess {
  // A non-empty text, else the image, else nothing.
  std::function<std::optional<ClipContent>()> read;
  std::function<void(ClipContent)> write;
  // Optional: a count that moves whenever the content may have changed;
  // while it stands still a poll reads nothing. Nothing: cannot tell.
  std::function<std::optional<std::uint64_t>()> changes;
};
// Through the process-wide clipboard.
ClipboardAccess system_clipboard_access();

// The message as compact JSON into the connection's outgoing queue, waiting
// for room; false when the receiving side has closed it.
boost::asio::awaitable<bool> queue_clip_sync_message(boost::json::value message, std::shared_ptr<TextQueue> out);

// What one session leaves to the next of the same peer: after a session
// has started, the last content hash it read, sent or applied stands in for
// the next one's start read, so that a copy made while the link was down is
// sent once it is back. Thread-safe: a replacing connection's session may
// start while the replaced one still runs.
class CarriedSyncState {
 public:
  // For a session that starts: the hash to start from (none inside: the
  // clipboard held nothing), or nothing for the first session, which reads.
  std::optional<std::optional<std::string>> start() {
    std::lock_guard lock(mu_);
    bool was = std::exchange(started_, true);
    if (!was) return std::nullopt;
    return last_local_;
  }
  void remember(const std::string& hash) {
    std::lock_guard lock(mu_);
    last_local_ = hash;
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  std::optional<std::string> last_local_;
};

struct ClipSyncConfig {
  std::string origin;
  std::chrono::milliseconds poll_period{300};
  std::chrono::milliseconds settle_delay{250};
  std::function<void(const std::string&)> on_event;
  bool images = true;
  bool push_at_start = false;
  bool request_at_start = false;
  // Shared with the caller's next session; none: every session starts anew.
  std::shared_ptr<CarriedSyncState> carried;
};

// Runs until `in` closes, `out` refuses a message ("connection closed") or
// the peer sends an error ("<code>: <message>"); returns that end text.
boost::asio::awaitable<std::string> run_clip_sync_session(std::shared_ptr<TextQueue> in,
                                                          std::shared_ptr<TextQueue> out, ClipboardAccess clipboard,
                                                          ClipSyncConfig config);

}  // namespace j8::daemon::clipboard
