#include "platform/loopback_gate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace j8::platform {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "j8::loopgate";
constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr int kListenerAttempts = 4;
constexpr auto kListenerRetry = std::chrono::milliseconds(40);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::uint16_t, OwnerCheck>, std::uint16_t> gates;
  std::map<std::uint16_t, std::uint16_t> targets;  // gate port -> target port
  std::map<std::uint16_t, std::string> notes;      // target port -> refusal text
  std::map<std::uint16_t, std::string> unreachable;  // target port -> connect failure
};


Registry& registry() {
  static Registry* r = new Registry();  // used by gate threads until the process ends
  return *r;
}

void set_unreachable(std::uint16_t target, std::optional<std::string> text) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (text) {
    r.unreachable[target] = std::move(*text);
  } else {
    r.unreachable.erase(target);
  }
}

Ipv4Endpoint to_endpoint(const tcp::endpoint& e) {
  return {e.address().to_v4().to_uint(), e.port()};
}

std::string answer_text(const PeerAccount& a) { return peer_account_text(a); }

// The owner check on the blocking pool; a check that cannot run is "could not tell".
asio::awaitable<PeerAccount> check_owner(OwnerCheck check, Ipv4Endpoint local, Ipv4Endpoint peer,
                                         std::string_view failed_prefix) {
  // The normal check's usual answers (this account, no such socket) take one
  // netlink question that never waits: asked here, with no trip through the
  // blocking pool, which on a command's first connection starts a thread.
  // Any other answer is left to the full check.
  if (check == &local_connection_owner)
    if (auto quick = tcp_peer_account_quick(peer, local)) co_return std::move(*quick);
  try {
    auto job = async::run_blocking([check, local, peer] { return check(local, peer); });
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return PeerUnknown{fmt::format("{}{}", failed_prefix, e.what())};
  }
}

// The copy through user memory, for when no pipe can be had.
asio::awaitable<void> copy_pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buf(kGateBufferBytes);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

