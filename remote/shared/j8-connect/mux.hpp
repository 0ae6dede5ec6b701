// Stream multiplexing over one session's SessionPipe in the yamux framing.
// spawn_mux starts one driver task per session; MuxHandle opens streams
// (device side: framing client, odd ids), accepted streams arrive on the
// caller's inbound queue (machine side: framing server, even ids). Each
// stream reaches its user as a MuxStream: the user's end of a 64 KiB
// in-memory pipe, bridged to the multiplexed stream by its own task.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "remote/shared/j8-connect/byte_pipe.hpp"
#include "remote/shared/j8-connect/error.hpp"

namespace j8::connect {

// A stream as its user holds it: read, write, shut down writing (FIN), drop.
using MuxStream = PipeEnd;

class MuxHandle {
 public:
  MuxHandle() = default;
  // A stream, or ConnectError Closed / Mux (thrown).
  boost::asio::awaitable<MuxStream> open() const;
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend MuxHandle spawn_mux(boost::asio::any_io_executor, PipeEnd, bool,
                             std::shared_ptr<j8::async::Channel<MuxStream>>);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// All its tasks run on `ex` when it is a strand, else on a strand of their
// own. `inbound` receives accepted streams without waiting (a full queue drops
// the stream); it is closed when the driver ends.
MuxHandle spawn_mux(boost::asio::any_io_executor ex, PipeEnd pipe, bool server,
                    std::shared_ptr<j8::async::Channel<MuxStream>> inbound);

}  // namespace j8::connect
