/*
 * Opens a WebSocket connection to a daemon and turns its traffic into frames, end of stream or
 * errors for the caller. The public open calls share one coroutine that connects or adopts a
 * descriptor, shakes hands and returns a client, all under one time limit. From then on the calls
 * forward to the stream held in Impl, and library errors met while opening are rethrown as the
 * types the header declares. The time the peer was last heard is shared state: complete reads set
 * it, and so does a callback for control frames.
 */
#include "j8/client/ws_client.hpp"

#include <unistd.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/connect.hpp>

#include "base/async/time.hpp"
#include "base/http/ws_stream.hpp"

namespace j8::client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

struct WsClient::Impl {
  explicit Impl(tcp::socket socket) : ws(std::move(socket), std::nullopt) {
    // The lambda copies the shared pointer, not `this`, so the atomic stays alive for as long as
    // the stream holds the callback. Without it, pings and pongs would leave no trace, because
    // they do not end a read.
    ws.on_control_frame([heard = heard] { heard->store(Clock::now().time_since_epoch().count()); });
  }
  void heard_now() const { heard->store(Clock::now().time_since_epoch().count()); }
  // Shared with the control-frame callback, which runs inside a read.
  std::shared_ptr<std::atomic<Clock::rep>> heard =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  http::WsStream ws;
  std::optional<std::string> read_error;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
WsClient::~WsClient() = default;

asio::any_io_executor WsClient::executor() const { return impl_->ws.executor(); }

// The atomic holds a plain tick count of Clock, so the time point is rebuilt from it here. Both
// places that store it use the same clock.
Clock::time_point WsClient::last_heard() const { return Clock::time_point(Clock::duration(impl_->heard->load())); }

namespace {

struct Parsed {
  std::string host, port, target;
};

Parsed parse(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) throw j8::Error("unsupported url scheme: " + std::string(url));
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Parsed p;
  p.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) throw j8::Error("bad port");
  p.host = std::string(authority.substr(0, colon));
  p.port = std::string(authority.substr(colon + 1));
  if (p.host.size() > 1 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// Does the work of every open. A negative `connected` means resolve and connect here; otherwise it
// is the descriptor of an IPv4 TCP connection to adopt.
asio::awaitable<std::unique_ptr<WsClient>> open_now(int connected, std::string url,
                                                    std::optional<std::string> host_header, std::size_t max_message,
                                                    std::size_t write_buffer) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(asio::make_strand(ex));
  if (connected >= 0) {
    boost::system::error_code ec;
    socket.assign(tcp::v4(), connected, ec);
    // A failed assign leaves the socket without the descriptor, so it is closed by hand. After a
    // successful one the socket owns it, and a later throw, such as a bad url in parse, closes it
    // through the destructor.
    if (ec) {
      ::close(connected);
      throw j8::Error(ec.message());
    }
  }
  Parsed p = parse(url);
  tcp::resolver resolver(ex);
  if (connected < 0) {
    try {
      auto resolving = resolver.async_resolve(p.host, p.port, asio::use_awaitable);
      auto found = co_await std::move(resolving);
      auto connecting = asio::async_connect(socket, found, asio::use_awaitable);
      co_await std::move(connecting);
    } catch (const boost::system::system_error& e) {
      throw j8::Error(e.code().message());
    }
  }
  auto impl = std::make_unique<WsClient::Impl>(std::move(socket));
  http::WsStream::Upgrade up;
  up.max_message = max_message;
  up.write_buffer = write_buffer;
  up.host_header = host_header ? *host_header : p.host + ":" + p.port;
  up.target = p.target;
  try {
    auto shaking = impl->ws.handshake(std::move(up));
    co_await std::move(shaking);
  } catch (const http::WsUpgradeRefused& r) {
    throw WsRefused(r.status, r.body);
  } catch (const http::WsHandshakeError& e) {
    throw j8::Error(e.code.message());
  }
  // Construction already set a time, but the handshake may have taken long, so the silence is
  // counted from its end.
  impl->heard_now();
  co_return std::make_unique<WsClient>(std::move(impl));
}

}  // namespace

