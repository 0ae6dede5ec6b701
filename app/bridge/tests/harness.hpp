// The app's side of a command test without GTK: a page that records channel
// messages and events, dialogs that answer from a script, and one call
// through CommandTable::dispatch as the main window makes it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "app/core/command.hpp"

namespace j8::app::bridge::test {

inline constexpr const char* kOrigin = "j8remote-app://localhost";

struct RecordingPage : Page {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, std::vector<boost::json::value>> channels;
  std::size_t longest_run = 0;  // of messages handed over in one call
  // The threads that handed each channel's runs over.
  std::map<std::uint64_t, std::set<std::thread::id>> run_threads;
  void emit(std::string_view, boost::json::value) override {}
  void channel_message(std::uint64_t id, std::uint64_t index, boost::json::value message) override {
    std::lock_guard lock(mutex);
    auto& c = channels[id];
    EXPECT_EQ(index, c.size()) << "channel " << id;
    c.push_back(std::move(message));
    cv.notify_all();
  }
  void channel_messages(std::uint64_t id, std::uint64_t first, boost::json::array messages) override {
    {
      std::lock_guard lock(mutex);
      longest_run = std::max(longest_run, messages.size());
      run_threads[id].insert(std::this_thread::get_id());
    }
    Page::channel_messages(id, first, std::move(messages));
  }
  // Waits until channel `id` has more than `count` messages; all of them.
  std::vector<boost::json::value> wait(std::uint64_t id, std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return channels[id].size() > count; });
    return channels[id];
  }
  std::vector<boost::json::value> messages(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return channels[id];
  }
};

struct ScriptedDialogs : Dialogs {
  std::mutex mutex;
  std::deque<bool> answers;
  std::vector<Confirmation> asked;
  boost::asio::awaitable<bool> confirm(Confirmation q) override {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(q));
    bool a = false;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    co_return a;
  }
};

inline Outcome call(const CommandTable& table, AppContext& app, std::string_view name, boost::json::object args = {}) {
  std::promise<Outcome> done;
  table.dispatch(Caller{"main", kOrigin, true}, name, std::move(args), app, [&](Outcome o) { done.set_value(std::move(o)); });
  auto f = done.get_future();
  if (f.wait_for(std::chrono::seconds(200)) != std::future_status::ready) return Outcome{false, nullptr, "<no answer>"};
  return f.get();
}

}  // namespace j8::app::bridge::test
