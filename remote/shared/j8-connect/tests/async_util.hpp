// Async helpers of the connect tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/async.hpp"
#include "remote/shared/j8-connect/byte_pipe.hpp"
#include "remote/shared/j8-connect/mux.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"

namespace j8::connect::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Copies a TCP connection into a pipe end and back, until either ends.
inline void pump_socket(std::shared_ptr<tcp::socket> s, PipeEnd end) {
  auto shared = std::make_shared<PipeEnd>(std::move(end));
  // Coroutine lambdas take what they use as parameters: captures would die
  // with the lambda object at the end of this statement.
  asio::co_spawn(s->get_executor(), [](std::shared_ptr<tcp::socket> s, std::shared_ptr<PipeEnd> shared) -> asio::awaitable<void> {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      try {
        co_await shared->writer.write_all(ByteView(buf.data(), n));
      } catch (...) {
        break;
      }
    }
    shared->writer.shutdown();
  }(s, shared), asio::detached);
  asio::co_spawn(s->get_executor(), [](std::shared_ptr<tcp::socket> s, std::shared_ptr<PipeEnd> shared) -> asio::awaitable<void> {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      std::size_t n = 0;
      try {
        n = co_await shared->reader.read_some(buf);
      } catch (...) {
      }
      if (n == 0) break;
      boost::system::error_code ec;
      co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
  }(s, shared), asio::detached);
}

inline asio::awaitable<Bytes> read_all(PipeEnd& end) {
  Bytes out;
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    std::size_t n = co_await end.read_some(buf);
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

inline Bytes pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(seed)) % 251);
  return b;
}

// Relay dials that notice a dead link within seconds.
inline RelayDialOptions quick() {
  RelayDialOptions o;
  o.connect_timeout = 20s;
  o.heartbeat = 2s;
  o.silence_limit = 30s;
  return o;
}

// Writes while reading: the other end echoes as it reads, so a writer that
// waited for the end before reading would stall both once windows fill.
inline asio::awaitable<Bytes> echo_through(MuxHandle& mux, const Bytes& data) {
  auto s = co_await mux.open();
  auto writer = std::make_shared<PipeWriter>(std::move(s.writer));
  asio::co_spawn(co_await asio::this_coro::executor, [](std::shared_ptr<PipeWriter> writer, Bytes data) -> asio::awaitable<void> {
    co_await writer->write_all(data);
    writer->shutdown();
  }(writer, data), asio::detached);
  co_return co_await read_all(s);
}

}  // namespace j8::connect::testing
