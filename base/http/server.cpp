#include "base/http/server.hpp"

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs/fd.hpp"
#include "base/http/byte_stream.hpp"
#include "base/http/byte_stream_adapter.hpp"
#include "base/http/client_watch.hpp"
#include "base/http/connections.hpp"
#include "base/http/content_length.hpp"
#include "base/http/error_response.hpp"
#include "base/http/head.hpp"
#include "base/http/raw_upgrade.hpp"
#include "base/http/request_parse.hpp"
#include "base/http/request_target.hpp"
#include "base/http/upgrade.hpp"
#include "base/http/websocket_upgrade.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"

namespace j8::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using detail::ByteStreamAdapter;
using detail::Connection;
using detail::ConnectionTable;
using detail::Parser;
using detail::Wait;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLog = "j8::daemon::http";

// Unread request body discarded after the answer, so that the client sees the
// answer rather than a reset.
constexpr std::uint64_t kLingerBytes = 64ull << 20;
// A whole answer goes out in slices of this, each under the send time-out.
constexpr std::size_t kSendSlice = 1 << 20;
// A streamed body is taken from its producer in pieces of this.
constexpr std::size_t kStreamPiece = 256 << 10;
// A file body: the most one sendfile(2) call is asked for, and how much is
// sent before other connections on the thread get a turn.
constexpr std::size_t kFileSlice = 16 << 20;
constexpr std::uint64_t kFileTurn = 64 << 20;
// A socket body: the pipe its bytes pass through, and the most one splice(2)
// call moves.
constexpr int kSplicePipe = 1 << 20;
constexpr std::size_t kSpliceSlice = 1 << 20;
// How often the deadlines of the connections are looked over.
constexpr std::chrono::milliseconds kSweepEvery{250};
// After the stop's grace: how long ended connections get to unwind.
constexpr std::chrono::seconds kStopUnwind{3};
// Running out of descriptors is over once accepting has worked this long.
constexpr std::chrono::seconds kStarvedQuiet{10};

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A read of the body after the table ended the connection.
std::string ended_read_text(const Connection& conn, const ServerLimits& l) {
  switch (conn.ending()) {
    case detail::Ending::timeout:
      if (conn.ended_while() == Wait::body) {
        return fmt::format("the client sent nothing for {} s while sending the body", whole_seconds(l.body_timeout));
      }
      if (conn.ended_while() == Wait::send) {
        return fmt::format("the client took nothing for {} s", whole_seconds(l.send_timeout));
      }
      break;
    case detail::Ending::too_slow:
      return fmt::format("the client sent the body too slowly: {} bytes in {} s, below {} bytes a second",
                         conn.body_bytes(), whole_seconds(conn.body_waited()), l.body_min_rate);
    case detail::Ending::replaced:
      return fmt::format(
          "the server was full and the client sent the body slower than {} bytes a second, or for more than {} s",
          l.body_min_rate, whole_seconds(l.body_total_at_cap));
    default:
      break;
  }
  return "the server is stopping";
}