asio::awaitable<std::unique_ptr<WsClient>> WsClient::open(std::string url, std::optional<std::string> host_header,
                                                          std::chrono::milliseconds limit) {
  // The defaults are 40 MiB for one incoming message (40 * 1,048,576) and 4 KiB for the write
  // buffer.
  auto opening = open(std::move(url), std::move(host_header), limit, 41'943'040, 4'096);
  co_return co_await std::move(opening);
}

asio::awaitable<std::unique_ptr<WsClient>> WsClient::open(std::string url, std::optional<std::string> host_header,
                                                          std::chrono::milliseconds limit, std::size_t max_message,
                                                          std::size_t write_buffer) {
  auto opening = open_now(-1, std::move(url), std::move(host_header), max_message, write_buffer);
  // One limit covers name resolution, connecting and the handshake together, not each by itself.
  auto timed = async::timeout_or_throw(limit, std::move(opening));
  co_return co_await std::move(timed);
}

asio::awaitable<std::unique_ptr<WsClient>> WsClient::open_on(int connected, std::string url,
                                                             std::optional<std::string> host_header,
                                                             std::chrono::milliseconds limit, std::size_t max_message,
                                                             std::size_t write_buffer) {
  auto opening = open_now(connected, std::move(url), std::move(host_header), max_message, write_buffer);
  auto timed = async::timeout_or_throw(limit, std::move(opening));
  co_return co_await std::move(timed);
}

asio::awaitable<std::optional<WsClient::Frame>> WsClient::read() {
  Frame f;
  http::WsReadResult r;
  try {
    auto reading = impl_->ws.read(f.data);
    r = co_await std::move(reading);
  } catch (const boost::system::system_error& e) {
    // An aborted read is rethrown, so that a cancelled caller does not take it for the end of the
    // stream. Other errors end the reading with nullopt, and read_error keeps the text unless the
    // stream simply ended.
    if (e.code() == asio::error::operation_aborted) throw;
    if (!http::is_end_of_stream(e.code())) impl_->read_error = e.code().message();
    co_return std::nullopt;
  }
  impl_->heard_now();
  switch (r.kind) {
    case http::WsReadResult::Kind::close:
      f.kind = Frame::Kind::close;
      f.close_code = r.close_code;
      // A close frame carries its reason in `data`, the same field that holds the payload of the
      // other kinds.
      f.data = std::move(r.close_reason);
      break;
    case http::WsReadResult::Kind::text: f.kind = Frame::Kind::text; break;
    case http::WsReadResult::Kind::binary: f.kind = Frame::Kind::binary; break;
  }
  co_return f;
}

asio::awaitable<void> WsClient::send_text(std::string text) {
  auto writing = impl_->ws.write_text(text);
  co_await std::move(writing);
}

asio::awaitable<void> WsClient::send_binary(std::string bytes) {
  // The buffer is a view into `bytes`. Both live in the coroutine frame, so they stay valid until
  // the awaited write is done.
  asio::const_buffer piece(bytes.data(), bytes.size());
  auto writing = impl_->ws.write(std::span<const asio::const_buffer>(&piece, 1), false);
  co_await std::move(writing);
}

bool WsClient::more_arrived() const { return impl_->ws.arrived() > 0; }

void WsClient::wake_reads_at(std::size_t bytes) { impl_->ws.wake_reads_at(bytes); }

std::optional<std::string> WsClient::read_error() const { return impl_->read_error; }

asio::awaitable<void> WsClient::close_unanswered() {
  try {
    // The wait is bounded to one second and failures are swallowed, so a dead connection cannot
    // hold up a caller that is leaving anyway.
    auto closing = async::with_timeout(std::chrono::seconds(1), impl_->ws.close(std::nullopt));
    co_await std::move(closing);
  } catch (const std::exception&) {
  }
}

void WsClient::drop() { impl_->ws.close_socket(); }

asio::awaitable<void> WsClient::ping() {
  auto pinging = impl_->ws.ping({});
  co_await std::move(pinging);
}

asio::awaitable<void> WsClient::close() {
  try {
    // Code 1000 is the normal closure of the WebSocket protocol. Errors are dropped as in
    // close_unanswered, but no time limit is set here.
    auto closing = impl_->ws.close(std::uint16_t{1000});
    co_await std::move(closing);
  } catch (const std::exception&) {
  }
}

}  // namespace j8::client
