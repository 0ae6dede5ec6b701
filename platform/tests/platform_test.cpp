#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/keystore.hpp"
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

TEST(TcpOwner, ProcNetTcpRows) {
  // 127.0.0.1:8080 -> 127.0.0.1:40000, uid 1001, inode 777 (the address is
  // written in the kernel's byte order).
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555 1 0\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 777 1 0\n";
  struct Case {
    Ipv4Endpoint local, remote;
    std::optional<uid_t> uid;
  } cases[] = {
      {{kLoopback, 8080}, {kLoopback, 40000}, 1001},
      {{kLoopback, 40000}, {kLoopback, 8080}, std::nullopt},
      {{kLoopback, 8080}, {0, 0}, 1000},
      {{kLoopback + 1, 8080}, {kLoopback, 40000}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = find_in_proc_net_tcp(table, c.local, c.remote);
    ASSERT_EQ(r.has_value(), c.uid.has_value()) << to_string(c.local);
    if (r) {
      EXPECT_EQ(r->uid, *c.uid);
    }
  }
  EXPECT_EQ(find_in_proc_net_tcp(table, {kLoopback, 8080}, {kLoopback, 40000})->inode, 777u);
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
