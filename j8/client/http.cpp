/*
 * Carries HTTP/1.1 requests to a daemon over TCP, either as a small text exchange or as a raw one
 * whose bodies may be buffered, read into the caller's bytes or streamed. The raw path goes
 * through connect_to and then exchange_on, which writes the request, reads the head and picks one
 * way to take the body; the one-shot call and the kept connection share it. Transport failures
 * leave through fail as TransportError. The exception is a reused connection that dies before any
 * answer: it raises StaleConnection, which HttpConnection turns into one more try on a new
 * connection.
 */
#include "j8/client/http.hpp"
#include "platform/loopback_gate.hpp"

#include <limits>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>

#include "base/async/time.hpp"


namespace j8::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;

namespace {

// 256 MiB, the cap on a text answer in http_exchange; raw requests bring their own answer_limit.
constexpr std::uint64_t kAnswerLimit = 256ull << 20;

// Parses a literal address and looks up no names. A bad one is thrown as a connect failure before
// the socket is touched.
asio::ip::tcp::endpoint endpoint_of(const HttpRequest& r) {
  boost::system::error_code ec;
  // IPv6 for the app's tailnet targets; the command line names IPv4 only.
  auto a = asio::ip::make_address(r.ip, ec);
  if (ec) throw TransportError(TransportKind::connect, http_url(r),
                               fmt::format("error sending request for url ({}): invalid address {}", http_url(r), r.ip),
                               "invalid address");
  return {a, r.port};
}

// Maps an error code to a kind and throws. Beast's own time-out wins over `connecting`, so a
// caller that wants an expired connect limit to count as a connect failure passes
// asio::error::timed_out instead, which is a different code and falls to the second test.
[[noreturn]] void fail(const HttpRequest& r, const boost::system::error_code& ec, bool connecting) {
  TransportKind kind = TransportKind::other;
  if (ec == beast::error::timeout) kind = TransportKind::timeout;
  else if (connecting) kind = TransportKind::connect;
  std::string url = http_url(r);
  std::string what = kind == TransportKind::timeout ? "operation timed out" : ec.message();
  throw TransportError(kind, url, fmt::format("error sending request for url ({}): {}", url, what), what);
}

using RawParser = beast_http::response_parser<beast_http::vector_body<std::uint8_t>>;

// A body of known length (no chunking, not an answer that has none).
bool has_plain_length(const RawParser& p, std::string_view method) {
  const unsigned status = p.get().result_int();
  // These answers have no body even when they carry a content-length, as one to HEAD may; waiting
  // for those bytes would hang until the deadline.
  if (method == "HEAD" || status / 100 == 1 || status == 204 || status == 304) return false;
  return p.content_length().has_value() && !p.chunked();
}

// The body read straight into its buffer: large file ranges would
// otherwise pass through the parser's small reads and a copy each.
asio::awaitable<void> read_body_into(beast::tcp_stream& stream, beast::flat_buffer& buf, std::span<std::uint8_t> body,
                                     const HttpRequest& info) {
  // Reading the head may already have pulled part of the body into `buf`, so that part is copied
  // first and only the rest comes from the socket. With a body of 1000 bytes and 300 buffered, 300
  // are copied and 700 read. Bytes beyond the body stay in `buf`.
  std::size_t have = std::min<std::size_t>(buf.size(), body.size());
  asio::buffer_copy(asio::buffer(body.data(), have), buf.data());
  buf.consume(have);
  if (have < body.size()) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body.data() + have, body.size() - have),
                                             asio::as_tuple(asio::use_awaitable));
    // The peer closed before the announced length was reached, so this is reported as a truncated
    // message, not as an ordinary end of file.
    if (ec == asio::error::eof) ec = beast_http::error::partial_message;
    if (ec) fail(info, ec, false);
  }
}

asio::awaitable<std::vector<std::uint8_t>> read_sized_body(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                                           std::uint64_t length, std::uint64_t limit,
                                                           const HttpRequest& info) {
  // Tested before the vector is allocated, so an announced length above the limit costs no memory.
  if (length > limit) fail(info, beast_http::error::body_limit, false);
  std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
  co_await read_body_into(stream, buf, body, info);
  co_return body;
}

}  // namespace

