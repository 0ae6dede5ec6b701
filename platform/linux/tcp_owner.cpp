#include "platform/tcp_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/fd.hpp"

namespace j8::platform {

namespace {

using j8::fs::Fd;

// An address of the kernel's answer as IPv4: an IPv6 socket that talks to
// an IPv4 peer carries both ends as ::ffff:a.b.c.d. Nothing for any other
// IPv6 address; the unspecified address (a listener's far end) is 0.
std::optional<std::uint32_t> answered_v4(std::uint8_t family, const __be32 (&words)[4]) {
  if (family == AF_INET) return ntohl(words[0]);
  if (family != AF_INET6 || words[0] != 0 || words[1] != 0) return std::nullopt;
  if (words[2] == htonl(0xffff)) return ntohl(words[3]);
  if (words[2] == 0 && words[3] == 0) return 0;
  return std::nullopt;
}

// The one socket the kernel answered, its ends as IPv4 where they are.
struct Answer {
  std::optional<Ipv4Endpoint> local, remote;
  std::uint8_t state = 0;
  SocketOwner owner;
};

// One exact NETLINK_SOCK_DIAG question (no dump) about the TCP socket
// `local` -> `remote`. The IPv4 question also finds IPv6 sockets that talk
// IPv4, as both share one lookup. Once no socket has both ends the kernel
// answers the listener of `local`, if any: callers compare the ends.
// Nothing: no such socket; the kernel's refusal as its error code and step,
// without an exception (the accept path asks once per connection, most
// often just when descriptors run out). The kernel answers within the
// sending call, so the answer is read without waiting.
struct DiagRefused {
  int error;
  const char* step;
};
using DiagResult = std::variant<std::optional<Answer>, DiagRefused>;

DiagResult ask_sock_diag_quietly(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) noexcept {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.get() < 0) return DiagRefused{errno, "netlink socket"};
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
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  msg.req.id.idiag_src[0] = htonl(local.addr);
  msg.req.id.idiag_dst[0] = htonl(remote.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(s.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return DiagRefused{errno, "netlink request"};

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return DiagRefused{errno, "netlink answer"};
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == -ENOENT) return std::optional<Answer>();
      return DiagRefused{-err->error, "netlink answer"};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    Answer a;
    if (auto addr = answered_v4(m->idiag_family, m->id.idiag_src)) a.local = Ipv4Endpoint{*addr, ntohs(m->id.idiag_sport)};
    if (auto addr = answered_v4(m->idiag_family, m->id.idiag_dst)) a.remote = Ipv4Endpoint{*addr, ntohs(m->id.idiag_dport)};
    a.state = m->idiag_state;
    a.owner = SocketOwner{m->idiag_uid, m->idiag_inode};
    return std::optional<Answer>(a);
  }
  return DiagRefused{EPROTO, "netlink answer"};
}

// The same; throws std::system_error when the kernel refuses.
std::optional<Answer> ask_sock_diag(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  auto r = ask_sock_diag_quietly(local, remote);
  if (auto* refused = std::get_if<DiagRefused>(&r)) throw std::system_error(refused->error, std::generic_category(), refused->step);
  return std::get<0>(std::move(r));
}

std::uint32_t parse_hex(std::string_view s) { return static_cast<std::uint32_t>(std::stoul(std::string(s), nullptr, 16)); }

// "0100007F:1F90" (/proc/net/tcp) or "0000000000000000FFFF00000100007F:1F90"
// (/proc/net/tcp6): the address as the kernel's 32-bit words, each printed in
// host byte order, then the port.
std::optional<Ipv4Endpoint> text_endpoint(std::string_view t) {
  auto colon = t.find(':');
  if ((colon != 8 && colon != 32) || t.size() != colon + 5) return std::nullopt;
  __be32 words[4]{};
  for (std::size_t i = 0; i < colon / 8; ++i) words[i] = parse_hex(t.substr(i * 8, 8));
  auto addr = answered_v4(colon == 8 ? AF_INET : AF_INET6, words);
  if (!addr) return std::nullopt;
  return Ipv4Endpoint{*addr, static_cast<std::uint16_t>(parse_hex(t.substr(colon + 1)))};
}

}  // namespace

