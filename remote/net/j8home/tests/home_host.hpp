// The account server on 127.0.0.1 for tests: behind the daemon's HTTP
// server, and a plain keep-alive HTTP/1.1 client to talk to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/async/async.hpp"
#include "base/http/server.hpp"
#include "remote/net/j8home/http/front.hpp"
#include "remote/net/j8home/request.hpp"

namespace j8::home::testing {

// The account server behind the daemon's HTTP server on 127.0.0.1, with
// its store in a temporary folder.
class HomeHost {
 public:
  explicit HomeHost(std::shared_ptr<HomeStore> store) : runtime_(std::make_unique<async::Runtime>()) {
    server_ = std::make_unique<http::Server>(runtime_->executor(), home_router(store));
    port_ = server_->listen("127.0.0.1", 0);
    done_ = async::spawn_cancellable(runtime_->executor(), server_->run());
  }
  ~HomeHost() { stop(); }
  void stop() {
    if (!server_) return;
    server_->stop();
    runtime_->block_on([](async::TaskHandle h) -> boost::asio::awaitable<void> {
      try {
        co_await h.join();
      } catch (...) {
      }
    }(done_));
    server_.reset();
    done_ = {};
    runtime_.reset();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<async::Runtime> runtime_;
  std::unique_ptr<http::Server> server_;
  async::TaskHandle done_;
  std::uint16_t port_ = 0;
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class HttpConn {
 public:
  explicit HttpConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "cannot connect to 127.0.0.1:%u: %s\n", unsigned(port), std::strerror(errno));
      std::_Exit(1);
    }
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  ~HttpConn() { ::close(fd_); }

  // Sends one request and reads its answer; the status, -1 when the
  // connection ended first.
  int round(const std::string& request) {
    for (std::size_t at = 0; at < request.size();) {
      ssize_t n = ::send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      at += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    std::size_t length = 0;
    auto cl = buf_.find("ontent-Length: ");
    if (cl == std::string::npos || cl > head_end) cl = buf_.find("ontent-length: ");
    if (cl != std::string::npos && cl < head_end) length = std::strtoul(buf_.c_str() + cl + 15, nullptr, 10);
    while (buf_.size() < head_end + 4 + length) {
      if (!fill()) return -1;
    }
    int status = std::atoi(buf_.c_str() + 9);
    last_length_ = length;
    buf_.erase(0, head_end + 4 + length);
    return status;
  }

  std::size_t last_length() const { return last_length_; }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  std::size_t last_length_ = 0;  // the body length of the last answer
};

// The HTTP text of a signed request without a body, as the client sends it.
inline std::string signed_get_text(const HomeRequest& r) {
  return r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: " + *r.authorization +
         "\r\nx-j8-device: " + *r.device + "\r\nx-j8-ts: " + *r.timestamp + "\r\nx-j8-sig: " + *r.signature +
         "\r\n\r\n";
}

}  // namespace j8::home::testing