// A TCP connection handed over after a 101 answer, as a ByteStream: what the
// server read past the request head comes first.
class UpgradedSocket final : public ByteStream {
 public:
  UpgradedSocket(tcp::socket socket, std::string early) : socket_(std::move(socket)), early_(std::move(early)) {}
  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    if (into.empty()) co_return 0;
    if (std::size_t n = early_.take(into)) co_return n;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  asio::awaitable<std::size_t> write_some(std::span<const char> from) override {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(from.data(), from.size()), kTuple);
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  void shutdown_send() override {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // The descriptor stays open until the object goes: a shutdown is safe
  // from any thread, where a close beside a pending operation is not.
  void close() override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

 private:
  tcp::socket socket_;
  EarlyBytes early_;
};

// The task of a connection handed over: the answer's function lives in its
// frame, as long as the task.
asio::awaitable<void> run_raw_upgrade(std::function<asio::awaitable<void>(std::shared_ptr<ByteStream>)> fn,
                                      std::shared_ptr<ByteStream> upgraded) {
  co_await fn(std::move(upgraded));
}

void shutdown_send(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}
void shutdown_send(ByteStreamAdapter& s) { s.stream().shutdown_send(); }
void shutdown_both(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// A body of a declared length is read straight from the connection into the
// handler's buffer (what the head's read left in the buffer first): large
// reads, one copy. A chunked body goes through the parser.
template <class Stream>
class BeastBody final : public BodySource {
 public:
  BeastBody(Stream& s, beast::flat_buffer& b, Parser& p, bool expect_continue, Connection& conn,
            const ServerLimits& limits)
      : stream_(s), buf_(b), parser_(p), expect_continue_(expect_continue), conn_(conn), limits_(limits) {
    head_fields_ = static_cast<std::size_t>(std::distance(p.get().begin(), p.get().end()));
    conn_.start_body();
    if (!p.chunked() && !p.is_done()) {
      if (auto left = p.content_length_remaining()) {
        direct_ = true;
        remaining_ = *left;
      }
    }
  }

  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    if (done()) co_return 0;
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn_.wait(Wait::send, limits_.send_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      conn_.busy();
      if (ec) throw BodyReadError(conn_.ended() ? ended_read_text(conn_, limits_) : ec.message());
    }
    if (direct_) co_return co_await read_direct(into);
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = into.data();
      body.size = into.size();
      const std::size_t buffered = buf_.size();
      conn_.wait_body(limits_);
      auto ec = co_await fill_for_parser();
      std::size_t used = 0;
      if (!ec) std::tie(ec, used) = co_await bhttp::async_read_some(stream_, buf_, parser_, kTuple);
      // What came from the socket: what the buffer grew by, and what the
      // parser took from it.
      conn_.body_came(buf_.size() + used - buffered);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (conn_.ended()) throw BodyReadError(ended_read_text(conn_, limits_));
        if (detail::is_malformed_body(ec)) {
          throw BodyMalformed(ec == bhttp::error::buffer_overflow
                                  ? "a chunk header or the trailer is too large"
                                  : ec.message());
        }
        throw BodyReadError(ec.message());
      }
      if (parser_.is_done()) {
        if (auto problem = detail::check_fields(parser_, head_fields_, limits_)) {
          throw BodyMalformed("the trailer is too large: " + *problem);
        }
      }
      std::size_t got = into.size() - body.size;
      if (got > 0) co_return got;
    }
    co_return 0;
  }
  bool done() const override { return direct_ ? remaining_ == 0 : parser_.is_done(); }

 private:
  asio::awaitable<std::size_t> read_direct(std::span<char> into) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_));
    if (want == 0) co_return 0;
    if (buf_.size() > 0) {
      std::size_t n = asio::buffer_copy(asio::buffer(into.data(), want), buf_.data());
      buf_.consume(n);
      remaining_ -= n;
      conn_.body_came(n);
      co_return n;
    }
    conn_.wait_body(limits_);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), want), kTuple);
    conn_.body_came(n);
    if (ec) {
      if (conn_.ended()) throw BodyReadError(ended_read_text(conn_, limits_));
      // The client closed before the whole body came: as the parser says it.
      if (ec == asio::error::eof) throw BodyReadError(make_error_code(bhttp::error::partial_message).message());
      throw BodyReadError(ec.message());
    }
    remaining_ -= n;
    co_return n;
  }

  // Reads until the parser may be handed the buffer (see
  // wants_more_before_put); the end of the stream there is a cut body.
  asio::awaitable<beast::error_code> fill_for_parser() {
    while (detail::wants_more_before_put(parser_, buf_.size())) {
      auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(detail::kChunkedRestMin), kTuple);
      if (ec == asio::error::eof) co_return bhttp::error::partial_message;
      if (ec) co_return ec;
      buf_.commit(n);
    }
    co_return beast::error_code{};
  }

  Stream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool expect_continue_;
  Connection& conn_;
  const ServerLimits& limits_;
  std::size_t head_fields_ = 0;
  bool direct_ = false;
  std::uint64_t remaining_ = 0;
};

Request to_request(Parser& p) {
  auto& h = p.get();
  Request r;
  r.method_name = std::string(h.method_string());
  r.method = method_from_text(r.method_name);
  r.target = std::string(h.target());
  for (const auto& f : h) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (auto absolute = split_absolute_target(r.target)) {
    // The authority of an absolute target is the request's host: the checks
    // of the Host field see it.
    r.target = std::move(absolute->origin_form);
    r.headers.set("Host", std::move(absolute->authority));
  }
  return r;
}

// Why the body's framing is refused: the one reading of the head's fields
// (declared_request_framing), and the parser's own, which must agree with it.
std::optional<std::string> framing_problem(const Parser& p, const Headers& fields) {
  using Kind = RequestFraming::Kind;
  const RequestFraming f = declared_request_framing(fields, p.get().version());
  if (f.kind == Kind::invalid) return f.problem;
  const auto length = p.content_length();
  const bool agrees = f.kind == Kind::chunked  ? p.chunked()
                      : f.kind == Kind::length ? !p.chunked() && length && *length == f.length
                                               : !p.chunked() && !length;
  if (!agrees) return std::string("the fields give the body's length in a way that is not supported");
  return std::nullopt;
}

// Completes when the client of a request that was read whole closes or
// resets the connection. Bytes waiting behind the request (a pipelined one)
// are not consumed: the close behind them cannot be seen, so it waits for
// its caller's cancellation only, as it does while the body is unread.
asio::awaitable<void> client_gone(tcp::socket& socket, const beast::flat_buffer& buf, const BodySource& body) {
  while (body.done() && buf.size() == 0) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
    char c = 0;
    const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n > 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
  }
  co_await async::until_cancelled();
}

// The connection's stay in the table; released before its socket closes
// (declared after the socket's owner), also when a failure unwinds.
struct Admission {
  ConnectionTable& table;
  std::shared_ptr<Connection> conn;
  ~Admission() { table.release(*conn); }
};

std::size_t default_max_connections() {
  rlimit r{};
  std::size_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) soft = r.rlim_cur;
  // Half the descriptors at most: the rest stay for files, pipes and the
  // daemon's own clients.
  return std::clamp<std::size_t>(soft / 2, 16, 4096);
}

// The answer to a connection beyond a cap.
Response refusal(detail::Refusal why) {
  Response res;
  res.status = 503;
  res.headers.add("content-type", "application/json");
  res.headers.add("Retry-After", "1");
  res.body = why == detail::Refusal::total
                 ? R"({"error":"unavailable","message":"too many open connections to j8d; try again later"})"
                 : R"({"error":"unavailable","message":"too many open connections from this address; try again later"})";
  return res;
}

