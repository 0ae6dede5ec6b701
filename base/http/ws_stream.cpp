/*
 * Runs a client WebSocket over plain TCP or TLS behind one class, so callers do not see which it
 * is. The constructor chooses the stream type once, and WsStream's methods forward to it through
 * the virtual Impl. A handshake must complete before messages are read or written. Incoming
 * messages land in the buffer held by Impl, from which WsStream::read copies them to the caller;
 * outgoing pieces are sent from the caller's own memory. Failures come out as exceptions, but a
 * close by the peer is an ordinary read result.
 */
#include "base/http/ws_stream.hpp"

#include <algorithm>

#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "base/http/ws_dial.hpp"

namespace j8::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

// What both stream types offer, free of template parameters. The buffer sits here so that
// WsStream::read can reach it whichever type is behind the pointer.
struct WsStream::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<void> handshake(Upgrade u) = 0;
  virtual asio::awaitable<WsReadResult> read() = 0;
  virtual asio::awaitable<void> write(std::span<const asio::const_buffer> pieces, bool text) = 0;
  virtual asio::awaitable<void> ping(std::string_view payload) = 0;
  virtual asio::awaitable<void> close(std::optional<std::uint16_t> code) = 0;
  virtual void on_control_frame(std::function<void()> seen) = 0;
  virtual void close_socket() = 0;
  virtual void cancel() = 0;
  virtual std::size_t arrived() = 0;
  virtual void wake_reads_at(std::size_t bytes) = 0;
  virtual asio::any_io_executor executor() = 0;
  beast::flat_buffer buffer;
};

namespace {

// Over the bare socket: no deadline is ever set on the connection, and
// Beast's timed stream would only double what the compiler instantiates.
template <class Next>
struct StreamImpl final : WsStream::Impl {
  static constexpr bool kTls = !std::is_same_v<Next, asio::ip::tcp::socket>;

  explicit StreamImpl(asio::ip::tcp::socket s)
    requires(!kTls)
      : ws(std::move(s)) {}
  // ctx has to stay declared above ws: members are built in that order, and ws takes *ctx. The
  // peer's name is set here so that it is in place before handshake() starts TLS; a failure throws
  // out of the constructor.
  StreamImpl(asio::ip::tcp::socket s, const std::string& host)
    requires kTls
      : ctx(tls_client_context()), ws(std::move(s), *ctx) {
    expect_tls_peer(ws.next_layer().native_handle(), host);
  }

