/*
 * Listens on a Unix-domain socket and, for each client that sends the request byte, looks up the
 * peer's credentials and records its pid in the shared proof table while the connection stays
 * open. start() prepares the folder, binds the socket and spawns the accept loop, which spawns one
 * coroutine per connection. The session map and the stop flag have no mutex, because only code on
 * the one strand touches them. The destructor therefore posts the stop to that strand and waits
 * for it.
 */
#include "j8/daemon/security/identity.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <future>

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

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/log/log.hpp"
#include "platform/peer_credentials.hpp"

namespace j8::daemon::security {

namespace {

constexpr std::string_view kIdentityLog = "j8::daemon::localpeer::imp::ident";
// Applied separately to reading the request and writing the reply, so a silent client gives up its
// place in the session map after five seconds.
constexpr int kByteLimitMs = 5000;

}  // namespace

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
  // The first branch to finish wins and the other is cancelled: index 0 is the transfer, index 1
  // the timer. With as_tuple a failed transfer is a value, not an exception, so it also wins the
  // race and its error shows up in `ec`.
  auto r = co_await async::on_own_strand(std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(r);
  // Both callers transfer a single byte, so a count of 1 means the whole transfer was done.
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
  // The key is the address of the socket in session()'s coroutine frame, so an entry must be
  // erased before that frame ends. The value is empty until serve() has recorded a proof.
  std::map<unix_socket*, std::optional<std::uint64_t>> sessions;  // open sessions and their proofs

  asio::awaitable<void> accept_loop() {
    // The coroutine is detached, so this reference is what keeps the Impl alive across its
    // suspensions.
    auto self = shared_from_this();
    while (!stopping) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // stop() closes the acceptor, which completes the pending accept with an error. Testing the
      // flag before `ec` ends the loop instead of pausing and retrying.
      if (stopping) break;
      if (ec) {
        // An error that persists, such as running out of descriptors, would otherwise make this
        // loop spin.
        asio::steady_timer pause(strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (sessions.size() >= kMaxSessions) {
        log::warn(kIdentityLog, "identity pipe: {} sessions open already; closing a new one", kMaxSessions);
        continue;  // `sock` closes here
      }
      asio::co_spawn(strand, session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> session(unix_socket sock) {
    auto self = shared_from_this();
    // Creates an entry without a proof before the first suspension, so that stop() can find and
    // close this socket.
    sessions[&sock];
    try {
      co_await serve(sock);
    } catch (const std::exception& e) {
      log::warn(kIdentityLog, "identity pipe: session failed: {}", e.what());
    }
    // After a stop() the entry is still here but its id is empty, so the proof is not removed a
    // second time.
    if (auto it = sessions.find(&sock); it != sessions.end()) {
      if (it->second) proofs->remove(*it->second);
      sessions.erase(it);
    }
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  asio::awaitable<void> serve(unix_socket& sock) {
    unsigned char byte = 0;
    // The stop flag is tested after the read, as stop() may have run on the strand while this
    // coroutine was suspended.
    if (!co_await within_limit(asio::async_read(sock, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable))) ||
        byte != kIdentityRequestByte || stopping) {
      co_return;
    }
    // The account is looked up from the socket handle; the client's only input is the request
    // byte.
    auto cred = platform::peer_credentials(sock.native_handle());
    SameAccount answer = !cred ? SameAccount::unreadable
                               : (cred->uid == ::geteuid() ? SameAccount::same : SameAccount::other);
    std::optional<std::uint64_t> id;
    // The verdict holds either the pid to record or a text saying why there is no proof. The pid 0
    // is passed only when there are no credentials.
    auto verdict = identity_verdict(cred.has_value(), cred ? cred->pid : 0, answer);
    if (auto* pid = std::get_if<pid_t>(&verdict)) {
      id = proofs->record(*pid);
      if (!id) log::warn(kIdentityLog, "identity pipe: {} live proofs already; not recording pid {}", IdentityProofTable::kMaxLive, *pid);
    } else {
      log::warn(kIdentityLog, "identity pipe: no proof ({})", std::get<std::string>(verdict));
    }
    // Nothing suspends between recording the proof and this line, so stop() cannot run in between
    // and miss it. It must come before the reply is awaited.
    sessions[&sock] = id;
    unsigned char reply = id ? 1 : 0;
    // A refused client also gets its answer, the byte 0, and then the session ends.
    bool sent = co_await within_limit(asio::async_write(sock, asio::buffer(&reply, 1), asio::as_tuple(asio::use_awaitable)));
    if (id && sent && !stopping) {
      // The proof lives until the client closes its end (or the server stops):
      // the first read that completes, in any way, ends it.
      char buf[16];
      // This read has no time limit, since the client decides how long it needs the proof.
      co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    }
  }

  // On the strand: no new sessions, every open one ends, every proof goes.
  void stop() {
    // Set before anything is closed, so that each coroutine woken by a cancelled operation already
    // sees it.
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Entries are not erased here: closing a socket only queues the waiting coroutine, which
    // erases its own entry later on the strand. The map therefore does not change under this loop.
    for (auto& [sock, id] : sessions) {
      if (id) proofs->remove(*id);
      id.reset();
      sock->close(ignored);
    }
  }
};

// Each failure returns before the accept loop is spawned, so the local pointer is still the only
// owner of the Impl and releasing it closes the acceptor.
std::unique_ptr<IdentityServer> IdentityServer::start(std::filesystem::path socket_path,
                                                      std::shared_ptr<IdentityProofTable> proofs) {
  async::Runtime* rt = async::Runtime::current();
  if (!rt) {
    log::error(kIdentityLog, "SEC2-23: no runtime to serve the identity socket {} on", socket_path.string());
    return nullptr;
  }
  auto impl = std::make_shared<Impl>(rt->executor(), std::move(socket_path), std::move(proofs));
  try {
    fs::ensure_private_dir(impl->path.parent_path());
  } catch (const std::exception& e) {
    log::error(kIdentityLog, "SEC2-23: cannot make the identity socket's folder ({}); elevated local callers will be refused",
               error_chain(e));
    return nullptr;
  }
  if (auto why = fs::check_private_path(impl->path.parent_path())) {
    log::error(kIdentityLog, "SEC2-23: the identity socket's folder {} is not private ({}); not serving it",
               impl->path.parent_path().string(), *why);
    return nullptr;
  }
  // The path needs room for its terminating NUL: where sun_path has 108 bytes, as on Linux, 107
  // bytes fit and 108 do not.
  if (impl->path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    log::error(kIdentityLog, "SEC2-23: the identity socket path {} is too long", impl->path.string());
    return nullptr;
  }
  // A socket left by an earlier daemon of this account; the folder is ours.
  ::unlink(impl->path.c_str());
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint where(impl->path.string());
  impl->acceptor.open(where.protocol(), ec);
  // Each step runs only when the one before succeeded, so `ec` keeps the first failure.
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(64, ec);
  if (ec) {
    log::error(kIdentityLog, "SEC2-23: identity pipe {} is already taken ({}); not serving it until it is free, so elevated "
               "local callers are refused meanwhile", impl->path.string(), ec.message());
    return nullptr;
  }
  ::chmod(impl->path.c_str(), 0600);
  log::info(kIdentityLog, "identity pipe {} ready (SEC2-23)", impl->path.string());
  asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
  return std::unique_ptr<IdentityServer>(new IdentityServer(std::move(impl)));
}

IdentityServer::IdentityServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The lambda may refer to the local promise because the destructor waits for it. Waiting on a
// runtime worker could block the very thread that stop() needs. Coroutines still winding down keep
// the Impl alive after this returns.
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

}  // namespace j8::daemon::security
