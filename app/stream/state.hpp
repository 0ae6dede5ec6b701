// What the streaming commands and their background tasks share: the streams,
// helpers and pairings tables (each behind its own mutex, held for one map
// operation and never two at once), the connect-id memory and the
// one-shot signals. Tasks hold the State by shared_ptr, so it outlives them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/core/command.hpp"
#include "app/stream/streaming.hpp"
#include "base/async/sync.hpp"

namespace j8::app::stream {

// A one-shot signal that carries no value. The receiver takes a dropped
// sender as fired; fire() reports whether a receiver still listened.
class OneShotReceiver;
struct OneShotShared;
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept;
  ~OneShotSender();
  bool fire();
  explicit operator bool() const { return shared_ != nullptr; }
  // Whether `r` is this signal's receiving half.
  bool pairs_with(const OneShotReceiver& r) const;

 private:
  friend std::pair<OneShotSender, OneShotReceiver> one_shot();
  std::shared_ptr<OneShotShared> shared_;
};
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver();
  // Completes when the sender fires or is dropped.
  boost::asio::awaitable<void> wait() const;
  bool fired() const;

 private:
  friend std::pair<OneShotSender, OneShotReceiver> one_shot();
  friend class OneShotSender;
  std::shared_ptr<OneShotShared> shared_;
};
std::pair<OneShotSender, OneShotReceiver> one_shot();

// The outcome of an awaitable as a value. Asio's `a || b` waits for the
// first success, so a side that fails must not throw or the race waits on.
template <class T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <class T>
boost::asio::awaitable<Settled<T>> settled(boost::asio::awaitable<T> a) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(a));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

using ControlQueue = async::Channel<std::string>;

struct StreamEntry {
  std::optional<OneShotSender> stop;
  std::string device;
  std::shared_ptr<ControlQueue> control;
  std::uint32_t pid = 0;
};

struct HelperEntry {
  std::string kind;
  std::string device;
  OneShotSender stop;
  std::uint32_t pid = 0;
};

struct State {
  AppContext* app = nullptr;
  StreamingOptions options;

  std::mutex streams_mutex;
  std::map<std::uint32_t, StreamEntry> streams;

  std::mutex helpers_mutex;
  std::map<std::uint64_t, HelperEntry> helpers;
  std::mutex helper_ids_mutex;
  std::uint64_t last_helper_id = 0;
  std::mutex connect_ids_mutex;
  std::map<std::string, std::string> connect_ids;

  std::mutex pairings_mutex;
  std::map<std::string, OneShotSender> pairings;

  std::atomic<bool> setup_running{false};
  std::atomic<bool> shut_down{false};
  // Once detached (at shutdown), tasks still ending emit nothing: the page
  // may be gone. Held while an event is handed over.
  std::mutex page_mutex;
  bool detached = false;

  // An app event; a failure to emit is ignored.
  void emit(std::string_view event, boost::json::value payload);
  void detach_page();
  // Starts a background task on the app's runtime.
  void spawn(boost::asio::awaitable<void> task);
  std::optional<std::filesystem::path> j8_program() const;
};

// Queues `text` on the entry of `pid`: "not_found: ..." when it cannot.
void send_control_line(State& s, std::uint32_t pid, std::string text);
// The first session of `device` gets `text`; false when none or closed.
bool send_to_device(State& s, const std::string& device, std::string text);
// Takes the stop out of the entry and fires it; whether it reached the
// session's watcher.
bool signal_stream_stop(State& s, std::uint32_t pid);

}  // namespace j8::app::stream