// A pipe of its own for one direction, made as large as the system allows.
struct Pipe {
  int r = -1, w = -1;
  std::size_t capacity = 0;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    r = p[0];
    w = p[1];
    (void)::fcntl(w, F_SETPIPE_SZ, static_cast<int>(kGatePipeBytes));  // refused above the limit: keep the default
    int got = ::fcntl(w, F_GETPIPE_SZ);
    capacity = got > 0 ? static_cast<std::size_t>(got) : 65536;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// The bytes move socket -> pipe -> socket inside the kernel, as much as the
// pipe holds per wake-up, never through this process's memory.
// True when the pipe was left empty.
asio::awaitable<bool> splice_pump(tcp::socket& from, tcp::socket& to, Pipe& pipe) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  const int in = from.native_handle(), out = to.native_handle();
  std::size_t held = 0;  // bytes in the pipe
  bool ended = false;
  boost::system::error_code ec;
  for (;;) {
    bool moved = false;
    if (!ended && held < pipe.capacity) {
      ssize_t n = ::splice(in, nullptr, pipe.w, nullptr, pipe.capacity - held, kFlags);
      if (n > 0) {
        held += static_cast<std::size_t>(n);
        moved = true;
      } else if (n == 0) {
        ended = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        break;  // reset or closed: this direction is over
      }
    }
    if (held > 0) {
      ssize_t n = ::splice(pipe.r, nullptr, out, nullptr, held, kFlags);
      if (n > 0) {
        held -= static_cast<std::size_t>(n);
        moved = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      } else {
        break;
      }
    }
    if (ended && held == 0) co_return true;
    if (!moved) {
      co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  co_return held == 0;
}

// Emptied pipes kept for the gate's next connections, which are mostly
// short requests: a pipe made per connection would cost more than it moves.
// One list per gate thread.
constexpr std::size_t kSparePipes = 8;
thread_local std::vector<std::unique_ptr<Pipe>> t_spare_pipes;

std::unique_ptr<Pipe> take_pipe() {
  if (!t_spare_pipes.empty()) {
    auto p = std::move(t_spare_pipes.back());
    t_spare_pipes.pop_back();
    return p;
  }
  auto p = std::make_unique<Pipe>();
  if (p->r < 0) return nullptr;
  return p;
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::unique_ptr<Pipe> pipe = take_pipe();
  boost::system::error_code ec;
  bool spliced = pipe != nullptr;
  if (spliced) from.native_non_blocking(true, ec);
  if (spliced && !ec) to.native_non_blocking(true, ec);
  if (spliced && !ec) {
    // Only a pipe known to be empty is kept: bytes left from this
    // connection must never reach another.
    bool emptied = co_await splice_pump(from, to, *pipe);
    int left = -1;
    if (emptied && ::ioctl(pipe->r, FIONREAD, &left) == 0 && left == 0 && t_spare_pipes.size() < kSparePipes)
      t_spare_pipes.push_back(std::move(pipe));
  } else {
    co_await copy_pump(from, to);
  }
  // This direction is finished: pass the end on, keep the other going.
  to.shutdown(tcp::socket::shutdown_send, ec);
}

// Nothing once connected, else why not.
asio::awaitable<std::optional<std::string>> connect_within_limit(tcp::socket& up, std::uint16_t target) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(up.get_executor(), kConnectLimit);
  boost::system::error_code ec;
  tcp::endpoint to(asio::ip::address_v4::loopback(), target);
  auto result = co_await j8::async::on_own_strand(up.async_connect(to, asio::redirect_error(asio::use_awaitable, ec)) ||
                                                  timer.async_wait(asio::use_awaitable));
  if (result.index() != 0) co_return std::string("timed out");
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// Connects `up` to the target and checks the program listening there; on
// failure the note or the unreachable text says why.
asio::awaitable<bool> reach_target(tcp::socket& up, std::uint16_t target, OwnerCheck check) {
  boost::system::error_code ec;
  if (auto failed = co_await connect_within_limit(up, target)) {
    set_loopback_gate_note(target, std::nullopt);
    set_unreachable(target, std::move(failed));
    co_return false;
  }
  set_unreachable(target, std::nullopt);
  up.set_option(tcp::no_delay(true), ec);

  // The program listening there must be of this account.
  std::optional<std::string> refusal;
  boost::system::error_code e1, e2;
  tcp::endpoint up_peer = up.remote_endpoint(e1);
  tcp::endpoint up_local = up.local_endpoint(e2);
  if (e1 || e2) {
    refusal = fmt::format("refusing 127.0.0.1:{}: cannot read the addresses of the connection", target);
  } else {
    for (int attempt = 1; attempt <= kListenerAttempts; ++attempt) {
      if (attempt > 1) {
        asio::steady_timer pause(up.get_executor(), kListenerRetry);
        co_await pause.async_wait(asio::use_awaitable);
      }
      PeerAccount owner = co_await check_owner(check, to_endpoint(up_local), to_endpoint(up_peer),
                                               "the owner lookup failed: ");
      if (std::holds_alternative<PeerSame>(owner)) {
        refusal.reset();
        break;
      }
      if (auto* r = std::get_if<PeerRefused>(&owner)) {
        refusal = fmt::format(
            "refusing 127.0.0.1:{}: the program listening there belongs to another account on this computer ({}), "
            "not to your j8d. Nothing was sent to it",
            target, r->text);
      } else {
        refusal = fmt::format(
            "refusing 127.0.0.1:{}: could not tell which account owns the program listening there ({}). Nothing "
            "was sent to it",
            target, std::get<PeerUnknown>(owner).text);
      }
    }
  }
  if (refusal) {
    log::warn(kLog, "loopback gate: {}", *refusal);
    set_loopback_gate_note(target, refusal);
    co_return false;
  }
  set_loopback_gate_note(target, std::nullopt);
  co_return true;
}

asio::awaitable<void> gate_connection(tcp::socket client, std::uint16_t target, OwnerCheck check) {
  boost::system::error_code ec;
  tcp::endpoint client_peer = client.remote_endpoint(ec);
  if (ec) co_return;
  tcp::endpoint client_local = client.local_endpoint(ec);
  if (ec) co_return;

  // 1. The client must be of this account.
  PeerAccount who = co_await check_owner(check, to_endpoint(client_local), to_endpoint(client_peer), "");
  if (!std::holds_alternative<PeerSame>(who)) {
    log::warn(kLog, "loopback gate: refused a client that is not of this account ({})", answer_text(who));
    co_return;  // closed without a byte written
  }

  // 2. Reach the target, 3. whose listener must be of this account.
  tcp::socket up(client.get_executor());
  if (!co_await reach_target(up, target, check)) co_return;

  // 4. Relay both ways until both directions are finished.
  using namespace asio::experimental::awaitable_operators;
  co_await j8::async::on_own_strand(pump(client, up) && pump(up, client));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::uint16_t target, OwnerCheck check) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetry);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), gate_connection(std::move(s), target, check), asio::detached);
  }
}

