// The server's table of open connections: the caps on how many a client may
// hold (in all and per peer address), the deadline each one waits under, and
// the sweep that ends those past it. Ending a connection is shutdown(2) on its
// descriptor: the kernel ends the owner's pending read or write, and the
// owner alone closes the socket. Also the accept loop's record of running
// out of descriptors. Nothing here includes the HTTP library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "j8/daemon/http/server_limits.hpp"

namespace j8::daemon::http::detail {

// What a connection waits for; each wait but `none` has a deadline.
enum class Wait : std::uint8_t { none, head, body, send, linger };

class ConnectionTable;

class Connection {
 public:
  // Starts a wait of at most `limit` from now.
  void wait(Wait what, std::chrono::milliseconds limit);
  // The connection is working (its handler runs): no deadline.
  void busy() { wait(Wait::none, {}); }
  Wait waiting() const { return what_.load(); }
  // True once the table ended it (a deadline, the server's stop).
  bool ended() const { return ended_.load(); }
  // Why it was ended: the wait that ran out, or none for a stop.
  Wait ended_while() const { return ended_while_.load(); }
  const std::string& peer() const { return peer_; }

 private:
  friend class ConnectionTable;
  // Both guarded by the table's mutex and cleared on release: the socket's
  // descriptor, or what ends a stream that has none.
  int fd_ = -1;
  std::function<void()> end_stream_;
  bool open() const { return fd_ >= 0 || end_stream_ != nullptr; }
  void shut();
  std::string peer_;
  std::atomic<Wait> what_{Wait::none};
  std::atomic<std::int64_t> deadline_ms_{0};
  std::atomic<bool> ended_{false};
  std::atomic<Wait> ended_while_{Wait::none};
};

// Why a connection was not admitted.
enum class Refusal : std::uint8_t { total, per_peer };

class ConnectionTable {
 public:
  explicit ConnectionTable(const ServerLimits& limits) : limits_(limits) {}

  // Registers the connection on `fd` from `peer`, or says which cap it would
  // pass. `fd` must stay open until release().
  std::shared_ptr<Connection> admit(int fd, std::string peer, Refusal& refused);
  // A connection over a stream with no descriptor: `end` ends it, from any
  // thread, until release().
  std::shared_ptr<Connection> admit(std::function<void()> end, std::string peer, Refusal& refused);
  // Forgets the connection; after this its descriptor may be closed.
  void release(Connection& c);
  // Ends every connection whose deadline has passed.
  void sweep();
  // Ends the connections waiting for a request head (the keep-alive wait).
  void end_idle();
  void end_all();
  std::size_t size() const;

  const ServerLimits& limits() const { return limits_; }
  static std::int64_t now_ms();

 private:
  void end(Connection& c);
  std::shared_ptr<Connection> admit_locked(std::string peer, Refusal& refused);

  ServerLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_;
  std::unordered_map<std::string, std::size_t> per_peer_;
};

// The accept loop's running out of descriptors, told once per episode: an
// episode begins with a failed accept and ends once accepting has worked for
// `quiet` without another failure. Accepts that slip in between failures
// (a descriptor freed for a moment) do not end it. Used by one task.
class AcceptStarvation {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AcceptStarvation(std::chrono::milliseconds quiet) : quiet_(quiet) {}
  // An accept failed for want of descriptors at `now`: true when this
  // begins an episode. The wait before the next try grows.
  bool failed(Clock::time_point now);
  // An accept worked at `now`: true when this ends the episode.
  bool accepted(Clock::time_point now);
  bool starved() const { return starved_; }
  // How long to wait before accepting again after a failure.
  std::chrono::milliseconds backoff() const { return backoff_; }

  static constexpr std::chrono::milliseconds kBackoffFirst{50};
  static constexpr std::chrono::milliseconds kBackoffMost{1000};

 private:
  std::chrono::milliseconds quiet_;
  bool starved_ = false;
  Clock::time_point last_failure_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace j8::daemon::http::detail