  asio::awaitable<void> handshake(WsStream::Upgrade u) override {
    boost::system::error_code ec;
    if constexpr (kTls) {
      // Errors are caught in ec instead of thrown, so that the exception can say which step
      // failed.
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw WsHandshakeError(WsHandshakeError::Step::tls, ec);
    }
    ws.read_message_max(u.max_message);
    // Beast rejects a write buffer below 8 bytes with an exception, so smaller requests, 0
    // included, are raised to 8.
    ws.write_buffer_bytes(std::max<std::size_t>(u.write_buffer, 8));
    if (!u.headers.empty()) {
      // Beast calls this while it builds the upgrade request, so it must be set before
      // async_handshake. set() replaces a field of the same name, and of two equal names in the
      // list the later one wins.
      ws.set_option(websocket::stream_base::decorator([headers = std::move(u.headers)](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
    }
    websocket::response_type res;
    co_await ws.async_handshake(res, u.host_header, u.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An answer such as 403 is passed on with its status and body. A 101 can fail too, for
      // instance with a wrong Sec-WebSocket-Accept, and is then reported as a failed upgrade step.
      if (res.result_int() != 0 && res.result_int() != 101) throw WsUpgradeRefused(res.result_int(), res.body(), ec);
      throw WsHandshakeError(WsHandshakeError::Step::upgrade, ec);
    }
  }

  asio::awaitable<WsReadResult> read() override {
    buffer.clear();
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    WsReadResult r;
    // Beast reports a finished close handshake as an error; here it becomes a result, and every
    // other error, a dropped connection included, is thrown.
    if (ec == websocket::error::closed) {
      r.kind = WsReadResult::Kind::close;
      const auto& reason = ws.reason();
      // A close frame may carry no code; close_code is then left as it was constructed.
      if (reason.code != websocket::close_code::none) r.close_code = static_cast<std::uint16_t>(reason.code);
      r.close_reason.assign(reason.reason.data(), reason.reason.size());
      co_return r;
    }
    if (ec) throw boost::system::system_error(ec);
    r.kind = ws.got_text() ? WsReadResult::Kind::text : WsReadResult::Kind::binary;
    co_return r;
  }

  asio::awaitable<void> write(std::span<const asio::const_buffer> pieces, bool text) override {
    // The text or binary mode sticks to the stream, so it is set anew for each message. The pieces
    // go out as one message, and the memory they point to must last until the write completes.
    ws.text(text);
    co_await ws.async_write(pieces, asio::use_awaitable);
  }

  asio::awaitable<void> ping(std::string_view payload) override {
    // A control frame holds at most 125 bytes of payload; ping_data throws on a longer one.
    co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), asio::use_awaitable);
  }

  asio::awaitable<void> close(std::optional<std::uint16_t> code) override {
    websocket::close_reason why;
    if (code) why.code = *code;
    co_await ws.async_close(why, asio::use_awaitable);
  }

  // Beast runs this callback from within a read, so frames go unnoticed while no read is under
  // way. A later call replaces the earlier callback.
  void on_control_frame(std::function<void()> seen) override {
    ws.control_callback([seen = std::move(seen)](websocket::frame_type, beast::string_view) { seen(); });
  }

  // Drops the TCP connection with neither a close frame nor a TLS shutdown; operations still
  // waiting end with an error.
  void close_socket() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  void cancel() override { beast::get_lowest_layer(ws).cancel(); }

  void wake_reads_at(std::size_t bytes) override {
    boost::system::error_code ec;
    // The clamp turns 0 into 1 and caps the mark at 1,048,576 bytes, which also keeps the cast to
    // int in range. A refused option is ignored.
    beast::get_lowest_layer(ws).set_option(
        asio::socket_base::receive_low_watermark(static_cast<int>(std::clamp<std::size_t>(bytes, 1, 1 << 20))), ec);
  }

  // Counts bytes waiting in the socket, not messages: over TLS they are still encrypted, and what
  // the stream has already taken in is not included. An error counts as 0.
  std::size_t arrived() override {
    boost::system::error_code ec;
    const std::size_t n = beast::get_lowest_layer(ws).available(ec);
    return ec ? 0 : n;
  }

  asio::any_io_executor executor() override { return ws.get_executor(); }

  std::shared_ptr<asio::ssl::context> ctx;  // outlives the stream
  websocket::stream<Next> ws;
};

}  // namespace

WsStream::WsStream(asio::ip::tcp::socket socket, std::optional<std::string> tls_host) {
  if (tls_host) {
    impl_ = std::make_unique<StreamImpl<asio::ssl::stream<asio::ip::tcp::socket>>>(std::move(socket), *tls_host);
  } else {
    impl_ = std::make_unique<StreamImpl<asio::ip::tcp::socket>>(std::move(socket));
  }
}

WsStream::~WsStream() = default;

asio::awaitable<void> WsStream::handshake(Upgrade upgrade) { return impl_->handshake(std::move(upgrade)); }

asio::awaitable<WsReadResult> WsStream::read(std::vector<std::uint8_t>& data) {
  // If this throws, the caller's data keeps its old content, since the copy comes after it.
  WsReadResult r = co_await impl_->read();
  auto d = impl_->buffer.data();
  const auto* p = static_cast<const std::uint8_t*>(d.data());
  data.assign(p, p + d.size());
  // Only after the copy, as p points into this buffer.
  impl_->buffer.clear();
  co_return r;
}

asio::awaitable<WsReadResult> WsStream::read(std::string& data) {
  WsReadResult r = co_await impl_->read();
  auto d = impl_->buffer.data();
  data.assign(static_cast<const char*>(d.data()), d.size());
  impl_->buffer.clear();
  co_return r;
}

// The span itself is copied into the coroutine, but not the array behind it, so the caller must
// keep that array until the awaited write is done.
asio::awaitable<void> WsStream::write(std::span<const asio::const_buffer> pieces, bool text) {
  return impl_->write(pieces, text);
}

asio::awaitable<void> WsStream::write_text(std::string_view text) {
  const asio::const_buffer one(text.data(), text.size());
  // Awaited here rather than returned: the span points at the local `one`, which lives only as
  // long as this coroutine's frame.
  co_await impl_->write(std::span<const asio::const_buffer>(&one, 1), true);
}

asio::awaitable<void> WsStream::ping(std::string_view payload) { return impl_->ping(payload); }

asio::awaitable<void> WsStream::close(std::optional<std::uint16_t> code) { return impl_->close(code); }

void WsStream::on_control_frame(std::function<void()> seen) { impl_->on_control_frame(std::move(seen)); }

void WsStream::close_socket() { impl_->close_socket(); }

void WsStream::cancel() { impl_->cancel(); }

std::size_t WsStream::arrived() const { return impl_->arrived(); }

void WsStream::wake_reads_at(std::size_t bytes) { impl_->wake_reads_at(bytes); }

asio::any_io_executor WsStream::executor() const { return impl_->executor(); }

}  // namespace j8::http
