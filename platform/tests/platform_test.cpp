#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keystore.hpp"
#include "platform/login_task.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::platform {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;

struct Conn {
  int listener = -1, client = -1, server = -1;
  Ipv4Endpoint client_end, server_end;
  ~Conn() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

Ipv4Endpoint endpoint_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

void connect_loopback(Conn& c) {
  c.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(::bind(c.listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(c.listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(c.listener, reinterpret_cast<sockaddr*>(&a), &len);
  c.client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  c.server = ::accept(c.listener, nullptr, nullptr);
  ASSERT_GE(c.server, 0);
  c.client_end = endpoint_of(c.client, false);
  c.server_end = endpoint_of(c.server, false);
}

TEST(TcpOwner, FindsOurOwnSocketInBothDirections) {
  Conn c;
  connect_loopback(c);
  auto client = tcp_socket_owner(c.client_end, c.server_end);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->uid, ::geteuid());
  auto pid = process_of_socket_inode(client->inode);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, ::getpid());
  auto server = tcp_socket_owner(c.server_end, c.client_end);
  ASSERT_TRUE(server);
  EXPECT_NE(server->inode, client->inode);
  // Swapped ends of an unrelated pair: no such socket.
  EXPECT_FALSE(tcp_socket_owner({kLoopback, 1}, {kLoopback, 2}));
}

// One loopback connection whose listener and client each are IPv4 or IPv6
// sockets; an IPv6 one talks IPv4 through ::ffff:127.0.0.1.
struct Pair {
  int listener = -1, client = -1, server = -1;
  Pair() = default;
  Pair(Pair&& o) noexcept
      : listener(std::exchange(o.listener, -1)), client(std::exchange(o.client, -1)), server(std::exchange(o.server, -1)) {}
  Pair(const Pair&) = delete;
  ~Pair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

sockaddr_storage loopback_address(int family, std::uint16_t port) {
  sockaddr_storage s{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    a.sin6_port = htons(port);
  }
  return s;
}

socklen_t address_length(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// Either end of a socket of either family, as IPv4.
Ipv4Endpoint any_endpoint_of(int fd, bool peer) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
  std::uint32_t last;
  std::memcpy(&last, a.sin6_addr.s6_addr + 12, 4);
  return {ntohl(last), ntohs(a.sin6_port)};
}

std::uint64_t inode_of(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A listener alone when `client_family` is 0.
Pair open_pair(int listener_family, int client_family) {
  Pair p;
  p.listener = ::socket(listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p.listener < 0) return p;
  sockaddr_storage at = loopback_address(listener_family, 0);
  if (::bind(p.listener, reinterpret_cast<sockaddr*>(&at), address_length(listener_family)) != 0 ||
      ::listen(p.listener, 4) != 0) {
    return p;
  }
  if (client_family == 0) return p;
  std::uint16_t port = any_endpoint_of(p.listener, false).port;
  p.client = ::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to = loopback_address(client_family, port);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&to), address_length(client_family)) != 0) return p;
  p.server = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
  return p;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Shape {
  const char* name;
  int listener_family, client_family;
};
constexpr Shape kShapes[] = {
    {"IPv4 at both ends", AF_INET, AF_INET},
    {"IPv6 client of an IPv4 listener", AF_INET, AF_INET6},
    {"IPv4 client of an IPv6 listener", AF_INET6, AF_INET},
    {"IPv6 at both ends", AF_INET6, AF_INET6},
};

// Each of the three lookups finds both sockets of every shape of connection
// with their inodes, and none for ends that form no connection, among
// thousands of other sockets.
TEST(TcpOwner, ExactLookupAmongManySockets) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_max, 2600u) << "the test needs 2,600 descriptors";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  // 2,000 other sockets: 200 listeners and 900 connections of all shapes.
  std::vector<Pair> others;
  for (int i = 0; i < 200; ++i) others.push_back(open_pair(i % 2 ? AF_INET : AF_INET6, 0));
  for (int i = 0; i < 900; ++i) {
    const Shape& s = kShapes[i % std::size(kShapes)];
    others.push_back(open_pair(s.listener_family, s.client_family));
    ASSERT_GE(others.back().server, 0) << s.name << " #" << i;
  }

  using Lookup = std::function<std::optional<SocketOwner>(const Ipv4Endpoint&, const Ipv4Endpoint&)>;
  auto check = [&](const Pair& p, const char* what) {
    Ipv4Endpoint client = any_endpoint_of(p.client, false), server = any_endpoint_of(p.server, false);
    // What the fallback finds in this machine's text tables, read once.
    const std::string tcp = read_file("/proc/net/tcp"), tcp6 = read_file("/proc/net/tcp6");
    auto text_owner = [&](const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
      if (auto r = find_in_proc_net_tcp(tcp, local, remote)) return r;
      return find_in_proc_net_tcp(tcp6, local, remote);
    };
    const std::pair<const char*, Lookup> lookups[] = {
        {"tcp_socket_owner", &tcp_socket_owner},
        {"sock_diag_socket_owner", &sock_diag_socket_owner},
        {"text tables", text_owner},
    };
    EXPECT_EQ(any_endpoint_of(p.client, true), server);
    for (const auto& [name, lookup] : lookups) {
      SCOPED_TRACE(std::string(what) + ", " + name);
      for (auto [local, remote, fd] : {std::tuple{client, server, p.client}, std::tuple{server, client, p.server}}) {
        auto owner = lookup(local, remote);
        ASSERT_TRUE(owner) << to_string(local) << " -> " << to_string(remote);
        EXPECT_EQ(owner->uid, ::geteuid());
        EXPECT_EQ(owner->inode, inode_of(fd));
      }
      // The listener's own end with a far end that never connected: the
      // kernel then answers the listener, which is not the socket asked for.
      EXPECT_FALSE(lookup(server, {kLoopback, static_cast<std::uint16_t>(client.port ^ 1)}));
      EXPECT_FALSE(lookup(client, {kLoopback + 1, server.port}));
    }
  };
  for (const Shape& s : kShapes) {
    Pair p = open_pair(s.listener_family, s.client_family);
    ASSERT_GE(p.server, 0) << s.name;
    check(p, s.name);
  }
  for (std::size_t i = 200; i < others.size(); i += 181) check(others[i], "one of the others");

