#include "j8/daemon/clipboard/texts_and_beats.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"

namespace j8::daemon::clipboard {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct TextsAndBeats::Shared {
  std::shared_ptr<async::Channel<std::string>> from;
  Clock::duration first, period;
  async::Channel<Next> events{1};
  async::Channel<Clock::time_point> handled{1};
};

namespace {

asio::awaitable<void> pump(std::shared_ptr<TextsAndBeats::Shared> s) {
  while (true) {
    auto receiving = s->from->receive();
    auto text = co_await std::move(receiving);
    TextsAndBeats::Next n = text ? TextsAndBeats::Next(std::move(*text)) : TextsAndBeats::Next(TextsAndBeats::Closed{});
    auto sending = s->events.send(std::move(n));
    co_await std::move(sending);
    if (!text) co_return;
  }
}

asio::awaitable<void> ticker(std::shared_ptr<TextsAndBeats::Shared> s) {
  Clock::time_point next = Clock::now() + s->first;
  while (true) {
    auto now = Clock::now();
    if (next > now) {
      auto sleeping = async::sleep_for(next - now);
      co_await std::move(sleeping);
    }
    TextsAndBeats::Next beat = TextsAndBeats::Beat{Clock::now()};
    auto sending = s->events.send(std::move(beat));
    co_await std::move(sending);
    auto waiting = s->handled.receive();
    auto started = co_await std::move(waiting);
    if (!started) co_return;
    next = *started + s->period;
  }
}

}  // namespace

asio::awaitable<void> cancel_and_join(async::TaskHandle t) {
  t.cancel();
  try {
    auto joining = t.join();
    co_await std::move(joining);
  } catch (const std::exception&) {
  }
}

TextsAndBeats::TextsAndBeats(std::shared_ptr<async::Channel<std::string>> from, Clock::duration first,
                             Clock::duration period)
    : s_(std::make_shared<Shared>()) {
  s_->from = std::move(from);
  s_->first = first;
  s_->period = period;
}

TextsAndBeats::~TextsAndBeats() {
  if (pump_) pump_->cancel();
  if (ticker_) ticker_->cancel();
}

asio::awaitable<void> TextsAndBeats::start() {
  auto ex = co_await asio::this_coro::executor;
  auto p = pump(s_);
  pump_ = async::spawn_cancellable(ex, std::move(p));
  auto t = ticker(s_);
  ticker_ = async::spawn_cancellable(ex, std::move(t));
}

asio::awaitable<TextsAndBeats::Next> TextsAndBeats::next() {
  auto receiving = s_->events.receive();
  auto n = co_await std::move(receiving);
  co_return n ? std::move(*n) : Next(Closed{});
}

void TextsAndBeats::done(Beat beat) { s_->handled.try_send(beat.at); }

asio::awaitable<void> TextsAndBeats::stop() {
  s_->events.close();
  s_->handled.close();
  if (pump_) {
    auto a = cancel_and_join(*pump_);
    co_await std::move(a);
  }
  if (ticker_) {
    auto b = cancel_and_join(*ticker_);
    co_await std::move(b);
  }
}

}  // namespace j8::daemon::clipboard
