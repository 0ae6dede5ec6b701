#include "remote/net/z8uze/ws_connection.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "remote/net/z8uze/net_error.hpp"

namespace j8::z8uze {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;
constexpr std::chrono::seconds kWriteLimit{10};

// Runs the context until `done` or the time is up.
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline) {
  while (!done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    ioc.restart();
    ioc.run_one_for(deadline - now);
  }
  return true;
}

template <class Stream>
class Connection final : public WsConnection {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Connection()
    requires(!kTls)
      : ws_(ioc_) {}
  explicit Connection(std::unique_ptr<asio::ssl::context> ctx)
    requires kTls
      : ctx_(std::move(ctx)), ws_(ioc_, *ctx_) {}

  asio::io_context& ioc() { return ioc_; }
  websocket::stream<Stream>& ws() { return ws_; }

  void send_text(const std::string& text) override {
    bool done = false;
    beast::error_code result;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc_, done, std::chrono::steady_clock::now() + kWriteLimit)) {
      beast::get_lowest_layer(ws_).cancel();
      run_until(ioc_, done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      throw NetError::network("sending on the live link timed out");
    }
    if (result) throw NetError::network(result.message());
  }

  ReadStatus read(std::chrono::milliseconds wait, std::string& out) override {
    if (!reading_ && !read_done_) {
      reading_ = true;
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        read_ec_ = ec;
        read_done_ = true;
        reading_ = false;
      });
    }
    run_until(ioc_, read_done_, std::chrono::steady_clock::now() + wait);
    if (!read_done_) return ReadStatus::timeout;
    read_done_ = false;
    if (read_ec_) return ReadStatus::closed;
    bool text = ws_.got_text();
    out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text ? ReadStatus::text : ReadStatus::other;
  }

  void close() override {
    bool done = false;
    ws_.async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
    run_until(ioc_, done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Let a pending read finish with its cancellation before we go.
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(50));
  }

  ~Connection() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    ioc_.restart();
    ioc_.poll();
  }

 private:
  asio::io_context ioc_;
  std::unique_ptr<asio::ssl::context> ctx_;  // outlives the stream
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_ec_;
};

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};

Target parse_target(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) throw NetError::network("invalid live link address: " + r.error().message());
  Target t;
  std::string scheme(r->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    throw NetError::network("invalid live link address: unsupported scheme");
  }
  t.host = std::string(r->encoded_host());
  if (t.host.starts_with('[') && t.host.ends_with(']')) t.host = t.host.substr(1, t.host.size() - 2);
  t.port = r->port().empty() ? (t.tls ? "443" : "80") : std::string(r->port());
  t.path = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
  if (!r->encoded_query().empty()) t.path += "?" + std::string(r->encoded_query());
  return t;
}

template <class C>
void handshake(C& c, const Target& t, const std::vector<std::pair<std::string, std::string>>& headers,
               std::chrono::steady_clock::time_point deadline) {
  auto& ioc = c.ioc();
  auto& ws = c.ws();
  bool done = false;
  beast::error_code result;
  auto step = [&](auto start, const char* what) {
    done = false;
    start([&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc, done, deadline)) {
      beast::get_lowest_layer(ws).cancel();
      run_until(ioc, done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      throw NetError::network(std::string(what) + " timed out");
    }
    if (result) throw NetError::network(std::string(what) + ": " + result.message());
  };
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  step([&](auto h) { resolver.async_resolve(t.host, t.port, [&, h](beast::error_code ec, auto r) {
         endpoints = r;
         h(ec);
       }); },
       "resolving the coordination server");
  step([&](auto h) { beast::get_lowest_layer(ws).async_connect(endpoints, [h](beast::error_code ec, auto) { h(ec); }); },
       "connecting to the coordination server");
  if constexpr (C::kTls) {
    if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str()))
      throw NetError::network("TLS: cannot set the server name");
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
    step([&](auto h) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, h); }, "TLS handshake");
  }
  ws.read_message_max(kMaxMessage);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::string host_header = t.host + ":" + t.port;
  websocket::response_type answer;
  step([&](auto h) { ws.async_handshake(answer, host_header, t.path, h); }, "WebSocket handshake");
}

}  // namespace

std::unique_ptr<WsConnection> WsConnection::open(const std::string& url,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::chrono::milliseconds limit) {
  auto t = parse_target(url);
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (!t.tls) {
    auto c = std::make_unique<Connection<beast::tcp_stream>>();
    handshake(*c, t, headers, deadline);
    return c;
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto c = std::make_unique<Connection<asio::ssl::stream<beast::tcp_stream>>>(std::move(ctx));
  handshake(*c, t, headers, deadline);
  return c;
}

}  // namespace j8::z8uze
