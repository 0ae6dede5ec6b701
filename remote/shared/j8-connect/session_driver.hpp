// The session driver: one actor task per established session that owns its
// RecordSession, sends on the current route through a RouteSender, moves
// bytes between records and the multiplexer's SessionPipe, acknowledges,
// retransmits, keeps the route alive and moves the session to new routes by
// resumption. Owners talk to it through a SessionHandle (commands, never
// waiting, at most kDriverCommandQueue queued) and hear from it on their
// unbounded event queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/sync.hpp"
#include "remote/shared/j8-connect/byte_pipe.hpp"
#include "remote/shared/j8-connect/record_layer.hpp"

namespace j8::connect {

// Queues one channel message for a route's transport without waiting; false
// when it could not be queued (the message is then dropped). The message is
// only viewed: the sender copies it into its frame, or shares a kept record
// with its keeper.
using RouteSender = std::shared_ptr<const std::function<bool(const RouteMessage&)>>;

struct SessionCounters {
  std::atomic<std::uint64_t> resumes{0};
  std::atomic<std::uint64_t> retransmitted_records{0};
  std::atomic<std::uint64_t> retransmission_timeouts{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
};

enum class SessionEnd : std::uint8_t { PeerClosed = 0, Reset = 1, Protocol = 2, Local = 3 };
const char* session_end_name(SessionEnd e);

struct SessionEvent {
  enum class Tag : std::uint8_t {
    EndedPeerClosed = 0,
    EndedReset = 1,
    EndedProtocol = 2,
    EndedLocal = 3,
    RouteUp = 4,
    RouteRetired = 5,
    RouteSilent = 6,
  };
  SessionId session_id{};
  Tag tag = Tag::RouteUp;
  std::uint64_t value = 0;
  bool is_ended() const { return static_cast<std::uint8_t>(tag) <= 3; }
};

// A place in a bounded hand-over queue, taken by the reader of a transport
// for one frame and given back once the frame's message has been handled:
// a handler slower than the transport holds the reader back instead of
// letting messages pile up. Given back when dropped.
class HandOverTicket {
 public:
  HandOverTicket() = default;
  explicit HandOverTicket(std::shared_ptr<j8::async::Channel<bool>> slots) : slots_(std::move(slots)) {}
  HandOverTicket(HandOverTicket&& o) noexcept : slots_(std::move(o.slots_)) {}
  HandOverTicket& operator=(HandOverTicket&& o) noexcept {
    if (this != &o) {
      give_back();
      slots_ = std::move(o.slots_);
    }
    return *this;
  }
  ~HandOverTicket() { give_back(); }
  void give_back() {
    if (slots_) (void)slots_->try_receive();
    slots_.reset();
  }

 private:
  std::shared_ptr<j8::async::Channel<bool>> slots_;
};

struct AttachCmd {
  RouteSender sender;
  std::uint64_t route = 0;
};
struct DeliverCmd {
  Bytes message;
  RouteSender sender;
  std::uint64_t route = 0;
  // The message starts this far into `message`, so that a received frame
  // moves in whole instead of its payload being copied out.
  std::size_t offset = 0;
  // Given back once the driver has handled the message.
  HandOverTicket ticket;
};
struct DetachCmd {
  std::uint64_t route = 0;
};
struct ResendCmd {};
struct ShutdownCmd {
  std::uint64_t code = 0;
};
using SessionCommand = std::variant<AttachCmd, DeliverCmd, DetachCmd, ResendCmd, ShutdownCmd>;

class SessionHandle {
 public:
  SessionHandle() = default;
  // False once the driver has ended, or when kDriverCommandQueue commands
  // wait (the command is then dropped).
  bool send(SessionCommand cmd) const;
  const SessionId& session_id() const { return id_; }
  explicit operator bool() const { return tx_ != nullptr; }

  struct Tx;

  // Names the driver without keeping it from ending when the last handle
  // goes.
  class Weak {
   public:
    // A handle while one of its copies lives, else an empty one.
    SessionHandle lock() const;

   private:
    friend class SessionHandle;
    std::weak_ptr<Tx> tx_;
    SessionId id_{};
  };
  Weak weak() const;

 private:
  friend SessionHandle spawn_session_driver(boost::asio::any_io_executor, RecordSession, PipeEnd,
                                            RouteSender, std::uint64_t,
                                            std::shared_ptr<j8::async::Channel<SessionEvent>>,
                                            std::shared_ptr<SessionCounters>);
  std::shared_ptr<Tx> tx_;
  SessionId id_{};
};

using EventQueue = std::shared_ptr<j8::async::Channel<SessionEvent>>;

// Runs on `ex` when it is a strand (pass the multiplexer's, see own_strand),
// else on a strand of its own.
SessionHandle spawn_session_driver(boost::asio::any_io_executor ex, RecordSession session,
                                   PipeEnd pipe, RouteSender route, std::uint64_t route_id,
                                   EventQueue events, std::shared_ptr<SessionCounters> counters);

// A RouteSender over a callable.
inline RouteSender make_route_sender(std::function<bool(const RouteMessage&)> f) {
  return std::make_shared<const std::function<bool(const RouteMessage&)>>(std::move(f));
}

}  // namespace j8::connect
