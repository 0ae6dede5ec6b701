#include "remote/net/z8uze/ws_connection.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/http/ws_dial.hpp"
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
  explicit Connection(std::shared_ptr<asio::ssl::context> ctx)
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
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_ec_;
};

// The live link's address, with NetError's texts.
http::WsUrl parse_target(const std::string& url) {
  try {
    return http::parse_ws_url(url);
  } catch (const http::WsDialError& e) {
    throw NetError::network(std::string("invalid live link address: ") + e.what());
  }
}

template <class C>
void handshake(C& c, const http::WsUrl& t, const std::optional<std::string>& proxy,
               const std::vector<std::pair<std::string, std::string>>& headers,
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
  // Through a proxy, the TCP connection goes to the proxy, which opens a
  // tunnel to the server.
  std::string host = t.host, port = std::to_string(t.port);
  if (proxy) {
    auto colon = proxy->rfind(':');
    if (colon == std::string::npos) throw NetError::network("proxy address without a port: " + *proxy);
    host = proxy->substr(0, colon);
    port = proxy->substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  step([&](auto h) { resolver.async_resolve(host, port, [&, h](beast::error_code ec, auto r) {
         endpoints = r;
         h(ec);
       }); },
       proxy ? "resolving the proxy" : "resolving the coordination server");
  step([&](auto h) { beast::get_lowest_layer(ws).async_connect(endpoints, [h](beast::error_code ec, auto) { h(ec); }); },
       proxy ? "connecting to the proxy" : "connecting to the coordination server");
  if (proxy) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    std::string request = http::connect_head(t);
    step([&](auto h) { asio::async_write(socket, asio::buffer(request), [h](beast::error_code ec, std::size_t) { h(ec); }); },
         "asking the proxy for a tunnel");
    // One byte at a time: nothing after the blank line may be taken from the tunnel.
    std::string answer;
    char byte = 0;
    while (!answer.ends_with("\r\n\r\n")) {
      if (answer.size() >= http::kConnectAnswerMax) throw NetError::network("proxy response too large");
      step([&](auto h) { asio::async_read(socket, asio::buffer(&byte, 1), [h](beast::error_code ec, std::size_t) { h(ec); }); },
           "reading the proxy's answer");
      answer.push_back(byte);
    }
    if (auto refused = http::connect_refusal(answer)) throw NetError::network(*refused);
  }
  if constexpr (C::kTls) {
    try {
      http::expect_tls_peer(ws.next_layer().native_handle(), t.host);
    } catch (const http::WsDialError& e) {
      throw NetError::network(std::string("TLS: ") + e.what());
    }
    step([&](auto h) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, h); }, "TLS handshake");
  }
  ws.read_message_max(kMaxMessage);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::string host_header = t.host + ":" + std::to_string(t.port);
  websocket::response_type answer;
  step([&](auto h) { ws.async_handshake(answer, host_header, t.target, h); }, "WebSocket handshake");
}

}  // namespace

std::unique_ptr<WsConnection> WsConnection::open(const std::string& url,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::chrono::milliseconds limit) {
  auto t = parse_target(url);
  auto proxy = http::proxy_for(t, &http::process_env);
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (!t.tls) {
    auto c = std::make_unique<Connection<beast::tcp_stream>>();
    handshake(*c, t, proxy, headers, deadline);
    return c;
  }
  auto c = std::make_unique<Connection<asio::ssl::stream<beast::tcp_stream>>>(http::tls_client_context());
  handshake(*c, t, proxy, headers, deadline);
  return c;
}

}  // namespace j8::z8uze