std::string TransportError::diagnostic() const {
  std::string_view k = kind_ == TransportKind::timeout   ? "timeout"
                       : kind_ == TransportKind::connect ? "connect"
                                                         : "request";
  return fmt::format("TransportError {{ kind: {}, url: \"{}\", source: \"{}\" }}", k, url_, cause_);
}

std::string http_url(const HttpRequest& r) {
  // Through the loopback gate the Host names the daemon; the gate's own
  // port means nothing to a person.
  if (r.host) return fmt::format("http://{}{}", *r.host, r.target);
  return fmt::format("http://{}:{}{}", r.ip, r.port, r.target);
}

void via_loopback_gate(HttpRequest& r) {
  // The host must be written before the port is replaced below, since it needs the daemon's own
  // port.
  r.host = fmt::format("127.0.0.1:{}", r.port);
  r.ip = "127.0.0.1";
  r.port = platform::start_loopback_gate(r.port);
}

void via_loopback_gate(RawRequest& r) {
  // Appended last on purpose: exchange_on sets headers in order, each replacing an earlier one of
  // the same name, and info_of keeps the last match, so this host wins.
  r.headers.emplace_back("host", fmt::format("127.0.0.1:{}", r.port));
  r.ip = "127.0.0.1";
  r.port = platform::start_loopback_gate(r.port);
}

asio::awaitable<HttpAnswer> http_exchange(HttpRequest r) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  const auto ep = endpoint_of(r);
  const auto started = std::chrono::steady_clock::now();

  stream.expires_after(std::min(r.connect_limit, r.limit));
  auto [cec] = co_await stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    // A connect limit shorter than the whole limit is a connect failure,
    // not the request's time-out.
    if (cec == beast::error::timeout && r.connect_limit < r.limit)
      fail(r, asio::error::timed_out, true);
    fail(r, cec, true);
  }
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  // The connect time is charged to the whole limit: with 15000 ms and 200 ms spent connecting,
  // 14800 ms remain for writing and reading together. The floor of 1 ms makes an already spent
  // limit expire at once through the normal time-out path.
  auto left = r.limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  stream.expires_after(std::max(left, std::chrono::milliseconds(1)));

  beast_http::request<beast_http::string_body> req{beast_http::string_to_verb(r.method), r.target, 11};
  req.set(beast_http::field::host, r.host ? *r.host : fmt::format("{}:{}", r.ip, r.port));
  req.set(beast_http::field::accept, "*/*");
  if (r.json_body) {
    req.set(beast_http::field::content_type, "application/json");
    req.body() = *r.json_body;
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  auto [wec, wn] = co_await beast_http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) fail(r, wec, false);

  beast::flat_buffer buf;
  beast_http::response_parser<beast_http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  auto [rec, rn] = co_await beast_http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) fail(r, rec, false);
  // The answer is complete by now, so an error while shutting down changes nothing for the caller.
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  auto res = parser.release();
  co_return HttpAnswer{res.result_int(), std::move(res.body())};
}

std::optional<std::string> RawAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

