#include "app/stream/state.hpp"

#include "base/async/runtime.hpp"

namespace j8::app::stream {

namespace json = boost::json;

struct OneShotShared {
  async::Event event;
  std::atomic<bool> receiver{true};
};

std::pair<OneShotSender, OneShotReceiver> one_shot() {
  auto shared = std::make_shared<OneShotShared>();
  OneShotSender tx;
  OneShotReceiver rx;
  tx.shared_ = shared;
  rx.shared_ = shared;
  return {std::move(tx), std::move(rx)};
}

OneShotSender& OneShotSender::operator=(OneShotSender&& o) noexcept {
  if (this != &o) {
    if (shared_) shared_->event.set();
    shared_ = std::move(o.shared_);
  }
  return *this;
}

OneShotSender::~OneShotSender() {
  if (shared_) shared_->event.set();
}

bool OneShotSender::fire() {
  auto shared = std::exchange(shared_, nullptr);
  if (!shared) return false;
  bool listening = shared->receiver.load();
  shared->event.set();
  return listening;
}

bool OneShotSender::pairs_with(const OneShotReceiver& r) const { return shared_ && shared_ == r.shared_; }

OneShotReceiver::~OneShotReceiver() {
  if (shared_) shared_->receiver = false;
}

boost::asio::awaitable<void> OneShotReceiver::wait() const { co_await shared_->event.wait(); }

bool OneShotReceiver::fired() const { return shared_ && shared_->event.is_set(); }

void State::emit(std::string_view event, json::value payload) {
  std::lock_guard lock(page_mutex);
  if (detached || app == nullptr || app->page == nullptr) return;
  try {
    app->page->emit(event, std::move(payload));
  } catch (...) {
  }
}

void State::detach_page() {
  std::lock_guard lock(page_mutex);
  detached = true;
}

void State::spawn(boost::asio::awaitable<void> task) {
  if (shut_down) return;  // nothing new once the app ends
  async::spawn(app->runtime->executor(), std::move(task));
}

std::optional<std::filesystem::path> State::j8_program() const {
  if (options.j8_program) return options.j8_program();
  return std::nullopt;
}

void send_control_line(State& s, std::uint32_t pid, std::string text) {
  std::lock_guard lock(s.streams_mutex);
  auto it = s.streams.find(pid);
  if (it == s.streams.end()) throw CommandError("not_found", "that stream is not running");
  if (!it->second.control->try_send(std::move(text))) {
    throw CommandError("not_found", "the stream's control channel is closed");
  }
}

bool send_to_device(State& s, const std::string& device, std::string text) {
  std::lock_guard lock(s.streams_mutex);
  for (auto& [pid, e] : s.streams) {
    if (e.device == device) return e.control->try_send(std::move(text));
  }
  return false;
}

bool signal_stream_stop(State& s, std::uint32_t pid) {
  std::optional<OneShotSender> stop;
  {
    std::lock_guard lock(s.streams_mutex);
    auto it = s.streams.find(pid);
    if (it == s.streams.end() || !it->second.stop) return false;
    stop = std::move(it->second.stop);
    it->second.stop.reset();
  }
  return stop->fire();
}

}  // namespace j8::app::stream
