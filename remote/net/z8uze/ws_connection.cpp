/*
 * Opens a WebSocket link, directly or through an HTTP proxy, and offers blocking send, read and
 * close calls with time limits on top of asynchronous operations. There is no background thread:
 * work moves forward only while a call runs the connection's io_context. open() picks the proxy,
 * and handshake() resolves, connects, sets up any tunnel, hands the socket to the Connection and
 * upgrades it. A read left unfinished by a time-out stays pending and advances during later calls.
 * The state has no lock, so calls must not overlap.
 */
#include "remote/net/z8uze/ws_connection.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/http/ws_dial.hpp"
#include "base/http/ws_stream.hpp"
#include "remote/net/z8uze/net_error.hpp"

namespace j8::z8uze {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;
constexpr std::chrono::seconds kWriteLimit{10};

// Runs the context until `done` or the time is up.
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline) {
  // The flag is tested before the clock, so an operation already finished counts as success even
  // past the deadline. If it is not finished and the time is up, no handler runs.
  while (!done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // An io_context that has run out of work stays stopped, and run_one_for would then return at
    // once without this restart.
    ioc.restart();
    ioc.run_one_for(deadline - now);
  }
  return true;
}

class Connection final : public WsConnection {
 public:
  asio::io_context& ioc() { return ioc_; }

  void start(tcp::socket socket, std::optional<std::string> tls_host) {
    ws_ = std::make_unique<http::WsStream>(std::move(socket), std::move(tls_host));
  }
  http::WsStream& ws() { return *ws_; }