namespace {

// A kept connection failed before any of the answer came: the daemon may
// have closed it while it was idle.
struct StaleConnection {};

// Copies only what the error texts, the address parsing and the limits need; body and callbacks
// stay with the raw request.
HttpRequest info_of(const RawRequest& r) {
  HttpRequest info;
  info.method = r.method;
  info.ip = r.ip;
  info.port = r.port;
  info.target = r.target;
  info.limit = r.limit;
  info.connect_limit = r.connect_limit;
  // Errors name the daemon, not the loopback gate that carries the request.
  for (const auto& [k, v] : r.headers)
    if (beast::iequals(k, "host")) info.host = v;
  return info;
}

using Clock = std::chrono::steady_clock;

asio::awaitable<void> connect_to(beast::tcp_stream& stream, const RawRequest& r, const HttpRequest& info) {
  if (r.connect) {
    auto connecting = async::with_timeout(std::min(r.connect_limit, r.limit), r.connect());
    std::optional<int> fd = co_await std::move(connecting);
    // An empty result means the limit ran out, a negative one that the connection was refused.
    // Both count as connect failures.
    if (!fd) fail(info, asio::error::timed_out, true);
    if (*fd < 0) fail(info, asio::error::connection_refused, true);
    boost::system::error_code ec;
    // After a successful assign the stream owns the descriptor and closes it. If assign fails it
    // is still ours, hence the explicit close before the throw.
    stream.socket().assign(asio::ip::tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      fail(info, ec, true);
    }
    stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    co_return;
  }
  stream.expires_after(std::min(r.connect_limit, r.limit));
  auto [cec] = co_await stream.async_connect(endpoint_of(info), asio::as_tuple(asio::use_awaitable));
  if (cec) {
    if (cec == beast::error::timeout && r.connect_limit < r.limit) fail(info, asio::error::timed_out, true);
    fail(info, cec, true);
  }
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
}

// Needs a parser that has read the head. Names are lowered by ASCII arithmetic ('A' is 65, 'a' is
// 97) to suit the exact comparison in RawAnswer::header; repeated headers stay separate entries.
std::vector<std::pair<std::string, std::string>> headers_of(const RawParser& parser) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : parser.get().base()) {
    std::string name(f.name_string());
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.emplace_back(std::move(name), std::string(f.value()));
  }
  return out;
}

// 256 KiB, the most that a streamed body holds in its piece buffer at a time, in either direction.
constexpr std::size_t kStreamPiece = 256 * 1024;

// The head, then the body in pieces that the source fills; each write must
// make progress within the idle limit.
asio::awaitable<void> write_streamed_body(beast::tcp_stream& stream, beast_http::request<beast_http::buffer_body>& req,
                                          const RawRequest& r, const HttpRequest& info, bool reused) {
  // The length goes out with the head, before the source is asked for anything, so the source is
  // bound to deliver exactly this many bytes.
  req.content_length(r.body_length);
  req.body().data = nullptr;
  req.body().size = 0;
  req.body().more = r.body_length > 0;
  beast_http::request_serializer<beast_http::buffer_body> sr{req};
  auto [hec, hn] = co_await beast_http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  // The source has given no bytes yet, so a new connection can still send the body from its start.
  if (hec && reused && hec != beast::error::timeout) throw StaleConnection{};
  if (hec) fail(info, hec, false);
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, r.body_length)));
  std::uint64_t left = r.body_length;
  while (left > 0) {
    // A body of 600000 bytes goes out as 262144, 262144 and 75712 if the source fills each span;
    // shorter fills just mean more rounds.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    std::size_t got = co_await r.body_source(std::span<std::uint8_t>(piece.data(), want));
    // Zero would loop forever, and more than `want` would mean the source wrote past its span and
    // `left` would wrap around.
    if (got == 0 || got > want) throw j8::Error("the request body ended before its length");
    left -= got;
    req.body().data = piece.data();
    req.body().size = got;
    req.body().more = left > 0;
    // Renewed for each piece, so a long upload may exceed any total time as long as every single
    // write finishes within the limit.
    stream.expires_after(r.idle_limit);
    auto [wec, wn] = co_await beast_http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    // With buffer_body this code only says that the piece is used up and the next one is wanted;
    // it is not a failure.
    if (wec == beast_http::error::need_buffer) wec = {};
    if (wec) fail(info, wec, false);
  }
  // Matters for an empty body: the loop above never ran, and the serializer may still have to
  // finish the message.
  if (!sr.is_done()) {
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = false;
    auto [wec, wn] = co_await beast_http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (wec == beast_http::error::need_buffer) wec = {};
    if (wec) fail(info, wec, false);
  }
  // Gives the wait for the answer's head its own full idle period.
  stream.expires_after(r.idle_limit);
}