// Sent on a connection that is not admitted; the socket is not read.
std::string refusal_text(const Response& res) { return whole_body_head(res, 11, false) + res.body; }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  Handler handler;
  tcp::acceptor acceptor;
  ServerLimits limits;
  AdmissionCheck admission;
  ReservedRequest reserved_request;
  std::unique_ptr<ConnectionTable> table;
  std::mutex table_mu;  // only while the table is made
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};  // run() completed
  std::atomic<bool> starved{false};
  std::atomic<bool> sweeping{false};  // the deadline sweep was started
  // One warning per kind of trouble until it clears.
  std::atomic<bool> refusing{false};

  asio::strand<asio::any_io_executor> timers{asio::make_strand(ex)};
  asio::steady_timer sweep_timer{timers};
  asio::steady_timer accept_timer{timers};

  Impl(asio::any_io_executor e, Handler h) : ex(e), handler(std::move(h)), acceptor(e) {}

  bool is_stopping() const { return stopping.load(); }

  // Once, by listen() or the first stream served without a listener.
  void make_table() {
    std::lock_guard lock(table_mu);
    if (table) return;
    if (limits.max_connections == 0) limits.max_connections = default_max_connections();
    // No request may use a reserve that nobody named.
    if (!reserved_request) limits.reserved_per_share = 0;
    table = std::make_unique<ConnectionTable>(limits);
  }

  // Once, by run() or the first stream served without a listener.
  void start_sweep() {
    if (!sweeping.exchange(true)) asio::co_spawn(timers, sweep(shared_from_this()), [](std::exception_ptr) {});
  }

  // A static coroutine: its frame keeps the server's state alive.
  static asio::awaitable<void> sweep(std::shared_ptr<Impl> self) {
    while (!self->is_stopping()) {
      self->sweep_timer.expires_after(kSweepEvery);
      auto [ec] = co_await self->sweep_timer.async_wait(kTuple);
      if (ec && self->is_stopping()) break;
      self->table->sweep();
    }
    // Still enforcing deadlines while requests finish after a stop.
    while (self->table->size() > 0 && !self->finished.load()) {
      self->sweep_timer.expires_after(kSweepEvery);
      auto [ec] = co_await self->sweep_timer.async_wait(kTuple);
      if (ec == asio::error::operation_aborted) break;
      self->table->sweep();
    }
  }

  // Writes `bytes` under the send time-out of each slice.
  template <class Stream>
  asio::awaitable<void> send(Stream& stream, Connection& conn, std::array<asio::const_buffer, 2> parts) {
    for (auto& part : parts) {
      while (part.size() > 0) {
        std::size_t n = std::min(part.size(), kSendSlice);
        conn.wait(Wait::send, limits.send_timeout);
        co_await asio::async_write(stream, asio::buffer(part.data(), n), asio::use_awaitable);
        part += n;
      }
    }
    conn.busy();
  }

  // Sends the file range with sendfile(2): the socket takes what fits, and
  // the connection waits, under the send time-out, until it takes more. A
  // connection ended meanwhile (shutdown) fails the next call.
  asio::awaitable<void> send_file(tcp::socket& socket, Connection& conn, const FileBody& f) {
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) throw beast::system_error(ec);
    off_t at = static_cast<off_t>(f.offset());
    std::uint64_t left = f.length();
    std::uint64_t turn = 0;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileSlice));
      ssize_t n = ::sendfile(socket.native_handle(), f.fd(), &at, want);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        turn += static_cast<std::uint64_t>(n);
        if (turn >= kFileTurn) {
          turn = 0;
          co_await asio::post(socket.get_executor(), asio::use_awaitable);
        }
        continue;
      }
      // The file shrank below the length the head announced: the answer
      // cannot be completed, so the connection ends.
      if (n == 0) throw std::runtime_error("the file ended before the length that was announced");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw beast::system_error(beast::error_code(errno, boost::system::system_category()), "sendfile");
      }
      conn.wait(Wait::send, limits.send_timeout);
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      conn.busy();
      if (wait_ec) throw beast::system_error(wait_ec);
    }
  }

  // A socket body after its prefix: socket to pipe to socket with splice(2),
  // each step taking what is there without waiting; a wait only when neither
  // side can move (for room at the caller while the pipe holds bytes, else
  // for the source's data). A source that ends short of the length ends the
  // connection.
  asio::awaitable<void> send_socket(tcp::socket& socket, Connection& conn, SocketBody& b) {
    std::uint64_t left = b.length - std::min<std::uint64_t>(b.length, b.prefix.size());
    if (left == 0) co_return;
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) throw beast::system_error(ec);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw beast::system_error(beast::error_code(errno, boost::system::system_category()), "pipe2");
    }
    const fs::Fd pipe_r(pipe_fds[0]), pipe_w(pipe_fds[1]);
    int room = ::fcntl(pipe_w.get(), F_SETPIPE_SZ, kSplicePipe);
    if (room <= 0) room = ::fcntl(pipe_w.get(), F_GETPIPE_SZ);
    const std::size_t capacity = room > 0 ? static_cast<std::size_t>(room) : 65536;
    auto failed = [](const char* what) {
      throw beast::system_error(beast::error_code(errno, boost::system::system_category()), what);
    };
    std::size_t held = 0;
    std::uint64_t turn = 0;
    while (left > 0 || held > 0) {
      bool moved = false;
      if (left > 0 && held < capacity) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity - held));
        ssize_t n = ::splice(b.fd, nullptr, pipe_w.get(), nullptr, std::min(want, kSpliceSlice),
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          held += static_cast<std::size_t>(n);
          moved = true;
        } else if (n == 0) {
          throw std::runtime_error("the body ended before the length that was announced");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          failed("splice");
        }
      }
      if (held > 0) {
        // "More" only while the source has more: the last piece goes out at once.
        ssize_t n = ::splice(pipe_r.get(), nullptr, socket.native_handle(), nullptr, held,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (left > 0 ? SPLICE_F_MORE : 0));
        if (n > 0) {
          held -= static_cast<std::size_t>(n);
          turn += static_cast<std::uint64_t>(n);
          moved = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          if (n == 0) errno = EPIPE;
          failed("splice");
        }
      }
      if (moved) {
        if (turn >= kFileTurn) {
          turn = 0;
          co_await asio::post(socket.get_executor(), asio::use_awaitable);
        }
        continue;
      }
      if (held > 0) {
        conn.wait(Wait::send, limits.send_timeout);
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        conn.busy();
        if (wait_ec) throw beast::system_error(wait_ec);
      } else {
        co_await b.wait_readable();
      }
    }
  }

  // Writes all of `bytes`: on a socket, what it takes at once is sent here,
  // without waiting (an asynchronous write that completes at once still
  // hands its completion to another thread: a wake-up per piece of a
  // streamed body), and the rest once it has room; another stream with its
  // own writes (without the adapter's task per write). The caller bounds
  // the time.
  static asio::awaitable<void> write_all(beast::tcp_stream& stream, std::string_view bytes) {
    auto& socket = stream.socket();
    while (!bytes.empty()) {
      ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        throw beast::system_error(beast::error_code(n == 0 ? EPIPE : errno, boost::system::system_category()),
                                  "send");
      }
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) throw beast::system_error(ec);
    }
  }
  static asio::awaitable<void> write_all(ByteStreamAdapter& stream, std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t n = co_await stream.stream().write_some(std::span<const char>(bytes.data(), bytes.size()));
      bytes.remove_prefix(n);
    }
  }

  // A streamed body of a declared length, taken from its producer in large
  // pieces and written as it comes: no framing to add, so no serializer.
  // A producer that ends short of the length ends the connection.
  template <class Stream>
  asio::awaitable<void> send_body_stream(Stream& stream, Connection& conn, Response& res, std::string_view head,
                                         std::uint64_t length) {
    conn.wait(Wait::send, limits.send_timeout);
    co_await write_all(stream, head);
    conn.busy();
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kStreamPiece)));
    while (length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
      std::size_t n = co_await res.body_stream(std::span<char>(piece.data(), want));
      if (n == 0) throw std::runtime_error("the body ended before the length that was announced");
      n = std::min(n, want);
      conn.wait(Wait::send, limits.send_timeout);
      co_await write_all(stream, std::string_view(piece.data(), n));
      conn.busy();
      length -= n;
    }
  }

  // A file into a stream that takes bytes made in place: read from the
  // page cache straight into the stream's own buffer, not through a piece
  // of ours. A block that is not cached is read on the blocking pool into
  // a piece, which is then written; that read also tells a failed read and
  // a file that ended short of the length announced.
  asio::awaitable<void> send_file_filled(ByteStreamAdapter& stream, Connection& conn, const FileBody& file,
                                         std::string_view head) {
    conn.wait(Wait::send, limits.send_timeout);
    co_await write_all(stream, head);
    conn.busy();
    const int fd = file.fd();
    std::uint64_t at = file.offset();
    std::uint64_t left = file.length();
    const ByteStream::Fill cached = [fd, &at](std::span<const std::span<char>> pieces) -> std::size_t {
      std::array<iovec, 64> v;
      const std::size_t count = std::min(pieces.size(), v.size());
      for (std::size_t i = 0; i < count; ++i) v[i] = iovec{pieces[i].data(), pieces[i].size()};
      for (;;) {
        const ssize_t r = ::preadv2(fd, v.data(), static_cast<int>(count), static_cast<off_t>(at), RWF_NOWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? static_cast<std::size_t>(r) : 0;
      }
    };
    std::vector<char> piece;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamPiece));
      conn.wait(Wait::send, limits.send_timeout);
      std::size_t n = std::min(co_await stream.stream().write_filled(want, cached), want);
      if (n == 0) {
        piece.resize(want);
        auto read_block = [fd, at, want, &piece]() -> ssize_t {
          for (;;) {
            const ssize_t r = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
            if (r < 0 && errno == EINTR) continue;
            return r < 0 ? -static_cast<ssize_t>(errno) : r;
          }
        };
        const ssize_t r = co_await async::run_blocking(std::move(read_block));
        if (r < 0) throw std::system_error(static_cast<int>(-r), std::generic_category(), "reading the file");
        if (r == 0) throw std::runtime_error("the file ended before the length that was announced");
        n = static_cast<std::size_t>(r);
        co_await write_all(stream, std::string_view(piece.data(), n));
      }
      conn.busy();
      at += n;
      left -= n;
    }
  }

  // A lent body of a declared length on a socket: each piece the producer
  // shows goes to the socket from where it lies and is given back once
  // sent, so the bytes are not copied on the way.
  asio::awaitable<void> send_body_lent(beast::tcp_stream& stream, Connection& conn, LentBody& body,
                                       std::string_view head, std::uint64_t length) {
    auto& socket = stream.socket();
    conn.wait(Wait::send, limits.send_timeout);
    co_await write_all(stream, head);
    conn.busy();
    while (length > 0) {
      auto pieces = co_await body.peek(static_cast<std::size_t>(std::min<std::uint64_t>(length, kStreamPiece)));
      if (pieces[0].size() + pieces[1].size() == 0) {
        throw std::runtime_error("the body ended before the length that was announced");
      }
      std::array<asio::const_buffer, 2> parts{asio::buffer(pieces[0]), asio::buffer(pieces[1])};
      const std::size_t shown = std::min<std::uint64_t>(length, parts[0].size() + parts[1].size());
      if (parts[0].size() > shown) parts[0] = asio::buffer(parts[0].data(), shown);
      parts[1] = asio::buffer(parts[1].data(), shown - parts[0].size());
      conn.wait(Wait::send, limits.send_timeout);
      std::size_t sent = 0;
      for (;;) {
        send_now(socket, parts);
        sent = shown - parts[0].size() - parts[1].size();
        if (sent > 0) break;
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        if (ec) throw beast::system_error(ec);
      }
      conn.busy();
      body.take(sent);
      length -= sent;
    }
  }

  // The declared length of a streamed body, where the answer has one.
  static std::optional<std::uint64_t> declared_length(const Response& res) {
    if (res.status < 200 || res.status == 204 || res.status == 304) return std::nullopt;
    if (res.body_file) return res.body_file->length();
    auto declared = declared_body_length(res.headers);
    if (declared.state != ContentLength::State::valid || res.headers.get("transfer-encoding")) return std::nullopt;
    return declared.value;
  }

  template <class Stream>
  asio::awaitable<void> write_response(Stream& stream, Connection& conn, Response& res, bool head,
                                       unsigned version, bool keep_alive) {
    // A file goes out with sendfile(2) on a TCP socket; other streams take
    // the same bytes from body_stream.
    if (std::is_same_v<Stream, beast::tcp_stream> && res.body_file) {
      std::string text = response_head(res, version, keep_alive, res.body_file->length());
      std::string_view left = text;
      conn.wait(Wait::send, limits.send_timeout);
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // The head waits in the socket for the file's first pages, so both
        // go out in one segment rather than the head alone.
        if (!head && res.body_file->length() > 0) left.remove_prefix(send_before_more(stream.socket(), left));
      }
      if (!left.empty()) co_await asio::async_write(stream, asio::buffer(left.data(), left.size()), asio::use_awaitable);
      conn.busy();
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (!head) co_await send_file(stream.socket(), conn, *res.body_file);
      }
      co_return;
    }
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (res.body_socket && !head) {
        std::string text = response_head(res, version, keep_alive, res.body_socket->length);
        text += std::string_view(res.body_socket->prefix).substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(res.body_socket->length, res.body_socket->prefix.size())));
        conn.wait(Wait::send, limits.send_timeout);
        co_await write_all(stream, text);
        conn.busy();
        co_await send_socket(stream.socket(), conn, *res.body_socket);
        co_return;
      }
    }
    if (!res.body_stream) {
      // A whole body: the head is written here, and head and body go out
      // together (the library's serializer costs more than the rest of a
      // small answer).
      // The head is written in this thread's room, kept from answer to
      // answer; what the socket does not take at once goes from a copy.
      thread_local std::string room;
      write_whole_body_head(room, res, version, keep_alive);
      const std::string_view body = res.body_bytes();
      if (room.size() + body.size() <= kSendSlice) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(room),
                                                head ? asio::const_buffer() : asio::buffer(body)};
        conn.wait(Wait::send, limits.send_timeout);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) send_now(stream.socket(), parts);
        if (parts[0].size() + parts[1].size() > 0) {
          std::string rest(static_cast<const char*>(parts[0].data()), parts[0].size());
          parts[0] = asio::buffer(rest);
          co_await asio::async_write(stream, parts, asio::use_awaitable);
        }
        conn.busy();
      } else {
        std::string text = room;
        co_await send(stream, conn, {asio::buffer(text), head ? asio::const_buffer() : asio::buffer(body)});
      }
      co_return;
    }
    if (auto length = declared_length(res); length && !head) {
      std::string text = response_head(res, version, keep_alive, *length);
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (res.body_lent) {
          co_await send_body_lent(stream, conn, *res.body_lent, text, *length);
          co_return;
        }
      } else {
        if (res.body_file && stream.stream().takes_filled()) {
          co_await send_file_filled(stream, conn, *res.body_file, text);
          co_return;
        }
      }
      co_await send_body_stream(stream, conn, res, text, *length);
      co_return;
    }
    // A body of unknown length goes in chunks; a given content-length is
    // left to the handler to keep.
    const bool chunked = !res.headers.get("content-length") && !head;
    std::string text = streamed_head(res, version, keep_alive, chunked);
    conn.wait(Wait::send, limits.send_timeout);
    co_await write_all(stream, text);
    conn.busy();
    if (head) co_return;
    std::vector<char> piece(kStreamPiece);
    std::string framed;
    while (true) {
      std::size_t n = co_await res.body_stream(piece);
      std::string_view bytes(piece.data(), n);
      if (chunked) {
        framed.clear();
        append_chunk(framed, bytes);
        bytes = framed;
      }
      if (!bytes.empty()) {
        conn.wait(Wait::send, limits.send_timeout);
        co_await write_all(stream, bytes);
        conn.busy();
      }
      if (n == 0) break;
    }
  }

  // Reads and drops what is left of a body the handler did not read, then
  // lets the connection close.
  template <class Stream>
  asio::awaitable<void> linger(Stream& stream, Connection& conn) {
    shutdown_send(stream);
    conn.wait(Wait::linger, limits.linger);
    std::array<char, 65536> sink;
    std::uint64_t total = 0;
    while (total < kLingerBytes) {
      auto [e, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (e) break;
      total += n;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Connection> admitted, Extensions marks) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    Admission admission{*table, std::move(admitted)};
    try {
      {
        beast::error_code ec;
        auto remote = stream.socket().remote_endpoint(ec);
        auto local = stream.socket().local_endpoint(ec);
        if (ec) co_return;
        marks.insert(PeerAddress{remote.address().to_string(), remote.port(), local.address().to_string(),
                                 local.port()});
      }
      co_await serve_requests(stream, *admission.conn, std::move(marks), true, limits.head_timeout);
    } catch (const boost::system::system_error& e) {
      // The peer went away or the connection was ended: routine.
      log::debug(kLog, "connection from {} ended: {}", admission.conn->peer(), e.what());
    } catch (const std::exception& e) {
      // One connection that fails ends; the others go on.
      log::warn(kLog, "connection from {} dropped after a failure: {}", admission.conn->peer(), e.what());
    } catch (...) {
      log::warn(kLog, "connection from {} dropped after an unknown failure", admission.conn->peer());
    }
    table->release(*admission.conn);
    shutdown_both(stream);
  }

  // One stream that arrived another way, served like an accepted socket;
  // `marks` go on each of its requests.
  asio::awaitable<std::string> serve_byte_stream(std::shared_ptr<ByteStream> s, std::string peer, Extensions marks,
                                                 std::chrono::milliseconds head_limit) {
    auto self = shared_from_this();
    ByteStreamAdapter stream(co_await asio::this_coro::executor, s);
    detail::Refusal why{};
    auto conn = table->admit([raw = s.get()] { raw->close(); }, peer, why);
    if (!conn) {
      s->close();
      co_return why == detail::Refusal::total ? "too many open connections" : "too many open connections from this peer";
    }
    Admission admission{*table, std::move(conn)};
    std::string error;
    try {
      co_await serve_requests(stream, *admission.conn, std::move(marks), true, head_limit);
      if (admission.conn->ended()) error = stream_ending_text(*admission.conn);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
    table->release(*admission.conn);
    s->close();
    co_return error;
  }

  // Why the table ended a stream served without a listener; "" for a stop.
  static std::string stream_ending_text(const Connection& conn) {
    switch (conn.ending()) {
      case detail::Ending::timeout:
        return conn.ended_while() == Wait::head ? "the request head did not arrive in time"
                                                : "the peer stopped reading or sending";
      case detail::Ending::too_slow:
        return "the peer sent the body too slowly";
      case detail::Ending::replaced:
        return "the stream made room for another while it sat unused";
      default:
        return "";
    }
  }

  // Reads a request head as the library's async_read_header does (the same
  // buffer bounds and the same errors), with the socket's own reads: its
  // composed operations and the stream's wrapper cost more than parsing a
  // small head. What is buffered (a pipelined request) is parsed first.
  static asio::awaitable<beast::error_code> read_head(tcp::socket& socket, beast::flat_buffer& buf,
                                                     Parser& parser) {
    beast::error_code ec;
    while (true) {
      if (buf.size() > 0) {
        buf.consume(parser.put(buf.data(), ec));
        if (ec != bhttp::error::need_more) {
          if (ec || parser.is_header_done()) co_return ec;
        }
        ec = {};
      }
      const std::size_t size = beast::read_size(buf, 65536);
      if (size == 0) co_return bhttp::error::buffer_overflow;
      asio::mutable_buffer room;
      try {
        room = buf.prepare(size);
      } catch (const std::length_error&) {
        co_return bhttp::error::buffer_overflow;
      }
      auto [read_ec, n] = co_await socket.async_read_some(room, kTuple);
      buf.commit(n);
      if (read_ec == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::error::end_of_stream;
        parser.put_eof(ec);
        co_return ec;
      }
      if (read_ec) co_return read_ec;
    }
  }

  // Sends what the socket takes at once of `parts`, in one call, and
  // removes it from them. An asynchronous write that completes at once still
  // hands its completion to another thread: for a small answer, a wake-up
  // and a move of the connection's task per request.
  // What the socket takes of `bytes` at once, marked as followed by more
  // (sent together with what comes next on the socket).
  static std::size_t send_before_more(tcp::socket& socket, std::string_view bytes) {
    ssize_t n;
    do {
      n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  static void send_now(tcp::socket& socket, std::array<asio::const_buffer, 2>& parts) {
    std::array<iovec, 2> io{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      io[i].iov_base = const_cast<void*>(parts[i].data());
      io[i].iov_len = parts[i].size();
    }
    msghdr msg{};
    msg.msg_iov = io.data();
    msg.msg_iovlen = io.size();
    ssize_t n;
    do {
      n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      throw beast::system_error(beast::error_code(errno, boost::system::system_category()), "sendmsg");
    }
    auto sent = static_cast<std::size_t>(n);
    for (auto& part : parts) {
      const std::size_t k = std::min(sent, part.size());
      part += k;
      sent -= k;
    }
  }

  // Starts the wait for the next head; false once the server stops. Either
  // stop() sees the connection waiting and ends it, or the connection sees
  // the server stopping.
  bool wait_for_head(Connection& conn, std::chrono::milliseconds limit) {
    conn.wait(Wait::head, limit);
    return !is_stopping();
  }

  // `upgradable`: a socket that a WebSocket may take over.
  template <class Stream>
  asio::awaitable<void> serve_requests(Stream& stream, Connection& conn, Extensions marks, bool upgradable,
                                       std::chrono::milliseconds head_limit) {
    beast::flat_buffer buf(detail::read_buffer_limit(limits));
    auto slot = std::make_shared<ConnectionSlot>();
    // A reserved place is for a request sent at once.
    if (conn.reserved()) head_limit = std::min(head_limit, limits.idle_before_replaced);
    while (true) {
      if (!wait_for_head(conn, head_limit)) co_return;
      Parser parser;
      detail::configure(parser, limits);
      beast::error_code ec;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        ec = co_await read_head(stream.socket(), buf, parser);
      } else {
        std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buf, parser, kTuple);
      }
      conn.busy();
      std::optional<std::string> too_large;
      if (!ec) too_large = detail::check_fields(parser, 0, limits);
      if (ec || too_large) {
        std::optional<unsigned> status = too_large ? std::optional<unsigned>(431) : detail::head_refusal_status(ec);
        if (!conn.ended() && status) {
          Response bad = plain_text(*status, *status == 431 ? "Request Header Fields Too Large" : "Bad Request");
          co_await write_response(stream, conn, bad, false, 11, false);
        }
        co_return;
      }

      auto& head = parser.get();
      Request req = to_request(parser);
      if (auto problem = framing_problem(parser, req.headers)) {
        // The end of the body cannot be agreed on: whatever follows the head
        // is never read as a request.
        log::debug(kLog, "refused a request from {}: {}", conn.peer(), *problem);
        Response bad = error_response(ApiError::bad_request("malformed request framing: " + *problem));
        co_await write_response(stream, conn, bad, false, 11, false);
        co_await linger(stream, conn);
        co_return;
      }
      if (conn.reserved() && !(reserved_request && reserved_request(req))) {
        Response full = refusal(conn.reserved_for());
        co_await write_response(stream, conn, full, false, 11, false);
        co_await linger(stream, conn);
        co_return;
      }
      bool expect = text::ascii_iequals(std::string_view(head[bhttp::field::expect]), "100-continue");
      auto body = std::make_shared<BeastBody<Stream>>(stream, buf, parser, expect, conn, limits);
      req.set_body_source(body);
      req.extensions = marks;
      if (upgradable) req.extensions.insert(Upgradable{});
      req.extensions.insert(slot);
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        req.extensions.insert(
            ClientWatch{[&socket = stream.socket(), &buf, body] { return client_gone(socket, buf, *body); }});
      }
      bool is_head = req.method == Method::head;

      Response res = co_await handler(req);
      if (conn.ended()) co_return;

      if (res.status == 101 && res.on_upgrade) {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          co_await detail::serve_websocket(stream.release_socket(), req, head.version(), std::move(res.on_upgrade),
                                           [this, &conn] { table->release(conn); });
        } else {
          co_await detail::serve_websocket(stream.shared(), req, head.version(), std::move(res.on_upgrade),
                                           [this, &conn] { table->release(conn); });
        }
        co_return;
      }
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        const auto* raw = res.extensions.get<RawUpgrade>();
        if (res.status == 101 && raw && raw->run && upgradable) {
          std::string text = switching_head(res, head.version());
          conn.wait(Wait::send, limits.send_timeout);
          co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);
          conn.busy();
          std::string early(static_cast<const char*>(buf.data().data()), buf.size());
          auto upgraded = std::make_shared<UpgradedSocket>(stream.release_socket(), std::move(early));
          // The tunnel no longer counts as one of the server's connections.
          table->release(conn);
          asio::co_spawn(stream.get_executor(), run_raw_upgrade(raw->run, std::move(upgraded)),
                         [](std::exception_ptr) {});
          co_return;
        }
      }

      bool body_done = body->done();
      bool keep = head.keep_alive() && body_done && !is_stopping() && !conn.reserved();
      co_await write_response(stream, conn, res, is_head, head.version(), keep);
      if (!body_done) {
        co_await linger(stream, conn);
        co_return;
      }
      if (!keep) co_return;
    }
  }

  void refuse(tcp::socket& socket, detail::Refusal why) {
    if (!refusing.exchange(true)) {
      log::warn(kLog, "refusing connections: {} (at most {} in all, {} from one address or local account)",
                why == detail::Refusal::total ? "too many open connections" : "too many from one address",
                limits.max_connections, limits.max_per_peer);
    }
    send_refusal(socket, refusal_text(refusal(why)));
  }

  static void send_refusal(tcp::socket& socket, const std::string& text) {
    // Fits the socket's send buffer; never waited for.
    (void)::send(socket.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // A request already here is taken, so that the close does not reset the
    // connection before the client reads the answer; none is waited for.
    std::array<char, 4096> sink;
    for (int i = 0; i < 16 && ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    socket.close(ec);
  }

  static bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
  }

  asio::awaitable<void> accept_loop() {
    detail::AcceptStarvation starving(kStarvedQuiet);
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(ex, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open() || is_stopping()) break;
        if (out_of_descriptors(ec)) {
          // The connection stays in the backlog; retrying at once would spin.
          if (starving.failed(std::chrono::steady_clock::now())) {
            starved.store(true);
            log::warn(kLog, "cannot accept connections: {}; retrying with back-off (open connections: {})",
                      ec.message(), table->size());
          }
          accept_timer.expires_after(starving.backoff());
          co_await accept_timer.async_wait(kTuple);
          if (is_stopping()) break;
        }
        continue;
      }
      if (starving.accepted(std::chrono::steady_clock::now())) {
        starved.store(false);
        log::info(kLog, "accepting connections again");
      }
      beast::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      const std::string address = peer_ec ? std::string() : peer.address().to_string();
      AdmissionVerdict verdict;
      if (admission && !peer_ec) {
        auto local = socket.local_endpoint(peer_ec);
        if (!peer_ec) verdict = admission(PeerAddress{address, peer.port(), local.address().to_string(), local.port()});
      }
      if (verdict.share.empty()) verdict.share = address;
      detail::Refusal why{};
      auto conn = table->admit(socket.native_handle(), std::move(verdict.share), why, verdict.share_cap);
      if (!conn) {
        if (verdict.at_cap && why == detail::Refusal::per_peer) {
          send_refusal(socket, refusal_text(*verdict.at_cap));
        } else {
          refuse(socket, why);
        }
        continue;
      }
      if (refusing.load() && table->size() * 4 < limits.max_connections * 3) refusing.store(false);
      // An answer goes out as it is written, not held for the peer's
      // acknowledgement of the last; a socket that refuses is served as it is.
      socket.set_option(asio::ip::tcp::no_delay(true), peer_ec);
      auto exec = socket.get_executor();
      asio::co_spawn(exec, serve(std::move(socket), std::move(conn), std::move(verdict.marks)),
                     [](std::exception_ptr) {});
    }
  }
};

