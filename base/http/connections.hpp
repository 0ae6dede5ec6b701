// The server's table of open connections: the caps on how many a client may
// hold (in all and per peer address), the deadline each one waits under,
// the sweep that ends those past it, and the replacement of connections that
// hold a slot without using it when a cap is reached. Ending a connection is
// shutdown(2) on its descriptor: the kernel ends the owner's pending read or
// write, and the owner alone closes the socket. Also the accept loop's
// record of running out of descriptors. Nothing here includes the HTTP
// library.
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

#include "base/http/server_limits.hpp"

namespace j8::http::detail {

// What a connection waits for; each wait but `none` has a deadline.
enum class Wait : std::uint8_t { none, head, body, send, linger };

// Why the table ended a connection.
enum class Ending : std::uint8_t {
  none,
  stop,      // the server stops
  timeout,   // the wait's limit ran out
  too_slow,  // the body came slower than the minimum rate after the grace
  replaced,  // a new connection took its slot (see ServerLimits)
};

class ConnectionTable;

// Why a connection was not admitted.
enum class Refusal : std::uint8_t { total, per_peer };

// Written by the connection's owner alone; read by the table from any thread.
class Connection {
 public:
  // Starts a wait of at most `limit` from now.
  void wait(Wait what, std::chrono::milliseconds limit);
  // The connection is working (its handler runs): no deadline.
  void busy() { wait(Wait::none, {}); }
  Wait waiting() const { return what_.load(); }

  // A new request's body: its rate is counted from nothing.
  void start_body();
  // Starts a wait for more of the body, under the pause limit and the
  // minimum rate of `l`: the deadline is whichever of them comes first if
  // nothing more arrives.
  void wait_body(const ServerLimits& l);
  // `n` bytes of the body came; ends a body wait (busy).
  void body_came(std::size_t n);
  std::uint64_t body_bytes() const { return body_bytes_.load(); }
  // Time spent waiting for the body's bytes, up to now.
  std::chrono::milliseconds body_waited() const;

  // True once the table ended it.
  bool ended() const { return ended_.load(); }
  // Why it was ended, and the wait it was in then.
  Ending ending() const { return ending_.load(); }
  Wait ended_while() const { return ended_while_.load(); }
  const std::string& peer() const { return peer_; }
  // Admitted beyond a cap, on its share's reserve (ServerLimits::
  // reserved_per_share), and which cap that was.
  bool reserved() const { return reserved_; }
  Refusal reserved_for() const { return reserved_for_; }

 private:
  friend class ConnectionTable;
  // Both guarded by the table's mutex and cleared on release: the socket's
  // descriptor, or what ends a stream that has none.
  int fd_ = -1;
  std::function<void()> end_stream_;
  bool open() const { return fd_ >= 0 || end_stream_ != nullptr; }
  void shut();
  // How long the current wait has lasted at `now_ms`, in ms.
  std::int64_t waited_at(std::int64_t now_ms) const;
  // True when the body has come slower than `l` allows over at least
  // `observed` ms of waiting for it.
  bool body_below_rate(const ServerLimits& l, std::int64_t now_ms, std::int64_t observed) const;

  std::string peer_;
  bool reserved_ = false;  // set at admission
  Refusal reserved_for_ = Refusal::total;
  std::atomic<Wait> what_{Wait::none};
  std::atomic<std::int64_t> since_ms_{0};
  std::atomic<std::int64_t> deadline_ms_{0};
  // The body wait's deadline is the rate's, not the pause's.
  std::atomic<bool> rate_deadline_{false};
  std::atomic<std::uint64_t> body_bytes_{0};
  std::atomic<std::int64_t> body_started_ms_{0};
  std::atomic<std::int64_t> body_waited_ms_{0};  // finished waits only
  std::atomic<bool> ended_{false};
  std::atomic<Ending> ending_{Ending::none};
  std::atomic<Wait> ended_while_{Wait::none};
};

class ConnectionTable {
 public:
  explicit ConnectionTable(const ServerLimits& limits) : limits_(limits) {}

  // Registers the connection on `fd` in the share `peer`, or says which cap
  // it would pass. At a cap it ends a connection that holds its slot without
  // using it (ServerLimits::idle_before_replaced, body_total_at_cap) and
  // takes its place; with none, it is admitted on the share's reserve while
  // that has room (Connection::reserved). `share_cap` other than 0 replaces
  // ServerLimits::max_per_peer for this share, which then has no reserve.
  // `fd` must stay open until release().
  std::shared_ptr<Connection> admit(int fd, std::string peer, Refusal& refused, std::size_t share_cap = 0);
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
  // Connections in the table, counting those ended and not yet released.
  std::size_t size() const;

  const ServerLimits& limits() const { return limits_; }
  static std::int64_t now_ms();

 private:
  struct PeerCount {
    std::size_t open = 0;
    std::size_t ended = 0;
    std::size_t reserved = 0;  // of `open`
  };
  void end(Connection& c, Ending why);
  std::shared_ptr<Connection> admit_locked(std::string peer, Refusal& refused, std::size_t share_cap);
  // The connection to end for a newcomer (from `peer` only, when given):
  // the one that has held its slot unused the longest.
  Connection* replaceable(const std::string* peer, std::int64_t now) const;

  ServerLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_;
  std::unordered_map<std::string, PeerCount> per_peer_;
  std::size_t ended_ = 0;     // in conns_, ended and not yet released
  std::size_t reserved_ = 0;  // in conns_, admitted on a reserve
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

}  // namespace j8::http::detail