  // The inode leads to this process.
  Pair p = open_pair(AF_INET, AF_INET6);
  auto owner = sock_diag_socket_owner(any_endpoint_of(p.client, false), any_endpoint_of(p.client, true));
  ASSERT_TRUE(owner);
  EXPECT_EQ(process_of_socket_inode(owner->inode), ::getpid());
}

TEST(TcpOwner, ProcNetTcpRows) {
  // 127.0.0.1:8080 -> 127.0.0.1:40000, uid 1001, inode 777 (the address is
  // written as the kernel's 32-bit words, here on a little-endian machine).
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555 1 0\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 777 1 0\n";
  // The same in /proc/net/tcp6: a listener on ::, an IPv6 socket talking
  // IPv4 (::ffff:127.0.0.1) and one talking IPv6 (::1).
  const std::string table6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1002        0 556 1 0\n"
      "   1: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1003        0 778 1 0\n"
      "   2: 00000000000000000000000001000000:9C42 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1004        0 779 1 0\n"
      "   3: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F 01 00000000:00000000 "
      "00:00000000 00000000  1005        0 780 1 0\n";
  struct Case {
    const std::string* table;
    Ipv4Endpoint local, remote;
    std::optional<uid_t> uid;
  } cases[] = {
      {&table, {kLoopback, 8080}, {kLoopback, 40000}, 1001},
      {&table, {kLoopback, 40000}, {kLoopback, 8080}, std::nullopt},
      {&table, {kLoopback, 8080}, {0, 0}, 1000},
      {&table, {kLoopback + 1, 8080}, {kLoopback, 40000}, std::nullopt},
      {&table6, {0, 8081}, {0, 0}, 1002},
      {&table6, {kLoopback, 40001}, {kLoopback, 8080}, 1003},
      {&table6, {kLoopback, 40001}, {kLoopback, 8081}, std::nullopt},
      // ::1 is no IPv4 address, even though its last word is 1.
      {&table6, {1, 40002}, {1, 8080}, std::nullopt},
      // A row cut short is passed over.
      {&table6, {kLoopback, 40003}, {kLoopback, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = find_in_proc_net_tcp(*c.table, c.local, c.remote);
    ASSERT_EQ(r.has_value(), c.uid.has_value()) << to_string(c.local) << " -> " << to_string(c.remote);
    if (r) {
      EXPECT_EQ(r->uid, *c.uid);
    }
  }
  EXPECT_EQ(find_in_proc_net_tcp(table, {kLoopback, 8080}, {kLoopback, 40000})->inode, 777u);
  EXPECT_EQ(find_in_proc_net_tcp(table6, {kLoopback, 40001}, {kLoopback, 8080})->inode, 778u);

  // Listeners by port alone: only rows in state 0A, on any address.
  struct Listening {
    const std::string* table;
    std::uint16_t port;
    std::vector<std::uint64_t> inodes;
  } listening[] = {{&table, 8080, {555}}, {&table, 40000, {}}, {&table6, 8081, {556}}, {&table6, 40001, {}}};
  for (const auto& l : listening) {
    std::vector<std::uint64_t> got;
    for (const auto& o : find_listeners_in_proc_net_tcp(*l.table, l.port)) got.push_back(o.inode);
    EXPECT_EQ(got, l.inodes) << l.port;
  }
}

TEST(PeerCredentials, UnixSocketPairNamesThisProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto cred = peer_credentials(sv[0]);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(peer_credentials(tcp));
  ::close(tcp);
}

TEST(Keystore, MemoryAndUnavailable) {
  auto m = memory_keystore();
  EXPECT_FALSE(m->read("s", "u"));
  m->write("s", "u", "secret");
  EXPECT_EQ(m->read("s", "u"), "secret");
  EXPECT_FALSE(m->read("s", "other"));
  m->remove("s", "u");
  EXPECT_FALSE(m->read("s", "u"));
  m->remove("s", "u");  // no entry is not a failure
  auto u = unavailable_keystore("no keyring");
  EXPECT_THROW(u->read("s", "u"), KeystoreUnavailable);
  EXPECT_THROW(u->write("s", "u", "x"), KeystoreUnavailable);
  EXPECT_THROW(u->remove("s", "u"), KeystoreUnavailable);
}

}  // namespace
}  // namespace j8::platform

namespace j8::platform {
namespace {

// The program read back from the unit exactly as the unit text quotes it.
TEST(LoginTask, TheUnitsProgramReadsBackAsWritten) {
  for (std::string program : {"/home/a/.local/bin/j8", "/home/a b/50% \"new\" $HOME\\j8"}) {
    auto unit = login_task_unit_text(program, "/home/a/j8d.log");
    EXPECT_EQ(login_task_program(unit), std::filesystem::path(program)) << unit;
  }
  EXPECT_EQ(login_task_program("[Service]\nExecStart=/bin/true\n"), std::nullopt);
  EXPECT_EQ(login_task_program("[Service]\nExecStart=\"/bin/j8\n\" daemon\n"), std::nullopt);
}

}  // namespace
}  // namespace j8::platform
