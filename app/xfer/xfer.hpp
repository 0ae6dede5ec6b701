// The Files tab's transfers: single files between this computer and a
// daemon, driven through j8/copy's engine, with the app's own settings,
// failure words, retry policy, progress events on the page's channel and the
// table of running transfers that `transfer_cancel` reaches.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/core/command.hpp"
#include "j8/copy/progress.hpp"

namespace j8::client {
struct DaemonClient;
}

namespace j8::app::xfer {

// Read afresh at the start of every transfer.
struct TransferSettings {
  std::chrono::seconds approval_wait{150};
  copy::CopySettings tuning;  // J8_STREAMS, J8_CHUNK_MB, J8_COMPRESS; no sink
  std::uint64_t retry_base_ms = 300;
};
TransferSettings transfer_settings();

enum class ErrorKind : std::uint8_t { cancelled, answered, connection, checksum_mismatch, changed, local_io, other };

// The failure of one step of a transfer. `code` is the daemon's code
// (answered), "timeout"/"unreachable" (connection) or the engine's code
// (other); `body` is the daemon's answer as JSON (null when not JSON).
struct TransferError {
  ErrorKind kind = ErrorKind::other;
  std::string code;
  std::string message;
  boost::json::value body;
  unsigned status = 0;

  static TransferError other(std::string code, std::string message);
  static TransferError local_io(std::string message);
  static TransferError answered(std::string code, std::string message, boost::json::value body, unsigned status);
  static TransferError connection(std::string kind, std::string message);
  // What the page is shown: none for cancelled.
  std::optional<std::pair<std::string, std::string>> code_and_message() const;
};

// A failure decided before or outside the engine.
class TransferFailed : public j8::Error {
 public:
  explicit TransferFailed(TransferError e);
  const TransferError& error() const { return error_; }

 private:
  TransferError error_;
};

enum class Direction : std::uint8_t { download, upload };
// The engine's failure (or a cancellation) in the app's vocabulary.
TransferError transfer_error_of(std::exception_ptr e, Direction direction);
// The daemon's answer outside 2xx, read as the app reads it.
TransferError answered_error(unsigned status, std::string_view body);

bool is_relay_only(const TransferError& e);
bool is_integrity_failure(const TransferError& e);
bool is_upload_session_missing(const TransferError& e);
bool is_retryable(const TransferError& e);

inline constexpr std::string_view kRelayOnlyText =
    "Only a cloud relay path exists to that machine, and files never go through our servers. Bring up a direct "
    "path or a peer relay and try again.";
inline constexpr unsigned kTransferAttempts = 4;

// The transfer retry policy, as a state that the loop asks after each failed
// attempt.
struct RetryState {
  unsigned attempt = 0;  // attempts made
  bool relay_only_seen = false;
  bool session_missing_seen = false;
  bool fresh_start = false;
  std::optional<TransferError> last;
};
enum class Verdict : std::uint8_t { again, probe_then_again, fail, cancelled };
struct Decision {
  Verdict verdict = Verdict::fail;
  TransferError error;  // for fail
};
Decision after_failure(RetryState& state, const TransferError& e, bool token_cancelled);
// The pause before attempt n (2, 3, 4): base × 3 × 2^(n−2).
std::chrono::milliseconds wait_before_attempt(unsigned n, std::uint64_t base_ms);

// The events of a transfer, in their JSON form.
boost::json::object progress_event(std::uint64_t done, std::uint64_t total, double bps, std::uint64_t resumed_from);
boost::json::object hashing_event();
boost::json::object done_event(std::uint64_t size, std::string blake3, std::uint64_t resumed_from);
boost::json::object error_event(std::string code, std::string message);
boost::json::object cancelled_event();

// The rate of the last three seconds or so, from samples taken every tick.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // Adds the sample and gives the rate in bytes per second.
  double add(Clock::time_point now, std::uint64_t done);

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// Set once; every holder sees it, and what was registered to run on it runs.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;
  // Runs `f` on cancellation (at once when already cancelled); the id
  // forgets it again.
  std::uint64_t on_cancel(std::function<void()> f) const;
  void forget(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A saved capture's file extension from its content type (parameters and
// blanks around it dropped; "bin" for any other type).
std::string extension_for_mime(std::string_view content_type);
// ASCII letters, digits and "-" kept, every other character one "_".
std::string sanitize_name_part(std::string_view text);

// What to fetch and where, resolved from a command's `ip`.
using ClientOf = std::function<boost::asio::awaitable<client::DaemonClient>(std::string target)>;

class Transfers {
 public:
  explicit Transfers(AppContext& app);
  ~Transfers();
  void register_commands(CommandTable& table);
  // Cancels every running transfer; idempotent.
  void shutdown();

  // A new token for `id`, replacing (not cancelling) an earlier one.
  CancelToken register_transfer(const std::string& id);
  void unregister_transfer(const std::string& id);
  // Cancels the transfer of `id` when there is one.
  void cancel(const std::string& id);

  // Tests may aim the commands at a daemon of their own, and answer the
  // check of this computer's daemon that "connect:" targets need first.
  void set_client_of(ClientOf f) { client_of_ = std::move(f); }
  void set_reachable(std::function<boost::asio::awaitable<void>()> f) { reachable_ = std::move(f); }

  boost::asio::awaitable<boost::json::value> files_download(const Call& call);
  boost::asio::awaitable<boost::json::value> files_upload(const Call& call);
  boost::asio::awaitable<boost::json::value> capture_download(const Call& call);

 private:
  boost::asio::awaitable<void> check_reachable(const std::string& target);

  AppContext& app_;
  ClientOf client_of_;
  std::function<boost::asio::awaitable<void>()> reachable_;
  std::mutex mu_;
  std::unordered_map<std::string, CancelToken> transfers_;
};

}  // namespace j8::app::xfer