void run_gate(int listener_fd, std::uint16_t target, OwnerCheck check) {
  ::pthread_setname_np(::pthread_self(), "j8-loopgate");
  // splice() has no MSG_NOSIGNAL: a peer gone while bytes are written to it
  // would raise SIGPIPE and end any process that does not ignore it.
  // Blocked on this thread, the write fails with EPIPE instead.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    acceptor.assign(tcp::v4(), listener_fd);
    asio::co_spawn(io, accept_loop(acceptor, target, check), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    log::error(kLog, "loopback gate for 127.0.0.1:{} stopped: {}", target, e.what());
  }
}

// A non-blocking listener on 127.0.0.1 at a port the system chooses.
int bind_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

PeerAccount local_connection_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& peer) {
  // The socket at the other end has our peer as its local end.
  return tcp_peer_account_check(peer, local, nullptr);
}

std::uint16_t start_loopback_gate(std::uint16_t target_port, OwnerCheck check) {
  Registry& r = registry();
  auto key = std::make_pair(target_port, check);
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.gates.find(key); it != r.gates.end()) return it->second;
  }
  std::uint16_t port = 0;
  int fd = bind_listener(port);
  if (fd < 0) return 0;
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.gates.find(key); it != r.gates.end()) {
      ::close(fd);
      return it->second;
    }
    r.gates[key] = port;
    r.targets[port] = target_port;
  }
  try {
    std::thread(run_gate, fd, target_port, check).detach();
  } catch (const std::exception& e) {
    log::error(kLog, "loopback gate for 127.0.0.1:{} could not start: {}", target_port, e.what());
    ::close(fd);
    // Its port is free again and may be anyone's: forget it.
    std::lock_guard lock(r.mu);
    r.gates.erase(key);
    r.targets.erase(port);
    return 0;
  }
  return port;
}

asio::awaitable<int> connect_checked(std::uint16_t target_port, OwnerCheck check) {
  tcp::socket up(co_await asio::this_coro::executor);
  if (!co_await reach_target(up, target_port, check)) co_return -1;
  boost::system::error_code ec;
  int fd = up.release(ec);
  co_return ec ? -1 : fd;
}

std::optional<std::uint16_t> loopback_gate_target(std::uint16_t gate_port) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.targets.find(gate_port); it != r.targets.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> loopback_gate_note(std::uint16_t target_port) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.notes.find(target_port); it != r.notes.end()) return it->second;
  return std::nullopt;
}

void set_loopback_gate_note(std::uint16_t target_port, std::optional<std::string> text) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (text) {
    r.notes[target_port] = std::move(*text);
  } else {
    r.notes.erase(target_port);
  }
}

std::optional<std::string> loopback_gate_unreachable(std::uint16_t target_port) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.unreachable.find(target_port); it != r.unreachable.end()) return it->second;
  return std::nullopt;
}

}  // namespace j8::platform
