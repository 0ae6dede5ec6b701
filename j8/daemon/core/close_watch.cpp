#include "j8/daemon/core/close_watch.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"

namespace j8::daemon::core {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One exact lookup (no dump): the kernel answers the one socket or ENOENT.
ConnectionState lookup(Ipv4 local_ip, std::uint16_t local_port, Ipv4 remote_ip, std::uint16_t remote_port) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return ConnectionState::unknown;
  timeval tv{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local_port);
  msg.req.id.idiag_dport = htons(remote_port);
  msg.req.id.idiag_src[0] = htonl(local_ip.value);
  msg.req.id.idiag_dst[0] = htonl(remote_ip.value);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return ConnectionState::unknown;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(s.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return ConnectionState::unknown;
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return err->error == -ENOENT ? ConnectionState::missing : ConnectionState::unknown;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // Once the connection is gone the kernel's lookup falls back to the
    // listening socket of the same local end.
    if (ntohs(m->id.idiag_dport) != remote_port || ntohl(m->id.idiag_dst[0]) != remote_ip.value) {
      return ConnectionState::missing;
    }
    switch (m->idiag_state) {
      case TCP_ESTABLISHED: return ConnectionState::open;
      case TCP_CLOSE_WAIT:
      case TCP_LAST_ACK:
      case TCP_CLOSE: return ConnectionState::peer_closed;
      default: return ConnectionState::open;  // our own close is under way; not the client's doing
    }
  }
  return ConnectionState::unknown;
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
