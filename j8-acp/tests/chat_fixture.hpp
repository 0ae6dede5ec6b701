// What the chat tests share: a runtime with its registry over a temporary
// data folder, a scripted person answering questions, and waits for events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8-acp/runtime/session_registry.hpp"

namespace j8::acp::test {

namespace ev = records::event;
using namespace std::chrono_literals;

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("J8_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::current_path();
}

// Answers questions from a script; an empty script leaves them waiting.
class ScriptedAsker : public PermissionAsker {
 public:
  boost::asio::awaitable<std::variant<PermissionDecision, std::string>> ask(PermissionAskRequest r) override {
    std::optional<PermissionDecision> d;
    {
      std::lock_guard lock(m_);
      asked_.push_back(r);
      if (!failures_.empty()) {
        std::string f = failures_.front();
        failures_.pop_front();
        co_return f;
      }
      if (!script_.empty()) {
        d = script_.front();
        script_.pop_front();
      }
    }
    if (!d) {
      // Held until the test answers (or forever).
      co_await held_.wait();
      std::lock_guard lock(m_);
      d = held_decision_;
    }
    co_return *d;
  }
  // Answers the questions that wait.
  void answer_held(PermissionDecision d) {
    {
      std::lock_guard lock(m_);
      held_decision_ = d;
    }
    held_.set();
  }
  void fail_next(std::string why) {
    std::lock_guard lock(m_);
    failures_.push_back(std::move(why));
  }
  void then(PermissionDecision d) {
    std::lock_guard lock(m_);
    script_.push_back(d);
  }
  std::vector<PermissionAskRequest> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  std::mutex m_;
  std::deque<PermissionDecision> script_;
  std::vector<PermissionAskRequest> asked_;
  async::Event held_;
  std::optional<PermissionDecision> held_decision_;
  std::deque<std::string> failures_;
};

class ChatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does: a write to an agent that is gone fails, not kills.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(work());
    registry = SessionRegistry::create(data.path(), "box", asker);
  }
  void TearDown() override {
    registry->stop_all();
    rt.block_on(registry->wait_idle());
  }

  std::filesystem::path work() const { return data.path() / "work"; }

  std::vector<records::Stamped> events(const std::string& key) { return registry->events_since(key, 0).events; }

  // Waits (up to 30 s) for an event that fits, after number `after`.
  records::Stamped wait_for(const std::string& key, std::function<bool(const records::AgentEvent&)> fits,
                            std::uint64_t after = 0) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& e : registry->events_since(key, after).events) {
        if (fits(e.event)) return e;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no such event in chat " << key;
    return {};
  }
  records::Stamped wait_status(const std::string& key, const std::string& state, std::uint64_t after = 0) {
    return wait_for(key, [&](const auto& e) { return e.template as<ev::Status>() && e.template as<ev::Status>()->state == state; },
                    after);
  }
  records::Stamped wait_turn(const std::string& key, std::uint64_t after = 0) {
    return wait_for(key, [](const auto& e) { return e.template as<ev::TurnEnd>() != nullptr; }, after);
  }
  // A turn: the prompt, then the texts of the reply joined.
  std::string turn(const std::string& key, const std::string& prompt) {
    const std::uint64_t after = registry->events_since(key, 0).events.back().seq;
    registry->prompt(key, prompt, {});
    wait_turn(key, after);
    std::string out;
    for (auto& e : registry->events_since(key, after).events) {
      if (auto* t = e.event.as<ev::Text>()) out += t->text;
    }
    return out;
  }
  void wait_closed(const std::string& key) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (registry->is_live(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(registry->is_live(key));
  }

  fs::test::TempDir data;
  async::Runtime rt;
  std::shared_ptr<ScriptedAsker> asker = std::make_shared<ScriptedAsker>();
  std::shared_ptr<SessionRegistry> registry;
};

}  // namespace j8::acp::test
