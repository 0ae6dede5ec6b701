#include "base/http/upgrade.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <array>
#include <optional>
#include <span>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/runtime.hpp"
#include "base/fs/fd.hpp"
#include "base/http/byte_stream_adapter.hpp"

namespace j8::http {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// The session's operations over whichever stream carries it: a TCP socket,
// or a ByteStream (a multiplexed stream of an encrypted session).
struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<std::optional<WsMessage>> read() = 0;
  virtual asio::awaitable<void> send(WsMessage m) = 0;
  virtual asio::awaitable<void> send_text_views(std::vector<std::string_view> texts) = 0;
  virtual asio::awaitable<void> close(websocket::close_reason why) = 0;
  virtual asio::awaitable<void> ping() = 0;
  virtual void set_message_limit(std::size_t bytes) = 0;
  virtual void set_close_timeout(std::chrono::milliseconds limit) = 0;
  virtual void on_control_frame(std::function<void()> fn) = 0;
  virtual std::shared_ptr<WsDirectSender> direct_sender() = 0;
};

namespace {

// The header of an unmasked frame with its whole message, as a server sends
// it, written to `out` (room for 10 bytes); its length.
std::size_t frame_header(char* out, unsigned char first, std::uint64_t n) {
  out[0] = static_cast<char>(first);
  if (n < 126) {
    out[1] = static_cast<char>(n);
    return 2;
  }
  if (n <= 0xffff) {
    out[1] = static_cast<char>(126);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n & 0xff);
    return 4;
  }
  out[1] = static_cast<char>(127);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
  return 10;
}

// Every write below the library starts a frame (it writes whole frames, and
// the stream takes each write whole): its first byte tells a close frame.
template <class Buffers>
bool starts_close_frame(const Buffers& b) {
  for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
    asio::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    return (static_cast<const unsigned char*>(piece.data())[0] & 0x0f) == 0x8;
  }
  return false;
}

// What the runtime's writes on a connection and a plain thread's direct
// sends share: one of them writes at a time, always whole frames.
struct WriteGate final : WsDirectSender, std::enable_shared_from_this<WriteGate> {
  std::mutex mu;
  // Our own duplicate of the socket's descriptor: a close by the library
  // never leaves us a number that another file may be given.
  fs::Fd fd;
  // False from the close frame on. Looked for once direct sends are on,
  // after the handshake (whose answer is no frame).
  bool open = true;
  bool watching = false;
  bool busy = false;  // a runtime write is under way
  bool holding = false;
  std::string tail;  // what the socket did not take of a direct frame
  // Runtime writes waiting for the one under way (and the tail).
  std::deque<std::shared_ptr<std::function<void()>>> parked;
  // Writes the tail; run on the connection's executor, as its owner's
  // destruction is, which clears it.
  std::function<void()> flush;
  asio::any_io_executor ex;

  void close_fd() { fd.reset(); }
  void stop() override {
    std::lock_guard lock(mu);
    close_fd();
  }
  bool try_send(std::string_view data) override {
    std::lock_guard lock(mu);
    if (!fd || !open || busy || holding || !tail.empty()) return false;
    char head[10];
    const std::size_t head_n = frame_header(head, 0x82, data.size());
    iovec iov[2] = {{head, head_n}, {const_cast<char*>(data.data()), data.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = data.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Nothing sent: a broken connection is met by the runtime's write.
    if (n <= 0) return false;
    const auto sent = static_cast<std::size_t>(n);
    if (sent == head_n + data.size()) return true;
    if (sent < head_n) {
      tail.assign(head + sent, head_n - sent);
      tail.append(data);
    } else {
      tail.assign(data.substr(sent - head_n));
    }
    asio::post(ex, [self = shared_from_this()] {
      std::function<void()> f;
      {
        std::lock_guard lock(self->mu);
        f = self->flush;
      }
      if (f) f();
    });
    return true;
  }
};

// The one stream the WebSocket runs on, a TCP socket or a ByteStream: the
// library's stream, the costliest code to compile, is then built once. A
// write or read passes on the first buffers it is given (a partial write is
// one, which the library's callers complete).
class Carrier {
 public:
  using executor_type = asio::any_io_executor;
  using Done = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  explicit Carrier(tcp::socket s) : ex_(s.get_executor()), tcp_(std::move(s)) {}
  explicit Carrier(detail::ByteStreamAdapter s) : ex_(s.get_executor()), bytes_(std::move(s)) {}
  executor_type get_executor() const { return ex_; }
  // The socket's descriptor; -1 over a ByteStream.
  int native_fd() { return tcp_ ? tcp_->native_handle() : -1; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    take(b, reading_);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { read_some(Done(std::move(handler))); }, token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    take(b, writing_);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { write_some(Done(std::move(handler))); }, token);
  }

  void close() {
    if (tcp_) {
      beast::close_socket(*tcp_);
    } else {
      beast_close_socket(*bytes_);
    }
  }
  void teardown(beast::role_type role, boost::system::error_code& ec) {
    if (tcp_) {
      websocket::teardown(role, *tcp_, ec);
    } else {
      detail::teardown(role, *bytes_, ec);
    }
  }
  // Its handler is not erased: an erased one cannot be posted.
  template <class Handler>
  void async_teardown(beast::role_type role, Handler&& h) {
    if (tcp_) {
      websocket::async_teardown(role, *tcp_, std::forward<Handler>(h));
    } else {
      detail::async_teardown(role, *bytes_, std::forward<Handler>(h));
    }
  }

 private:
  template <class Buffer>
  struct Pieces {
    std::array<Buffer, 16> at{};
    std::size_t n = 0;
    std::span<const Buffer> view() const { return {at.data(), n}; }
  };
  template <class Buffers, class Buffer>
  static void take(const Buffers& b, Pieces<Buffer>& out) {
    out.n = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && out.n < out.at.size(); ++it) {
      Buffer piece(*it);
      if (piece.size() > 0) out.at[out.n++] = piece;
    }
  }
  // Not templates: each is built once, for every caller's handler.
  void read_some(Done h) {
    if (tcp_) {
      tcp_->async_read_some(reading_.view(), std::move(h));
    } else {
      bytes_->async_read_some(reading_.view(), std::move(h));
    }
  }
  void write_some(Done h) {
    if (tcp_) {
      tcp_->async_write_some(writing_.view(), std::move(h));
    } else {
      bytes_->async_write_some(writing_.view(), std::move(h));
    }
  }