Server::Server(asio::any_io_executor executor, Handler handler)
    : impl_(std::make_shared<Impl>(executor, std::move(handler))) {}

Server::~Server() = default;

void Server::set_limits(const ServerLimits& limits) { impl_->limits = limits; }

void Server::set_idle_limit(std::chrono::milliseconds limit) { impl_->limits.head_timeout = limit; }

void Server::set_admission(AdmissionCheck check, ReservedRequest reserved) {
  impl_->admission = std::move(check);
  impl_->reserved_request = std::move(reserved);
}

std::uint16_t Server::listen(const std::string& address, std::uint16_t port) {
  impl_->make_table();
  tcp::endpoint ep(asio::ip::make_address(address), port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  return a.local_endpoint().port();
}

asio::awaitable<std::string> Server::serve_stream(std::shared_ptr<ByteStream> stream, std::string peer,
                                                 Extensions marks, std::chrono::milliseconds head_limit) {
  auto impl = impl_;
  impl->make_table();
  impl->start_sweep();
  if (impl->is_stopping()) {
    stream->close();
    co_return "the server is stopping";
  }
  co_return co_await impl->serve_byte_stream(std::move(stream), std::move(peer), std::move(marks), head_limit);
}

std::size_t Server::connection_count() const { return impl_->table ? impl_->table->size() : 0; }

asio::awaitable<void> Server::run() {
  auto impl = impl_;
  if (!impl->table) throw std::logic_error("Server::run before listen");
  impl->start_sweep();
  // The acceptor and its back-off timer are used on the timers' strand
  // only, where stop() closes and cancels them.
  auto accepting = [](std::shared_ptr<Impl> self) -> asio::awaitable<void> { co_await self->accept_loop(); };
  co_await async::run_on(impl->timers, accepting(impl));
  // Stopped: requests in flight get the grace, then every connection is
  // ended; connections that still do not unwind are left to the process's end.
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto wait_empty_until = [&](std::chrono::steady_clock::time_point until) -> asio::awaitable<bool> {
    while (impl->table->size() > 0) {
      if (std::chrono::steady_clock::now() >= until) co_return false;
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  auto start = std::chrono::steady_clock::now();
  if (!co_await wait_empty_until(start + impl->limits.stop_grace)) {
    log::info(kLog, "ending {} connection(s) still open after the stop's grace", impl->table->size());
    impl->table->end_all();
    co_await wait_empty_until(std::chrono::steady_clock::now() + kStopUnwind);
  }
  impl->stopping.store(true);
  impl->finished.store(true);
  asio::post(impl->timers, [impl] { impl->sweep_timer.cancel(); });
}

void Server::stop() {
  auto impl = impl_;
  impl->stopping.store(true);
  if (impl->table) impl->table->end_idle();
  asio::post(impl->timers, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_timer.cancel();
  });
}

}  // namespace j8::http
