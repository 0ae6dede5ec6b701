// Noticing a client that went away while its request waits (for a person's
// approval, say) and nothing reads its connection. The watch asks the
// kernel's socket table about the connection rather than reading from it,
// so a body or a next request still in the socket stays where it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/road/ip.hpp"

namespace j8::daemon::core {

enum class ConnectionState : std::uint8_t {
  open,         // established: the client may still read the answer
  peer_closed,  // the client closed its end (FIN) or reset it
  missing,      // no such socket in the table
  unknown,      // the table could not be asked
};

// The state of this daemon's socket whose local end is `local` and whose
// remote end is `remote` (IPv4, or IPv4-mapped). Blocking; never throws.
ConnectionState connection_state(const SocketAddress& local, const SocketAddress& remote);

// For work that runs on without waiting (a walk on the blocking pool):
// each call answers whether the client is gone by now, by the rule of
// wait_client_gone. Blocking; never throws; may be called from any thread.
std::function<bool()> client_gone_probe(SocketAddress local, SocketAddress remote);

// Completes once the client of the connection is gone: the socket was seen
// open and is now closed by the peer or missing. First looks after `delay`,
// then every `every`; never completes when the connection cannot be watched
// (not in the table at first, or the table cannot be asked). Cancellable.
boost::asio::awaitable<void> wait_client_gone(SocketAddress local, SocketAddress remote,
                                              std::chrono::milliseconds delay = std::chrono::milliseconds(200),
                                              std::chrono::milliseconds every = std::chrono::milliseconds(250));

}  // namespace j8::daemon::core