  asio::any_io_executor ex_;
  std::optional<tcp::socket> tcp_;
  std::optional<detail::ByteStreamAdapter> bytes_;
  // The library has at most one read and one write under way.
  Pieces<asio::mutable_buffer> reading_;
  Pieces<asio::const_buffer> writing_;
};

void beast_close_socket(Carrier& s) { s.close(); }
void teardown(beast::role_type role, Carrier& s, boost::system::error_code& ec) { s.teardown(role, ec); }
template <class Handler>
void async_teardown(beast::role_type role, Carrier& s, Handler&& handler) {
  s.async_teardown(role, std::forward<Handler>(handler));
}

// The stream under a WebSocket, which can hold writes back: while held,
// every write is appended to one buffer and completes at once, and the
// holder writes the buffer out with flush(). A batch of messages then goes
// out in one write, and a frame the WebSocket writes meanwhile on its own
// (a pong, a close answer) is appended whole after the frames before it.
// Each write is taken whole, and waits while a direct send's tail is out.
template <class Next>
class Holding {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  explicit Holding(Next next) : next_(std::move(next)), gate_(std::make_shared<WriteGate>()) {}
  Holding(Holding&&) = default;
  ~Holding() {
    if (!gate_) return;  // moved from
    std::lock_guard lock(gate_->mu);
    gate_->open = false;
    gate_->close_fd();
    gate_->flush = nullptr;
    gate_->parked.clear();
  }
  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!holding_) {
            write_gated(b, std::move(handler));
            return;
          }
          {
            std::lock_guard lock(gate_->mu);
            if (gate_->watching && starts_close_frame(b)) gate_->open = false;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::const_buffer piece(*it);
            held_.append(static_cast<const char*>(piece.data()), piece.size());
            n += piece.size();
          }
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, b);
  }

  void hold() {
    holding_ = true;
    std::lock_guard lock(gate_->mu);
    gate_->holding = true;
  }
  bool holding() const { return holding_; }
  std::string& held() { return held_; }
  // Writes what was held, and what is appended meanwhile, then lets writes
  // through again.
  asio::awaitable<void> flush() {
    // The two buffers trade places, so that a steady run of batches keeps
    // reusing their room.
    std::string& out = spare_;
    try {
      while (!held_.empty()) {
        out.clear();
        out.swap(held_);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, std::size_t)>(
            [this, &out](auto handler) { write_gated(asio::buffer(out), std::move(handler)); }, asio::use_awaitable);
      }
    } catch (...) {
      held_.clear();
      let_through();
      throw;
    }
    let_through();
  }

  // The sender of direct frames on the socket `socket_fd`; null when its
  // descriptor cannot be duplicated. Called once the stream has its place.
  std::shared_ptr<WsDirectSender> direct(int socket_fd) {
    std::lock_guard lock(gate_->mu);
    if (!gate_->fd && gate_->open && !gate_->watching) {
      gate_->watching = true;
      gate_->fd.reset(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0));
      gate_->ex = next_.get_executor();
      gate_->flush = [this] { write_gated(asio::const_buffer(), [](boost::system::error_code, std::size_t) {}); };
    }
    if (!gate_->fd) return nullptr;
    return gate_;
  }

 private:
  void let_through() {
    holding_ = false;
    std::lock_guard lock(gate_->mu);
    gate_->holding = false;
  }

  // Writes `b` whole, after what a direct send left, once no other write
  // of the runtime is under way.
  template <class Buffers, class Handler>
  void write_gated(const Buffers& b, Handler handler) {
    std::unique_lock lock(gate_->mu);
    if (gate_->busy) {
      park(b, std::move(handler));
      return;
    }
    gate_->busy = true;
    if (gate_->watching && starts_close_frame(b)) gate_->open = false;
    auto tail = std::make_shared<std::string>(std::move(gate_->tail));
    gate_->tail.clear();
    lock.unlock();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    auto done = [gate = gate_, tail, handler = std::move(handler)](boost::system::error_code ec,
                                                                   std::size_t n) mutable {
      n -= std::min(n, tail->size());
      std::shared_ptr<std::function<void()>> next;
      {
        std::lock_guard lock(gate->mu);
        gate->busy = false;
        if (!gate->parked.empty()) {
          next = std::move(gate->parked.front());
          gate->parked.pop_front();
        }
      }
      // Before the handler, which may end the connection's owner.
      if (next) (*next)();
      std::move(handler)(ec, n);
    };
    asio::async_write(next_, beast::buffers_cat(asio::const_buffer(tail->data(), tail->size()), b),
                      asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done))));
  }

  // With the gate's lock held. A cancellation while parked completes the
  // write with operation_aborted, having written nothing.
  template <class Buffers, class Handler>
  void park(const Buffers& b, Handler handler) {
    auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(**h);
    auto ex = asio::get_associated_executor(**h, next_.get_executor());
    auto entry = std::make_shared<std::function<void()>>([this, b, h] {
      auto s = asio::get_associated_cancellation_slot(**h);
      if (s.is_connected()) s.clear();
      Handler taken = std::move(**h);
      h->reset();
      write_gated(b, std::move(taken));
    });
    gate_->parked.push_back(entry);
    if (!slot.is_connected()) return;
    slot.assign([gate = gate_, weak = std::weak_ptr(entry), h, ex](asio::cancellation_type) {
      auto mine = weak.lock();
      if (!mine) return;
      {
        std::lock_guard lock(gate->mu);
        auto it = std::find(gate->parked.begin(), gate->parked.end(), mine);
        if (it == gate->parked.end()) return;
        gate->parked.erase(it);
      }
      asio::post(ex, [h] {
        Handler taken = std::move(**h);
        h->reset();
        std::move(taken)(asio::error::operation_aborted, 0);
      });
    });
  }

  Next next_;
  std::shared_ptr<WriteGate> gate_;
  bool holding_ = false;
  std::string held_;
  std::string spare_;
};

