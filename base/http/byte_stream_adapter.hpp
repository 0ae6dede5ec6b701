// A ByteStream as the HTTP and WebSocket library's stream: each operation
// runs the stream's coroutine and completes on the caller's executor. Used by
// the server for connections that are not TCP sockets, before and after an
// upgrade.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include "base/http/byte_stream.hpp"

namespace j8::http::detail {

namespace asio = boost::asio;

class ByteStreamAdapter {
 public:
  using executor_type = asio::any_io_executor;
  ByteStreamAdapter(asio::any_io_executor ex, std::shared_ptr<ByteStream> s) : ex_(ex), s_(std::move(s)) {}
  executor_type get_executor() const { return ex_; }
  ByteStream& stream() { return *s_; }
  const std::shared_ptr<ByteStream>& shared() const { return s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer b = first_buffer<asio::mutable_buffer>(buffers);
    return run<Token>(std::forward<Token>(token), [s = s_, b] { return read(s, b); });
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    asio::const_buffer b = first_buffer<asio::const_buffer>(buffers);
    return run<Token>(std::forward<Token>(token), [s = s_, b] { return write(s, b); });
  }

 private:
  // Coroutines of their own with their arguments by value: their frames
  // outlive the lambdas that start them.
  static asio::awaitable<std::size_t> read(std::shared_ptr<ByteStream> s, asio::mutable_buffer b) {
    if (b.size() == 0) co_return 0;
    std::size_t n = co_await s->read_some(std::span<char>(static_cast<char*>(b.data()), b.size()));
    if (n == 0) throw boost::system::system_error(asio::error::eof);
    co_return n;
  }
  static asio::awaitable<std::size_t> write(std::shared_ptr<ByteStream> s, asio::const_buffer b) {
    if (b.size() == 0) co_return 0;
    co_return co_await s->write_some(std::span<const char>(static_cast<const char*>(b.data()), b.size()));
  }
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  template <class Token, class Op>
  auto run(Token&& token, Op op) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [ex = ex_, op = std::move(op)](auto handler) mutable {
          asio::co_spawn(ex, op(), [h = std::move(handler)](std::exception_ptr e, std::size_t n) mutable {
            boost::system::error_code ec;
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const boost::system::system_error& se) {
                ec = se.code();
              } catch (...) {
                ec = asio::error::connection_reset;
              }
              n = 0;
            }
            auto hex = asio::get_associated_executor(h);
            asio::dispatch(hex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
          });
        },
        token);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<ByteStream> s_;
};

// What the WebSocket library asks of a stream it runs on (found by argument
// lookup): its time-outs close the stream, and the end of a session sends
// the end of the stream; the server closes it afterwards.
inline void beast_close_socket(ByteStreamAdapter& s) { s.stream().close(); }

inline void teardown(boost::beast::role_type, ByteStreamAdapter& s, boost::system::error_code& ec) {
  s.stream().shutdown_send();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, ByteStreamAdapter& s, Handler&& handler) {
  s.stream().shutdown_send();
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace j8::http::detail