std::optional<SocketOwner> sock_diag_socket_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  auto a = ask_sock_diag(local, remote);
  if (!a || a->local != local || a->remote != remote) return std::nullopt;
  return a->owner;
}

std::optional<SocketOwner> sock_diag_socket_owner_or_none(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) noexcept {
  auto r = ask_sock_diag_quietly(local, remote);
  auto* a = std::get_if<std::optional<Answer>>(&r);
  if (!a || !*a || (*a)->local != local || (*a)->remote != remote) return std::nullopt;
  return (*a)->owner;
}

std::optional<TcpSocketState> tcp_socket_state(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  auto a = ask_sock_diag(local, remote);
  if (!a) return std::nullopt;
  TcpSocketState st;
  st.remote = a->remote.value_or(Ipv4Endpoint{});
  st.state = a->state;
  st.owner = a->owner;
  return st;
}

std::string to_string(const Ipv4Endpoint& e) {
  return fmt::format("{}.{}.{}.{}:{}", e.addr >> 24, (e.addr >> 16) & 0xff, (e.addr >> 8) & 0xff, e.addr & 0xff,
                     e.port);
}

namespace {

// The columns of one row of /proc/net/tcp(6) that the lookups read.
struct TcpRow {
  std::string local, remote, state, uid, inode;
};

// The rows after the header; a row cut short is passed over.
std::vector<TcpRow> tcp_rows(std::string_view table) {
  std::vector<TcpRow> rows;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string sl, queues, timer, retr, timeout;
    TcpRow r;
    if (row >> sl >> r.local >> r.remote >> r.state >> queues >> timer >> retr >> r.uid >> timeout >> r.inode) {
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

}  // namespace

std::optional<SocketOwner> find_in_proc_net_tcp(std::string_view table, const Ipv4Endpoint& local,
                                                const Ipv4Endpoint& remote) {
  for (const auto& row : tcp_rows(table)) {
    const auto& [loc, rem, st, uid, inode] = row;
    try {
      auto l = text_endpoint(loc);
      auto r = text_endpoint(rem);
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
    return sock_diag_socket_owner(local, remote);
  } catch (const std::system_error&) {
    // Some sandboxes refuse NETLINK_SOCK_DIAG; the text tables say the same,
    // IPv6 sockets that talk IPv4 in the second.
  }
  auto read = [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto v4 = read("/proc/net/tcp");
  if (!v4) throw Error("cannot read the TCP table (/proc/net/tcp)");
  if (auto found = find_in_proc_net_tcp(*v4, local, remote)) return found;
  if (auto v6 = read("/proc/net/tcp6")) return find_in_proc_net_tcp(*v6, local, remote);
  return std::nullopt;
}

std::vector<SocketOwner> find_listeners_in_proc_net_tcp(std::string_view table, std::uint16_t port) {
  constexpr std::string_view kListen = "0A";
  std::vector<SocketOwner> out;
  for (const auto& row : tcp_rows(table)) {
    const std::string& loc = row.local;
    auto colon = loc.rfind(':');
    if (row.state != kListen || colon == std::string::npos || loc.size() != colon + 5) continue;
    try {
      if (parse_hex(std::string_view(loc).substr(colon + 1)) != port) continue;
      out.push_back(SocketOwner{static_cast<uid_t>(std::stoul(row.uid)), std::stoull(row.inode)});
    } catch (const std::exception&) {
      continue;
    }
  }
  return out;
}

std::vector<SocketOwner> tcp_listeners(std::uint16_t port) {
  std::vector<SocketOwner> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    for (auto& l : find_listeners_in_proc_net_tcp(ss.str(), port)) out.push_back(l);
  }
  return out;
}

bool process_holds_socket_inode(pid_t pid, std::uint64_t inode) {
  if (inode == 0 || pid <= 0) return false;
  std::string want = fmt::format("socket:[{}]", inode);
  std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* fds = ::opendir(fd_dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* f = ::readdir(fds)) {
    char target[64];
    std::string link = fd_dir + "/" + f->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

std::optional<pid_t> process_of_socket_inode(std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (process_holds_socket_inode(static_cast<pid_t>(pid), inode)) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace j8::platform
