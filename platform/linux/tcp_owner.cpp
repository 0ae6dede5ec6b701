#include "platform/tcp_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace j8::platform {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool matches(const inet_diag_sockid& id, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  return ntohs(id.idiag_sport) == local.port && ntohs(id.idiag_dport) == remote.port &&
         ntohl(id.idiag_src[0]) == local.addr && ntohl(id.idiag_dst[0]) == remote.addr;
}

// A netlink socket that has asked the kernel's socket table about the TCP
// socket `local` -> `remote`: with `dump`, every socket the request's filter
// lets through; without, the one socket. Throws std::system_error.
Fd ask_sock_diag(const Ipv4Endpoint& local, const Ipv4Endpoint& remote, bool dump) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
  timeval tv{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  msg.req.id.idiag_src[0] = htonl(local.addr);
  msg.req.id.idiag_dst[0] = htonl(remote.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    throw std::system_error(errno, std::generic_category(), "netlink request");
  }
  return s;
}

// Nothing: not found. Throws std::system_error when netlink cannot be used.
std::optional<SocketOwner> sock_diag_lookup(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  Fd s = ask_sock_diag(local, remote, true);
  alignas(nlmsghdr) char buf[32768];
  std::optional<SocketOwner> found;
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "netlink answer");
    }
    if (n == 0) return found;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        throw std::system_error(-err->error, std::generic_category(), "netlink answer");
      }
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (!found && matches(m->id, local, remote)) found = SocketOwner{m->idiag_uid, m->idiag_inode};
    }
  }
}

std::uint32_t parse_hex(std::string_view s) { return static_cast<std::uint32_t>(std::stoul(std::string(s), nullptr, 16)); }

}  // namespace

std::optional<TcpSocketState> tcp_socket_state(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  Fd s = ask_sock_diag(local, remote, false);
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(s.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "netlink answer");
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == -ENOENT) return std::nullopt;
      throw std::system_error(-err->error, std::generic_category(), "netlink answer");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    TcpSocketState st;
    st.remote = Ipv4Endpoint{ntohl(m->id.idiag_dst[0]), ntohs(m->id.idiag_dport)};
    st.state = m->idiag_state;
    st.owner = SocketOwner{m->idiag_uid, m->idiag_inode};
    return st;
  }
  throw std::system_error(EPROTO, std::generic_category(), "netlink answer");
}

std::string to_string(const Ipv4Endpoint& e) {
  return fmt::format("{}.{}.{}.{}:{}", e.addr >> 24, (e.addr >> 16) & 0xff, (e.addr >> 8) & 0xff, e.addr & 0xff,
                     e.port);
}

std::optional<SocketOwner> find_in_proc_net_tcp(std::string_view table, const Ipv4Endpoint& local,
                                                const Ipv4Endpoint& remote) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    auto endpoint = [](const std::string& t) -> std::optional<Ipv4Endpoint> {
      auto colon = t.find(':');
      if (colon != 8 || t.size() != 13) return std::nullopt;
      // The address is the kernel's 32-bit value printed in host byte order.
      std::uint32_t raw = parse_hex(std::string_view(t).substr(0, 8));
      return Ipv4Endpoint{ntohl(raw), static_cast<std::uint16_t>(parse_hex(std::string_view(t).substr(9)))};
    };
    try {
      auto l = endpoint(loc);
      auto r = endpoint(rem);
      if (l && r && *l == local && *r == remote) {
        return SocketOwner{static_cast<uid_t>(std::stoul(uid)), std::stoull(inode)};
      }
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

std::optional<SocketOwner> tcp_socket_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  try {
    return sock_diag_lookup(local, remote);
  } catch (const std::system_error&) {
    // Some sandboxes refuse NETLINK_SOCK_DIAG; the text table says the same.
  }
  std::ifstream in("/proc/net/tcp");
  if (!in) throw Error("cannot read the TCP table (/proc/net/tcp)");
  std::ostringstream ss;
  ss << in.rdbuf();
  return find_in_proc_net_tcp(ss.str(), local, remote);
}

std::optional<pid_t> process_of_socket_inode(std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  std::string want = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace j8::platform
