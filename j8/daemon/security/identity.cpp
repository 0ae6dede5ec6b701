#include "j8/daemon/security/identity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/log/log.hpp"
#include "platform/peer_credentials.hpp"

namespace j8::daemon::security {

namespace {

constexpr std::string_view kLog = "j8::daemon::localpeer::imp::ident";
constexpr int kByteLimitMs = 5000;

bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

std::string peer_account_text(const PeerAccount& a) {
  if (std::holds_alternative<PeerSame>(a)) return "same account";
  if (auto* r = std::get_if<PeerRefused>(&a)) return r->text;
  return std::get<PeerUnknown>(a).text;
}

std::optional<std::uint64_t> IdentityProofTable::record(pid_t pid) {
  std::lock_guard lock(mu_);
  if (proofs_.size() >= kMaxLive) return std::nullopt;
  proofs_.push_back({++last_id_, pid});
  return last_id_;
}

void IdentityProofTable::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(proofs_, [&](const Proof& p) { return p.id == id; });
}

bool IdentityProofTable::holds(pid_t pid) const {
  std::lock_guard lock(mu_);
  return std::any_of(proofs_.begin(), proofs_.end(), [&](const Proof& p) { return p.pid == pid; });
}

std::size_t IdentityProofTable::size() const {
  std::lock_guard lock(mu_);
  return proofs_.size();
}

namespace {

std::string missing_socket_text(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b) {
  return fmt::format("no socket {} -> {} in the TCP table", to_string(a), to_string(b));
}

}  // namespace

PeerAccount tcp_peer_account_check(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b,
                                   const IdentityProofTable* proofs) {
  std::optional<platform::SocketOwner> owner;
  try {
    owner = platform::tcp_socket_owner(a, b);
  } catch (const std::exception& e) {
    return PeerUnknown{error_chain(e)};
  }
  if (!owner) return PeerUnknown{missing_socket_text(a, b)};
  if (owner->uid == ::geteuid()) return PeerSame{};
  // The kernel names the owner outright, so a proof cannot make another
  // account this one; the table only answers for sockets without an owner.
  auto pid = platform::process_of_socket_inode(owner->inode);
  if (owner->inode == 0 && pid && proofs && proofs->holds(*pid)) return PeerSame{};
  if (pid) return PeerRefused{fmt::format("process {} runs as another account", *pid)};
  return PeerRefused{fmt::format("a process of uid {} runs as another account", owner->uid)};
}

std::optional<PeerAccount> tcp_peer_account_quick(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b) {
  std::optional<platform::SocketOwner> owner;
  try {
    owner = platform::sock_diag_socket_owner(a, b);
  } catch (const std::exception&) {
    return std::nullopt;  // the full check reads the text tables
  }
  if (!owner) return PeerUnknown{missing_socket_text(a, b)};
  if (owner->uid == ::geteuid()) return PeerSame{};
  return std::nullopt;  // the full check names the other process
}

std::string listener_owner_note(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string note;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = 0;
  socklen_t len = sizeof err;
  if ((r == 0 || (errno == EINPROGRESS && wait_fd(fd, POLLOUT, 1000))) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
    sockaddr_in local{}, remote{};
    socklen_t l1 = sizeof local, l2 = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2) == 0) {
      platform::Ipv4Endpoint me{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
      platform::Ipv4Endpoint them{ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
      PeerAccount a = tcp_peer_account_check(them, me, nullptr);
      if (std::holds_alternative<PeerSame>(a)) {
        note = " (the listener belongs to this account)";
      } else if (auto* ref = std::get_if<PeerRefused>(&a)) {
        note = fmt::format(" (the listener belongs to another account on this computer: {})", ref->text);
      } else {
        note = fmt::format(" (could not tell who listens there: {})", std::get<PeerUnknown>(a).text);
      }
    }
  }
  ::close(fd);
  return note;
}

std::filesystem::path identity_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "j8";
  return fmt::format("/tmp/j8-{}", ::geteuid());
}

std::filesystem::path identity_socket_path(const std::filesystem::path& dir, std::uint16_t port) {
  return dir / fmt::format("j8d-ident-{}-{}.sock", ::geteuid(), port);
}

std::variant<pid_t, std::string> identity_verdict(bool pid_read, pid_t pid, SameAccount answer) {
  if (answer == SameAccount::other) return std::string("the client runs as another account");
  if (answer == SameAccount::unreadable) return std::string("cannot read the client's token user");
  if (!pid_read || pid == 0) return std::string("cannot read the client's process id");
  return pid;
}

// ---- server ----

namespace {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol::socket;

// The named pipe's instance limit: sessions beyond it are closed at once.
constexpr std::size_t kMaxSessions = 255;

// Runs `op` against a time limit; false on time-out (the operation is
// cancelled) or error.
template <class Op>
asio::awaitable<bool> within_limit(Op op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(kByteLimitMs));
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(r);
  co_return !ec && n == 1;
}

}  // namespace

// All of the server runs on one strand of the runtime: the acceptor, every
// session and the stop. A session costs no thread; it ends when its client
// closes the connection or the server stops.
struct IdentityServer::Impl : std::enable_shared_from_this<IdentityServer::Impl> {
  Impl(async::Executor ex, std::filesystem::path p, std::shared_ptr<IdentityProofTable> t)
      : path(std::move(p)), proofs(std::move(t)), strand(asio::make_strand(ex)), acceptor(strand) {}

