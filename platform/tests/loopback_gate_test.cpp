#include "platform/loopback_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"

namespace j8::platform {
namespace {

using namespace std::chrono_literals;
constexpr const char* kOtherUser = "j8sectest";

bool other_account() {
  if (::geteuid() != 0) return false;
  if (::getpwnam(kOtherUser)) return true;
  return process::run_capture({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", kOtherUser})
      .status.success();
}

int listen_loopback(std::uint16_t& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 8);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

int connect_to(std::uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

// Everything the peer sends until it closes (at most `limit` of waiting).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<timeout>";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// An echo server of this account that serves one connection at a time and
// counts the bytes it was sent.
struct Echo {
  std::uint16_t port = 0;
  int listener;
  std::atomic<std::size_t> received{0};
  std::thread t;
  Echo() {
    listener = listen_loopback(port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
          received += static_cast<std::size_t>(n);
          (void)!::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~Echo() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    t.join();
  }
};

std::string through_gate(std::uint16_t gate, std::string_view send) {
  int c = connect_to(gate);
  if (c < 0) return "<no connect>";
  (void)!::write(c, send.data(), send.size());
  ::shutdown(c, SHUT_WR);
  std::string got = read_to_end(c);
  ::close(c);
  return got;
}

TEST(LoopbackGate, RelaysForThisAccountAndIsStartedOnce) {
  Echo echo;
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  std::uint16_t ports[8];
  std::vector<std::thread> ts;
  for (auto& p : ports) ts.emplace_back([&p, &echo, ready] {
    ready.wait();
    p = start_loopback_gate(echo.port);
  });
  go.set_value();
  for (auto& t : ts) t.join();
  for (auto p : ports) EXPECT_EQ(p, ports[0]);
  ASSERT_NE(ports[0], 0);
  EXPECT_EQ(loopback_gate_target(ports[0]), echo.port);
  EXPECT_EQ(loopback_gate_target(echo.port), std::nullopt);

  std::string big(100'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(through_gate(ports[0], big), big);
  EXPECT_EQ(loopback_gate_note(echo.port), std::nullopt);
}

// Streams larger than the relay holds at once, both ways at the same time,
// read back at full speed and slowly: nothing is lost or reordered, and the
// client's end reaches the listener while the answer is still flowing.
TEST(LoopbackGate, RelaysLargeStreamsWhileTheReaderHoldsBack) {
  struct Case {
    std::size_t bytes;
    std::chrono::microseconds pause;  // after each read of the answer
  };
  Echo echo;
  std::uint16_t gate = start_loopback_gate(echo.port);
  ASSERT_NE(gate, 0);
  for (Case c : {Case{24u << 20, 0us}, Case{3u << 20, 300us}}) {
    std::string sent(c.bytes, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7919 + i / 4093) & 0xff);
    int fd = connect_to(gate);
    ASSERT_GE(fd, 0);
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < sent.size()) {
        ssize_t n = ::send(fd, sent.data() + off, std::min<std::size_t>(sent.size() - off, 1 << 16), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::string got;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 5000) <= 0) {
        got += "<timeout>";
        break;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
    }
    ::shutdown(fd, SHUT_RDWR);  // a writer stuck on a relay that stopped is let go
    writer.join();
    ::close(fd);
    EXPECT_EQ(got.size(), sent.size()) << c.bytes;
    EXPECT_TRUE(got == sent) << c.bytes;
  }
}

// A listener that resets the first connection while the relay still holds
// bytes for it: the next connection gets none of them.
TEST(LoopbackGate, BytesHeldForAResetConnectionReachNoOther) {
  std::uint16_t port = 0;
  int l = listen_loopback(port);
  int small = 4096;  // the first connection's window fills at once
  ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string second;
  std::thread server([&] {
    int c1 = ::accept(l, nullptr, nullptr);
    std::this_thread::sleep_for(300ms);  // unread, while the client keeps sending
    linger off{1, 0};
    ::setsockopt(c1, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(c1);
    int c2 = ::accept(l, nullptr, nullptr);
    second = read_to_end(c2);
    (void)!::send(c2, "done", 4, MSG_NOSIGNAL);
    ::close(c2);
  });
  std::uint16_t gate = start_loopback_gate(port);
  ASSERT_NE(gate, 0);
  int first = connect_to(gate);
  ASSERT_GE(first, 0);
  std::string flood(1 << 16, 'F');
  auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{first, POLLOUT, 0};
    if (::poll(&p, 1, 50) > 0 && ::send(first, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN)
      break;
  }
  ::close(first);
  // Both directions of the next connection wait before a byte moves.
  int next = connect_to(gate);
  ASSERT_GE(next, 0);
  std::this_thread::sleep_for(100ms);
  (void)!::send(next, "hello", 5, MSG_NOSIGNAL);
  ::shutdown(next, SHUT_WR);
  EXPECT_EQ(read_to_end(next), "done");
  ::close(next);
  server.join();
  ::close(l);
  EXPECT_EQ(second, "hello");
}

// Test checks, told apart by their addresses: the listener check's peer is
// the target port.
std::atomic<std::uint16_t> g_target{0};
std::atomic<int> g_listener_calls{0};
std::atomic<int> g_unknown_first{0};  // listener answers "could not tell" this many times first
std::atomic<bool> g_refuse_listener{false};

PeerAccount fake_check(const platform::Ipv4Endpoint&, const platform::Ipv4Endpoint& peer) {
  if (peer.port != g_target.load()) return PeerSame{};
  int n = ++g_listener_calls;
  if (g_refuse_listener) return PeerRefused{"process 42 runs as another account"};
  if (n <= g_unknown_first) return PeerUnknown{"no socket in the table yet"};
  return PeerSame{};
}

PeerAccount refuse_clients(const platform::Ipv4Endpoint&, const platform::Ipv4Endpoint&) {
  return PeerRefused{"process 7 runs as another account"};
}

TEST(LoopbackGate, ListenerCheckRetriesAndItsNoteComesAndGoes) {
  Echo echo;
  g_target = echo.port;
  std::uint16_t gate = start_loopback_gate(echo.port, &fake_check);
  ASSERT_NE(gate, 0);
  EXPECT_NE(gate, start_loopback_gate(echo.port));  // another check, another gate

  // The table shows the new connection only at the third look.
  g_unknown_first = 2;
  EXPECT_EQ(through_gate(gate, "hello"), "hello");
  EXPECT_EQ(g_listener_calls.load(), 3);

  // Refused at all four attempts: nothing reaches the listener, the note stands.
  g_listener_calls = 0;
  g_refuse_listener = true;
  std::size_t before = echo.received;
  EXPECT_EQ(through_gate(gate, "secret"), "");
  EXPECT_EQ(g_listener_calls.load(), 4);
  EXPECT_EQ(echo.received.load(), before);
  EXPECT_EQ(loopback_gate_note(echo.port),
            fmt::format("refusing 127.0.0.1:{}: the program listening there belongs to another account on this "
                        "computer (process 42 runs as another account), not to your j8d. Nothing was sent to it",
                        echo.port));

  // A later accepted connection clears it.
  g_refuse_listener = false;
  g_unknown_first = 0;
  EXPECT_EQ(through_gate(gate, "again"), "again");
  EXPECT_EQ(loopback_gate_note(echo.port), std::nullopt);
}

TEST(LoopbackGate, RefusedClientsAndMissingListeners) {
  Echo echo;
  std::uint16_t gate = start_loopback_gate(echo.port, &refuse_clients);
  set_loopback_gate_note(echo.port, "an old refusal");
  EXPECT_EQ(through_gate(gate, "hello"), "");
  EXPECT_EQ(echo.received.load(), 0u);
  EXPECT_EQ(loopback_gate_note(echo.port), "an old refusal");  // a refused client leaves it

  // No listener at the target: closed, and the note is cleared.
  std::uint16_t dead_port = 0;
  ::close(listen_loopback(dead_port));
  set_loopback_gate_note(dead_port, "stale");
  std::uint16_t dead_gate = start_loopback_gate(dead_port);
  EXPECT_EQ(through_gate(dead_gate, "hello"), "");
  EXPECT_EQ(loopback_gate_note(dead_port), std::nullopt);
}

TEST(LoopbackGate, AnotherAccountIsRefusedOnEitherSide) {
  if (!other_account()) GTEST_SKIP() << "needs root to make another account";

  // A listener of another account gets no byte; the request fails with the note.
  process::SpawnOptions o;
  o.argv = {"runuser", "-u", kOtherUser, "--", "/usr/bin/python3", "-c",
            "import socket,sys\n"
            "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(4)\n"
            "print(s.getsockname()[1], flush=True)\n"
            "c,_=s.accept(); c.settimeout(3)\n"
            "try:\n  d=c.recv(100)\nexcept Exception:\n  d=b''\n"
            "print('got', len(d), flush=True)\n"};
  o.out = process::Stdio::Pipe;
  process::Child listener = process::spawn(o);
  std::string line;
  char ch;
  while (::read(listener.stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  auto target = static_cast<std::uint16_t>(std::stoi(line));
  std::uint16_t gate = start_loopback_gate(target);
  EXPECT_EQ(through_gate(gate, "GET / HTTP/1.1\r\n\r\n"), "");
  auto note = loopback_gate_note(target);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with(fmt::format(
      "refusing 127.0.0.1:{}: the program listening there belongs to another account on this computer (", target)))
      << *note;
  EXPECT_TRUE(note->ends_with("not to your j8d. Nothing was sent to it"));
  line.clear();
  while (::read(listener.stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  EXPECT_EQ(line, "got 0");
  listener.wait();

  // A client of another account is closed without data; the daemon hears nothing.
  Echo echo;
  std::uint16_t our_gate = start_loopback_gate(echo.port);
  auto r = process::run_capture({"runuser", "-u", kOtherUser, "--", "/usr/bin/python3", "-c",
                                 fmt::format("import socket\n"
                                             "c=socket.create_connection(('127.0.0.1',{})); c.settimeout(5)\n"
                                             "c.sendall(b'hello')\n"
                                             "try:\n  d=c.recv(100)\nexcept ConnectionResetError:\n  d=b''\n"
                                             "print(repr(d))\n",
                                             our_gate)});
  EXPECT_EQ(r.out, "b''\n") << r.err;
  EXPECT_EQ(echo.received.load(), 0u);
}

}  // namespace
}  // namespace j8::platform
