#include "j8/daemon/road/close_watch.hpp"

#include <netinet/tcp.h>

#include <atomic>
#include <memory>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::daemon::core {
namespace {

// One exact lookup (no dump): the kernel answers the one socket or ENOENT.
ConnectionState lookup(Ipv4 local_ip, std::uint16_t local_port, Ipv4 remote_ip, std::uint16_t remote_port) {
  std::optional<platform::TcpSocketState> st;
  try {
    st = platform::tcp_socket_state({local_ip.value, local_port}, {remote_ip.value, remote_port});
  } catch (const std::exception&) {
    return ConnectionState::unknown;
  }
  if (!st) return ConnectionState::missing;
  // Once the connection is gone the kernel's lookup falls back to the
  // listening socket of the same local end.
  if (st->remote != platform::Ipv4Endpoint{remote_ip.value, remote_port}) return ConnectionState::missing;
  switch (st->state) {
    case TCP_ESTABLISHED: return ConnectionState::open;
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSE: return ConnectionState::peer_closed;
    default: return ConnectionState::open;  // our own close is under way; not the client's doing
  }
}

struct LookupJob {
  SocketAddress local, remote;
  ConnectionState operator()() const { return connection_state(local, remote); }
};

boost::asio::awaitable<void> forever() {
  while (true) co_await async::sleep_for(std::chrono::hours(1));
}

}  // namespace

ConnectionState connection_state(const SocketAddress& local, const SocketAddress& remote) {
  auto l = local.ip.v4_or_mapped();
  auto r = remote.ip.v4_or_mapped();
  if (!l || !r) return ConnectionState::unknown;
  return lookup(*l, local.port, *r, remote.port);
}

std::function<bool()> client_gone_probe(SocketAddress local, SocketAddress remote) {
  // A connection never seen open cannot be watched: it is never gone.
  auto seen_open = std::make_shared<std::atomic<bool>>(false);
  return [local, remote, seen_open] {
    switch (connection_state(local, remote)) {
      case ConnectionState::open: seen_open->store(true); return false;
      case ConnectionState::peer_closed: return true;
      case ConnectionState::missing: return seen_open->load();
      case ConnectionState::unknown: return false;
    }
    return false;
  };
}

boost::asio::awaitable<void> wait_client_gone(SocketAddress local, SocketAddress remote,
                                              std::chrono::milliseconds delay, std::chrono::milliseconds every) {
  co_await async::sleep_for(delay);
  LookupJob first{local, remote};
  ConnectionState s = co_await async::run_blocking(first);
  if (s == ConnectionState::peer_closed) co_return;
  // A connection the table does not show cannot be watched.
  if (s != ConnectionState::open) co_await forever();
  while (true) {
    co_await async::sleep_for(every);
    LookupJob again{local, remote};
    s = co_await async::run_blocking(again);
    if (s == ConnectionState::peer_closed || s == ConnectionState::missing) co_return;
  }
}

}  // namespace j8::daemon::core