// A body of known length handed to the sink piece by piece as it arrives.
asio::awaitable<void> read_body_to_sink(beast::tcp_stream& stream, beast::flat_buffer& buf, std::uint64_t length,
                                        const RawAnswer& head, const RawRequest& r, const HttpRequest& info) {
  std::uint64_t left = length;
  // Body bytes that arrived along with the head go to the sink first, to keep the order. They are
  // copied out because consuming them gives up their place in `buf`.
  if (buf.size() > 0 && left > 0) {
    std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    std::vector<std::uint8_t> first(have);
    asio::buffer_copy(asio::buffer(first), buf.data());
    buf.consume(have);
    left -= have;
    co_await r.body_sink(head, first);
  }
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, std::max<std::uint64_t>(left, 1))));
  while (left > 0) {
    // Never asks for more than the body still lacks, so bytes of a later message are not taken
    // from the socket.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    stream.expires_after(r.idle_limit);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece.data(), want), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      left -= n;
      co_await r.body_sink(head, std::span<const std::uint8_t>(piece.data(), n));
    }
    // An error matters only while bytes are missing; one that comes with the last byte is ignored.
    if (ec && left > 0)
      fail(info, ec == asio::error::eof ? boost::system::error_code(beast_http::error::partial_message) : ec, false);
  }
}

// One request and its answer on an open connection. `keep` tells whether the
// connection may carry the next request.
asio::awaitable<RawAnswer> exchange_on(beast::tcp_stream& stream, beast::flat_buffer& buf, const RawRequest& r,
                                       const HttpRequest& info, Clock::time_point started, bool reused, bool& keep) {
  keep = false;
  // `started` was taken before connecting, and a second try on a new connection keeps it, so both
  // tries together share one limit.
  auto left = r.limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  stream.expires_after(std::max(left, std::chrono::milliseconds(1)));

  beast_http::request<beast_http::buffer_body> req{beast_http::string_to_verb(r.method), r.target, 11};
  bool host = false;
  for (const auto& [k, v] : r.headers) {
    if (beast::iequals(k, "host")) host = true;
    req.set(k, v);
  }
  if (!host) req.set(beast_http::field::host, fmt::format("{}:{}", r.ip, r.port));
  req.set(beast_http::field::accept, "*/*");
  const bool streaming = r.body_source || r.body_sink;
  // Replaces the deadline set above: a streamed exchange is bounded per wait, not as a whole.
  if (streaming) stream.expires_after(r.idle_limit);
  if (r.body_source) {
    co_await write_streamed_body(stream, req, r, info, reused);
  } else {
    if (r.has_body) {
      // The cast is needed because buffer_body holds a non-const pointer; writing only reads from
      // it. The bytes are borrowed, so the caller's buffer must outlive this call.
      req.body().data = const_cast<std::uint8_t*>(r.body.data());
      req.body().size = r.body.size();
      req.content_length(r.body.size());
    } else {
      req.body().data = nullptr;
      req.body().size = 0;
    }
    req.body().more = false;
    auto [wec, wn] = co_await beast_http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    // A time-out is left out here and below: the daemon may merely be slow, and sending again
    // would repeat the request.
    if (wec && reused && wec != beast::error::timeout) throw StaleConnection{};
    if (wec) fail(info, wec, false);
  }
  if (r.sent) r.sent();

  beast_http::response_parser<beast_http::vector_body<std::uint8_t>> parser;
  // The limit applies to bodies we read: a body we skip may be larger.
  parser.body_limit(r.body_only_for ? std::numeric_limits<std::uint64_t>::max() : r.answer_limit);
  auto [hec, hn] = co_await beast_http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  // Requires that no byte of the answer came. A head cut off midway is a plain failure, even on a
  // reused connection.
  if (hec && reused && hn == 0 && hec != beast::error::timeout) throw StaleConnection{};
  if (hec) fail(info, hec, false);
  if (r.head) r.head();
  const unsigned status = parser.get().result_int();
  // With 206 wanted, a 200 is returned without its body, while a 404 is still read, so the
  // daemon's error text reaches the caller.
  const bool skip_body = r.body_only_for && status != *r.body_only_for && status >= 200 && status <= 299;
  std::vector<std::uint8_t> body;
  std::optional<std::size_t> into_length;
  // Answers outside 2xx bypass the sink and are kept in `body`, so error text does not mix with
  // the streamed data.
  const bool to_sink = r.body_sink && status >= 200 && status <= 299;
  if (to_sink) {
    RawAnswer head;
    head.status = status;
    head.headers = headers_of(parser);
    co_await r.body_sink(head, {});
    if (has_plain_length(parser, r.method)) {
      co_await read_body_to_sink(stream, buf, *parser.content_length(), head, r, info);
    } else {
      // Without a plain length, as with chunked coding, the body is gathered whole up to
      // answer_limit and reaches the sink as a single piece.
      parser.body_limit(r.answer_limit);
      auto [rec, rn] = co_await beast_http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (rec) fail(info, rec, false);
      co_await r.body_sink(head, parser.get().body());
    }
  } else if (!skip_body && has_plain_length(parser, r.method) && !r.body_into.empty() && r.body_only_for &&
      status == *r.body_only_for && *parser.content_length() <= std::min<std::uint64_t>(r.body_into.size(), r.answer_limit)) {
    // For a 4096-byte answer and a larger `body_into`, the first 4096 bytes are filled,
    // into_length is 4096 and `body` stays empty. A body that does not fit takes the next branch
    // and gets its own vector.
    into_length = static_cast<std::size_t>(*parser.content_length());
    co_await read_body_into(stream, buf, r.body_into.first(*into_length), info);
  } else if (!skip_body && has_plain_length(parser, r.method)) {
    body = co_await read_sized_body(stream, buf, *parser.content_length(), r.answer_limit, info);
  } else if (!skip_body) {
    // Restores the caller's limit, which was lifted for reading the head when body_only_for is
    // set.
    parser.body_limit(r.answer_limit);
    auto [rec, rn] = co_await beast_http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) fail(info, rec, false);
    body = std::move(parser.get().body());
  }
  // A skipped body is still on the wire: that connection ends here.
  keep = !skip_body && parser.keep_alive() && buf.size() == 0;
  RawAnswer out;
  out.status = status;
  out.headers = headers_of(parser);
  out.body = std::move(body);
  out.into_length = into_length;
  co_return out;
}

}  // namespace