  std::filesystem::path path;
  std::shared_ptr<IdentityProofTable> proofs;
  asio::strand<async::Executor> strand;
  asio::local::stream_protocol::acceptor acceptor;
  // On the strand only.
  bool stopping = false;
  std::map<unix_socket*, std::optional<std::uint64_t>> sessions;  // open sessions and their proofs

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (stopping) break;
      if (ec) {
        asio::steady_timer pause(strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (sessions.size() >= kMaxSessions) {
        log::warn(kLog, "identity pipe: {} sessions open already; closing a new one", kMaxSessions);
        continue;  // `sock` closes here
      }
      asio::co_spawn(strand, session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> session(unix_socket sock) {
    auto self = shared_from_this();
    sessions[&sock];
    try {
      co_await serve(sock);
    } catch (const std::exception& e) {
      log::warn(kLog, "identity pipe: session failed: {}", e.what());
    }
    if (auto it = sessions.find(&sock); it != sessions.end()) {
      if (it->second) proofs->remove(*it->second);
      sessions.erase(it);
    }
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  asio::awaitable<void> serve(unix_socket& sock) {
    unsigned char byte = 0;
    if (!co_await within_limit(asio::async_read(sock, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable))) ||
        byte != kIdentityRequestByte || stopping) {
      co_return;
    }
    auto cred = platform::peer_credentials(sock.native_handle());
    SameAccount answer = !cred ? SameAccount::unreadable
                               : (cred->uid == ::geteuid() ? SameAccount::same : SameAccount::other);
    std::optional<std::uint64_t> id;
    auto verdict = identity_verdict(cred.has_value(), cred ? cred->pid : 0, answer);
    if (auto* pid = std::get_if<pid_t>(&verdict)) {
      id = proofs->record(*pid);
      if (!id) log::warn(kLog, "identity pipe: {} live proofs already; not recording pid {}", IdentityProofTable::kMaxLive, *pid);
    } else {
      log::warn(kLog, "identity pipe: no proof ({})", std::get<std::string>(verdict));
    }
    sessions[&sock] = id;
    unsigned char reply = id ? 1 : 0;
    bool sent = co_await within_limit(asio::async_write(sock, asio::buffer(&reply, 1), asio::as_tuple(asio::use_awaitable)));
    if (id && sent && !stopping) {
      // The proof lives until the client closes its end (or the server stops):
      // the first read that completes, in any way, ends it.
      char buf[16];
      co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    }
  }

  // On the strand: no new sessions, every open one ends, every proof goes.
  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& [sock, id] : sessions) {
      if (id) proofs->remove(*id);
      id.reset();
      sock->close(ignored);
    }
  }
};

std::unique_ptr<IdentityServer> IdentityServer::start(std::filesystem::path socket_path,
                                                      std::shared_ptr<IdentityProofTable> proofs) {
  async::Runtime* rt = async::Runtime::current();
  if (!rt) {
    log::error(kLog, "SEC2-23: no runtime to serve the identity socket {} on", socket_path.string());
    return nullptr;
  }
  auto impl = std::make_shared<Impl>(rt->executor(), std::move(socket_path), std::move(proofs));
  try {
    fs::ensure_private_dir(impl->path.parent_path());
  } catch (const std::exception& e) {
    log::error(kLog, "SEC2-23: cannot make the identity socket's folder ({}); elevated local callers will be refused",
               error_chain(e));
    return nullptr;
  }
  if (auto why = fs::check_private_path(impl->path.parent_path())) {
    log::error(kLog, "SEC2-23: the identity socket's folder {} is not private ({}); not serving it",
               impl->path.parent_path().string(), *why);
    return nullptr;
  }
  if (impl->path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    log::error(kLog, "SEC2-23: the identity socket path {} is too long", impl->path.string());
    return nullptr;
  }
  // A socket left by an earlier daemon of this account; the folder is ours.
  ::unlink(impl->path.c_str());
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint where(impl->path.string());
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(64, ec);
  if (ec) {
    log::error(kLog, "SEC2-23: identity pipe {} is already taken ({}); not serving it until it is free, so elevated "
               "local callers are refused meanwhile", impl->path.string(), ec.message());
    return nullptr;
  }
  ::chmod(impl->path.c_str(), 0600);
  log::info(kLog, "identity pipe {} ready (SEC2-23)", impl->path.string());
  asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
  return std::unique_ptr<IdentityServer>(new IdentityServer(std::move(impl)));
}

IdentityServer::IdentityServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

IdentityServer::~IdentityServer() {
  std::promise<void> stopped;
  auto done = stopped.get_future();
  asio::post(impl_->strand, [impl = impl_, &stopped] {
    impl->stop();
    stopped.set_value();
  });
  done.wait();
  ::unlink(impl_->path.c_str());
}

const std::filesystem::path& IdentityServer::path() const { return impl_->path; }

// ---- client ----

bool prove_identity_to_daemon(const std::filesystem::path& socket_path, std::uint16_t port) {
  static std::mutex mu;
  static std::map<std::uint16_t, int> proven;  // the descriptors stay open for the process's life
  std::lock_guard lock(mu);
  if (proven.contains(port)) return true;
  auto fail = [](std::string_view why) {
    J8_LOG_DEBUG(kLog, "identity proof to the local daemon: {}", why);
    return false;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof addr.sun_path) return fail("the identity socket path is too long");
  std::strcpy(addr.sun_path, socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  int tries = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog stands for all instances busy: retry 10 times, 100 ms apart.
    if (errno != EAGAIN || ++tries > 10) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return fail(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  unsigned char byte = kIdentityRequestByte, reply = 0;
  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  if (!wait_fd(fd, POLLIN, 3000)) {
    ::close(fd);
    return fail("no answer on the identity pipe");
  }
  if (::recv(fd, &reply, 1, 0) != 1 || reply != 1) {
    ::close(fd);
    return fail("j8d did not record the identity proof");
  }
  proven[port] = fd;
  return true;
}

}  // namespace j8::daemon::security
