// Socket writes bounded in time with one timer per connection rather than
// one per write: the timer, once armed, stays armed while writes follow one
// another and, when it fires, cancels only a write that has been in flight
// for longer than the limit. Used on the socket's strand only.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace j8::connect {

class BoundedWrites {
 public:
  // Puts the socket in non-blocking mode (see write).
  BoundedWrites(boost::asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit)
      : st_(std::make_shared<State>(socket, limit)) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    st_->at_once = !ec;
  }
  BoundedWrites(const BoundedWrites&) = delete;
  BoundedWrites& operator=(const BoundedWrites&) = delete;
  ~BoundedWrites() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }

  // False when the write failed or did not finish within the limit
  // (stalled() then tells the two apart). What the socket takes at once
  // is written here without waiting, since an
  // asynchronous write that completes at once still hands its completion
  // to another thread.
  template <class Buffers>
  boost::asio::awaitable<bool> write(const Buffers& buffers) {
    namespace asio = boost::asio;
    auto st = st_;
    st->error.clear();
    const std::size_t total = asio::buffer_size(buffers);
    std::size_t done = st->at_once ? st->socket->write_some(buffers, st->error) : 0;
    if (st->error == asio::error::would_block || st->error == asio::error::try_again) {
      st->error.clear();
      done = 0;
    }
    if (st->error) co_return false;
    if (done == total) co_return true;
    std::vector<asio::const_buffer> rest;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (done >= b.size()) {
        done -= b.size();
        continue;
      }
      rest.push_back(b + done);
      done = 0;
    }
    st->deadline = std::chrono::steady_clock::now() + st->limit;
    st->in_flight = true;
    if (!st->armed) arm(st);
    co_await asio::async_write(*st->socket, rest,
                               asio::bind_cancellation_slot(st->cancel.slot(),
                                                            asio::redirect_error(asio::use_awaitable, st->error)));
    st->in_flight = false;
    co_return !st->error && !st->stalled;
  }
  bool stalled() const { return st_->stalled; }
  const boost::system::error_code& error() const { return st_->error; }

 private:
  struct State {
    State(boost::asio::ip::tcp::socket& s, std::chrono::nanoseconds l)
        : socket(&s), timer(s.get_executor()), limit(l) {}
    boost::asio::ip::tcp::socket* socket;
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;
    std::chrono::nanoseconds limit;
    std::chrono::steady_clock::time_point deadline{};
    bool armed = false;
    bool in_flight = false;
    bool stalled = false;
    bool at_once = false;  // the socket is non-blocking
    boost::system::error_code error;
  };

  static void arm(const std::shared_ptr<State>& st) {
    st->armed = true;
    st->timer.expires_at(st->deadline);
    st->timer.async_wait([st](boost::system::error_code ec) {
      st->armed = false;
      if (ec || !st->socket || !st->in_flight) return;
      if (std::chrono::steady_clock::now() >= st->deadline) {
        st->stalled = true;
        st->cancel.emit(boost::asio::cancellation_type::terminal);
      } else {
        arm(st);
      }
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace j8::connect