// What the WebSocket library asks of the stream it runs on (found by
// argument lookup): the layer below's own.
template <class Next>
void beast_close_socket(Holding<Next>& s) {
  using beast::beast_close_socket;
  beast_close_socket(s.next_layer());
}
template <class Next>
void teardown(beast::role_type role, Holding<Next>& s, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, Holding<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// An unmasked text frame with its whole message, as a server sends it.
void append_text_frame(std::string& out, std::string_view text) {
  char head[10];
  out.append(head, frame_header(head, 0x81, text.size()));
  out += text;
}

struct WsOver final : WebSocket::Impl {
  explicit WsOver(Carrier next) : ws(Holding<Carrier>(std::move(next))) {}
  websocket::stream<Holding<Carrier>> ws;

  asio::awaitable<std::optional<WsMessage>> read() override {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) throw BodyReadError(ec.message());
    co_return WsMessage{!ws.got_text(), beast::buffers_to_string(b.data())};
  }
  asio::awaitable<void> send(WsMessage m) override {
    ws.binary(m.binary);
    co_await ws.async_write(asio::buffer(m.data), asio::use_awaitable);
  }
  asio::awaitable<void> send_text_views(std::vector<std::string_view> texts) override {
    if (texts.empty()) co_return;
    auto& below = ws.next_layer();
    below.hold();
    std::exception_ptr failed;
    try {
      // The first goes through the library, so that a frame it was still
      // writing on its own is done, or held, before ours; the rest are
      // framed here behind it. Nothing follows a close frame.
      ws.binary(false);
      co_await ws.async_write(asio::buffer(texts.front()), asio::use_awaitable);
      if (ws.is_open()) {
        for (std::size_t i = 1; i < texts.size(); ++i) append_text_frame(below.held(), texts[i]);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    // Whole frames only are held: what the library held goes out either way.
    co_await below.flush();
    if (failed) std::rethrow_exception(failed);
    if (!ws.is_open()) throw beast::system_error(websocket::error::closed);
  }
  asio::awaitable<void> close(websocket::close_reason why) override {
    auto [ec] = co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  asio::awaitable<void> ping() override { co_await ws.async_ping({}, asio::use_awaitable); }
  void set_message_limit(std::size_t bytes) override {
    ws.read_message_max(bytes);
    ws.auto_fragment(false);
  }
  void set_close_timeout(std::chrono::milliseconds limit) override {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
  }
  void on_control_frame(std::function<void()> fn) override {
    ws.control_callback([fn = std::move(fn)](websocket::frame_type, beast::string_view) { fn(); });
  }
  std::shared_ptr<WsDirectSender> direct_sender() override {
    auto& below = ws.next_layer();
    const int fd = below.next_layer().native_fd();
    if (fd < 0) return nullptr;
    // A direct frame may only come between whole messages.
    ws.auto_fragment(false);
    return below.direct(fd);
  }
};

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::optional<WsMessage>> WebSocket::read() { return impl_->read(); }

asio::awaitable<void> WebSocket::send(WsMessage m) { return impl_->send(std::move(m)); }

asio::awaitable<void> WebSocket::send_texts(std::vector<std::string> texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  co_await impl_->send_text_views(std::move(views));
}

asio::awaitable<void> WebSocket::send_text_views(std::vector<std::string_view> texts) {
  return impl_->send_text_views(std::move(texts));
}

asio::awaitable<void> WebSocket::close() {
  websocket::close_reason why(websocket::close_code::normal);
  return impl_->close(why);
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  return impl_->close(why);
}

asio::awaitable<void> WebSocket::ping() { return impl_->ping(); }

void WebSocket::set_message_limit(std::size_t bytes) { impl_->set_message_limit(bytes); }

void WebSocket::set_close_timeout(std::chrono::milliseconds limit) { impl_->set_close_timeout(limit); }

void WebSocket::on_control_frame(std::function<void()> fn) { impl_->on_control_frame(std::move(fn)); }

std::shared_ptr<WsDirectSender> WebSocket::direct_sender() { return impl_->direct_sender(); }

namespace detail {
namespace {

struct RunOnExit {
  std::function<void()> f;
  ~RunOnExit() {
    if (f) f();
  }
};

asio::awaitable<void> session_on_strand(Carrier next, beast::http::request<beast::http::empty_body> head,
                                        std::function<asio::awaitable<void>(WebSocket&)> session,
                                        std::function<void()> before_close) {
  auto impl = std::make_unique<WsOver>(std::move(next));
  WsOver* ws = impl.get();
  WebSocket socket_for_handler(std::move(impl));
  // Declared after the socket's owner: runs before the socket closes.
  RunOnExit release{std::move(before_close)};
  co_await ws->ws.async_accept(head, asio::use_awaitable);
  co_await session(socket_for_handler);
}

beast::http::request<beast::http::empty_body> upgrade_head(const Request& request, unsigned version) {
  beast::http::request<beast::http::empty_body> head;
  head.method_string(request.method_name);
  head.target(request.target);
  head.version(version);
  for (const auto& [name, value] : request.headers.fields()) head.insert(name, value);
  return head;
}

}  // namespace

asio::awaitable<void> serve_websocket(tcp::socket socket, const Request& request, unsigned version,
                                      std::function<asio::awaitable<void>(WebSocket&)> session,
                                      std::function<void()> before_close) {
  auto head = upgrade_head(request, version);
  Strand strand = asio::make_strand(socket.get_executor());
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  auto protocol = ec ? tcp::v4() : local.protocol();
  // The bare socket carries it: the WebSocket keeps its own timers.
  tcp::socket on_strand(strand, protocol, socket.release());
  // Messages are small and each one is awaited (a keystroke's echo): none
  // may wait for the acknowledgement of the one before.
  on_strand.set_option(tcp::no_delay(true), ec);
  co_await async::run_on(
      strand, session_on_strand(Carrier(std::move(on_strand)), std::move(head), std::move(session), std::move(before_close)));
}

asio::awaitable<void> serve_websocket(std::shared_ptr<ByteStream> stream, const Request& request, unsigned version,
                                      std::function<asio::awaitable<void>(WebSocket&)> session,
                                      std::function<void()> before_close) {
  auto head = upgrade_head(request, version);
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  ByteStreamAdapter next(strand, std::move(stream));
  co_await async::run_on(
      strand, session_on_strand(Carrier(std::move(next)), std::move(head), std::move(session), std::move(before_close)));
}

}  // namespace detail
}  // namespace j8::http