  // Runs `op` on the connection's context until it ends or `deadline`
  // passes; then it is cancelled. Throws what it threw.
  template <class Op>
  void run(Op op, std::chrono::steady_clock::time_point deadline, const char* what) {
    // The completion may come after a time-out has left this frame.
    struct Outcome {
      bool done = false;
      std::exception_ptr failed;
    };
    // The handler shares ownership of the outcome, so it can still write to it after this call has
    // thrown.
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(ioc_, std::move(op), [outcome](std::exception_ptr e) {
      outcome->failed = e;
      outcome->done = true;
    });
    if (!run_until(ioc_, outcome->done, deadline)) {
      ws_->cancel();
      // Gives the cancelled operation up to one more second to end, so a call can outlast its
      // deadline by that much. Its result is dropped and the time-out is reported either way.
      run_until(ioc_, outcome->done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      throw NetError::network(std::string(what) + " timed out");
    }
    if (outcome->failed) std::rethrow_exception(outcome->failed);
  }

  // Handlers of a pending read also run while this waits. A message that arrives meanwhile is kept
  // in message_ until the next read().
  void send_text(const std::string& text) override {
    try {
      run(ws_->write_text(text), std::chrono::steady_clock::now() + kWriteLimit, "sending on the live link");
    } catch (const boost::system::system_error& e) {
      throw NetError::network(e.code().message());
    }
  }

  ReadStatus read(std::chrono::milliseconds wait, std::string& out) override {
    // Starts a read only if none is pending and no result is waiting. After a time-out the next
    // call goes on waiting for the same read, so two reads never share message_.
    if (!reading_ && !read_done_) {
      reading_ = true;
      asio::co_spawn(ioc_, ws_->read(message_), [this](std::exception_ptr e, http::WsReadResult r) {
        // An exception and a close frame are treated alike, and both reach the caller as closed.
        read_failed_ = e != nullptr || r.kind == http::WsReadResult::Kind::close;
        read_text_ = r.kind == http::WsReadResult::Kind::text;
        read_done_ = true;
        reading_ = false;
      });
    }
    run_until(ioc_, read_done_, std::chrono::steady_clock::now() + wait);
    if (!read_done_) return ReadStatus::timeout;
    // Clearing the flag consumes the result, so the next call starts a new read.
    read_done_ = false;
    if (read_failed_) return ReadStatus::closed;
    out = std::move(message_);
    // A moved-from string has an unspecified value, so it is emptied before the next read uses it.
    message_.clear();
    return read_text_ ? ReadStatus::text : ReadStatus::other;
  }

  void close() override {
    try {
      // The closing exchange gets one second plus the one-second grace in run(). With the 50 ms
      // below, close() takes about two seconds at worst when the peer does not answer.
      run(ws_->close(std::nullopt), std::chrono::steady_clock::now() + std::chrono::seconds(1), "closing");
    } catch (const std::exception&) {
      // the socket goes either way
    }
    ws_->close_socket();
    // Let a pending read finish with its cancellation before we go.
    ioc_.restart();
    // The read's handler writes to this object's members, so it gets a chance to run while they
    // still exist. run_for returns early once no work is left.
    ioc_.run_for(std::chrono::milliseconds(50));
  }

  ~Connection() override {
    // ws_ is still null if the connection failed before start(), for example while resolving the
    // name.
    if (ws_) ws_->close_socket();
    ioc_.restart();
    ioc_.poll();
  }

 private:
  // Declared before ws_ so that it is destroyed after it; the stream's socket needs its context
  // alive.
  asio::io_context ioc_;
  std::unique_ptr<http::WsStream> ws_;
  std::string message_;
  bool reading_ = false;
  bool read_done_ = false;
  bool read_failed_ = false;
  bool read_text_ = false;
};

// The live link's address, with NetError's texts.
http::WsUrl parse_target(const std::string& url) {
  try {
    return http::parse_ws_url(url);
  } catch (const http::WsDialError& e) {
    throw NetError::network(std::string("invalid live link address: ") + e.what());
  }
}

void handshake(Connection& c, const http::WsUrl& t, const std::optional<std::string>& proxy,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::chrono::steady_clock::time_point deadline) {
  auto& ioc = c.ioc();
  tcp::socket socket(ioc);
  bool done = false;
  boost::system::error_code result;
  // Turns one asynchronous operation into a blocking step. `start` receives the completion handler
  // to pass on, and all steps share `done`, `result` and the one deadline, so they must run one
  // after another.
  auto step = [&](auto start, const char* what) {
    done = false;
    start([&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc, done, deadline)) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      // The handler refers to locals of this function, so it is given up to a second to run before
      // the exception unwinds them.
      run_until(ioc, done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      throw NetError::network(std::string(what) + " timed out");
    }
    if (result) throw NetError::network(std::string(what) + ": " + result.message());
  };
  // Through a proxy, the TCP connection goes to the proxy, which opens a
  // tunnel to the server.
  std::string host = t.host, port = std::to_string(t.port);
  if (proxy) {
    // The last colon separates the port, so those inside an IPv6 address stay with the host.
    // "[::1]:8080" gives "[::1]" and "8080", and the brackets are then removed because the
    // resolver wants the bare address.
    auto colon = proxy->rfind(':');
    if (colon == std::string::npos) throw NetError::network("proxy address without a port: " + *proxy);
    host = proxy->substr(0, colon);
    port = proxy->substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  step([&](auto h) { resolver.async_resolve(host, port, [&, h](boost::system::error_code ec, auto r) {
         // Stored before h() sets the flag that ends the wait, since the connect step reads it
         // next.
         endpoints = r;
         h(ec);
       }); },
       proxy ? "resolving the proxy" : "resolving the coordination server");
  step([&](auto h) { asio::async_connect(socket, endpoints, [h](boost::system::error_code ec, auto) { h(ec); }); },
       proxy ? "connecting to the proxy" : "connecting to the coordination server");
  if (proxy) {
    std::string request = http::connect_head(t);
    step([&](auto h) { asio::async_write(socket, asio::buffer(request), [h](boost::system::error_code ec, std::size_t) { h(ec); }); },
         "asking the proxy for a tunnel");
    // One byte at a time: nothing after the blank line may be taken from the tunnel.
    std::string answer;
    char byte = 0;
    while (!answer.ends_with("\r\n\r\n")) {
      // Tested before each read, so the answer never grows past the limit, and a proxy that sends
      // no blank line is cut off.
      if (answer.size() >= http::kConnectAnswerMax) throw NetError::network("proxy response too large");
      step([&](auto h) { asio::async_read(socket, asio::buffer(&byte, 1), [h](boost::system::error_code ec, std::size_t) { h(ec); }); },
           "reading the proxy's answer");
      answer.push_back(byte);
    }
    if (auto refused = http::connect_refusal(answer)) throw NetError::network(*refused);
  }
  try {
    // The socket moves only after the tunnel stands, so TLS runs through it to the server. The TLS
    // name is the server's host, not the proxy's, and a plain link passes none.
    c.start(std::move(socket), t.tls ? std::optional(t.host) : std::nullopt);
  } catch (const http::WsDialError& e) {
    throw NetError::network(std::string("TLS: ") + e.what());
  }
  http::WsStream::Upgrade up;
  up.max_message = kMaxMessage;
  up.headers = headers;
  up.host_header = t.host + ":" + std::to_string(t.port);
  up.target = t.target;
  try {
    // Uses what is left of the same deadline, so time spent on connecting shortens the time for
    // this handshake.
    c.run(c.ws().handshake(std::move(up)), deadline, "WebSocket handshake");
  } catch (const http::WsHandshakeError& e) {
    throw NetError::network(std::string(e.step == http::WsHandshakeError::Step::tls ? "TLS handshake" : "WebSocket handshake") +
                            ": " + e.code.message());
  } catch (const http::WsUpgradeRefused& e) {
    throw NetError::network("WebSocket handshake: " + e.code.message());
  }
}

}  // namespace

std::unique_ptr<WsConnection> WsConnection::open(const std::string& url,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::chrono::milliseconds limit) {
  auto t = parse_target(url);
  auto proxy = http::proxy_for(t, &http::process_env);
  // Fixed once for the whole opening: with a limit of 5 seconds, resolving, connecting, the tunnel
  // and the handshakes share those 5 seconds.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto c = std::make_unique<Connection>();
  handshake(*c, t, proxy, headers, deadline);
  return c;
}

}  // namespace j8::z8uze