asio::awaitable<RawAnswer> http_exchange_raw(RawRequest r) {
  const HttpRequest info = info_of(r);
  const auto started = Clock::now();
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await connect_to(stream, r, info);
  beast::flat_buffer buf;
  bool keep = false;
  // Passing false for `reused` rules out StaleConnection here, and `keep` is ignored because the
  // connection is closed either way.
  RawAnswer out = co_await exchange_on(stream, buf, r, info, started, false, keep);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return out;
}

// Stream and buffer live and die together, as buffered bytes belong to that one connection. The
// address is stored to tell whether the next request may use it.
struct HttpConnection::Open {
  explicit Open(const asio::any_io_executor& ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::string ip;
  std::uint16_t port = 0;
};

// These are defaulted here, not in the header, because unique_ptr needs the complete Open to
// destroy it.
HttpConnection::HttpConnection() = default;
HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

asio::awaitable<RawAnswer> HttpConnection::exchange(RawRequest r) {
  const HttpRequest info = info_of(r);
  const auto started = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  // A connection serves one address only; a request for another ip or port drops it and connects
  // anew.
  if (open_ && (open_->ip != r.ip || open_->port != r.port)) open_.reset();
  // Runs at most twice: a stale kept connection leads to a second round with `reused` false, in
  // which exchange_on cannot raise StaleConnection.
  for (bool reused = open_ != nullptr;; reused = false) {
    if (!reused) {
      open_.reset();
      // Stored in open_ only once connected, so a failed connect leaves no half-made connection
      // for the next request.
      auto fresh = std::make_unique<Open>(ex);
      co_await connect_to(fresh->stream, r, info);
      fresh->ip = r.ip;
      fresh->port = r.port;
      open_ = std::move(fresh);
    }
    bool keep = false, stale = false;
    std::optional<RawAnswer> out;
    try {
      out = co_await exchange_on(open_->stream, open_->buf, r, info, started, reused, keep);
    } catch (const StaleConnection&) {
      stale = true;
    } catch (...) {
      // After a failure, unread parts of the answer may remain on the stream, so it must not carry
      // another request.
      open_.reset();
      throw;
    }
    if (stale) continue;
    if (!keep) open_.reset();
    co_return std::move(*out);
  }
}

}  // namespace j8::client
