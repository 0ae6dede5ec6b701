// Socket writes bounded in time with one timer per connection rather than
// one per write: the timer, once armed, stays armed while writes follow one
// another and, when it fires, cancels only a write that has been in flight
// for longer than the limit. Used on the socket's strand only.
#pragma once

#include <chrono>
#include <memory>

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
  BoundedWrites(boost::asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit)
      : st_(std::make_shared<State>(socket, limit)) {}
  BoundedWrites(const BoundedWrites&) = delete;
  BoundedWrites& operator=(const BoundedWrites&) = delete;
  ~BoundedWrites() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }

  // False when the write failed or did not finish within the limit
  // (stalled() then tells the two apart).
  template <class Buffers>
  boost::asio::awaitable<bool> write(const Buffers& buffers) {
    namespace asio = boost::asio;
    auto st = st_;
    st->deadline = std::chrono::steady_clock::now() + st->limit;
    st->in_flight = true;
    if (!st->armed) arm(st);
    st->error.clear();
    co_await asio::async_write(*st->socket, buffers,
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
