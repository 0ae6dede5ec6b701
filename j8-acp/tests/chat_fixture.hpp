// What the chat tests share: a person who answers questions from a script.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "j8-acp/runtime/drivers.hpp"
#include "j8-acp/runtime/session_registry.hpp"

namespace j8::acp::test {

// Answers questions from a script; an empty script leaves them waiting.
class ScriptedAsker : public PermissionAsker {
 public:
  // Takes its answer from the first source that has one: a queued failure, returned as the
  // variant's string, then a scripted decision, then whatever the test hands to answer_held. The
  // lock's scope ends before the wait, because answer_held takes the same mutex and could
  // otherwise not store the decision the question is waiting for.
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
      // Held until the test answers (or forever), under an id of its own.
      if (r.on_id) r.on_id("asked-" + r.request_id);
      co_await held_.wait();
      std::lock_guard lock(m_);
      // One stored decision serves whichever questions are waiting; it is copied out, so several
      // can read it in turn.
      d = held_decision_;
    }
    co_return *d;
  }
  // Answers the questions that wait.
  void answer_held(PermissionDecision d) {
    {
      // The decision is stored before the event is set: a question woken earlier would copy an
      // empty optional and then dereference it.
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
  // Hands out a copy made under the lock, so a test can look through it while chats go on adding
  // questions.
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

// Without the variable the tests have to be started from the source root, as callers append paths
// such as j8-acp/tests/data to the result.
inline std::filesystem::path source_dir() {
  const char* s = std::getenv("J8_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::current_path();
}

// Chats of one kind through the runtime, with a scripted agent that logs
// every line it reads to log().
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does: a write to an agent that is gone fails, not kills.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(work());
    registry = SessionRegistry::create(data.path(), "box", asker);
  }
  // Chats are stopped and waited for here, while the runtime, the asker and the temporary folder
  // still exist; the members are destroyed after this returns.
  void TearDown() override {
    registry->stop_all();
    rt.block_on(registry->wait_idle());
  }

  std::filesystem::path work() const { return data.path() / "work"; }
  std::filesystem::path log() const { return data.path() / "agent.log"; }

  std::string start_kind(records::AgentKind kind, AgentLaunch l, records::SessionMode mode,
                         std::optional<std::string> resume, bool fork) {
    // The log of an earlier chat is removed first, so that sent() reports this chat's messages
    // alone.
    std::filesystem::remove(log());
    SessionStartOptions o;
    // Read from l here because l is moved away in the call below.
    o.provider_id = o.provider_name = l.agent_name;
    o.kind = kind;
    o.cwd = work().string();
    o.mode = mode;
    // Without a conversation to resume, fork has no effect.
    if (resume) o.resume = SessionStartOptions::Imported{*resume, std::nullopt, fork};
    return registry->start_chat(o, std::move(l), *driver_for(kind, asker));
  }

  std::vector<records::Stamped> events(const std::string& key) { return registry->events_since(key, 0).events; }
  // Needs a chat with at least one event, since back() on an empty vector is undefined.
  std::uint64_t last(const std::string& key) { return events(key).back().seq; }
  // Waits (up to 60 s) for an event that fits, after number `after`.
  records::Stamped wait_for(const std::string& key, std::function<bool(const records::AgentEvent&)> fits,
                            std::uint64_t after = 0) {
    using namespace std::chrono_literals;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // Each round reads again from the same number, so the earliest fitting event is returned
      // even if several arrived during the sleep.
      for (auto& e : registry->events_since(key, after).events) {
        if (fits(e.event)) return e;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::string all;
    for (auto& e : events(key)) all += records::write_stamped(e) + "\n";
    // Fails the test without stopping it: the caller goes on with a default record, and the
    // printed journal shows what did arrive.
    ADD_FAILURE() << "no such event in chat " << key << ":\n" << all;
    return {};
  }
  records::Stamped wait_status(const std::string& key, const std::string& state, std::uint64_t after = 0) {
    return wait_for(key, [&](const auto& e) {
      return e.template as<records::event::Status>() && e.template as<records::event::Status>()->state == state;
    }, after);
  }
  records::Stamped wait_turn(const std::string& key, std::uint64_t after = 0) {
    return wait_for(key, [](const auto& e) { return e.template as<records::event::TurnEnd>() != nullptr; }, after);
  }
  std::string texts_since(const std::string& key, std::uint64_t after) {
    std::string out;
    for (auto& e : registry->events_since(key, after).events) {
      if (auto* t = e.event.as<records::event::Text>()) out += t->text;
    }
    return out;
  }
  // A prompt's turn: the texts of its reply joined.
  std::string turn(const std::string& key, const std::string& prompt) {
    // Taken before the prompt is sent, so the end of an earlier turn cannot be mistaken for this
    // one's.
    const std::uint64_t after = last(key);
    registry->prompt(key, prompt, {});
    wait_turn(key, after);
    return texts_since(key, after);
  }
  void wait_closed(const std::string& key) {
    using namespace std::chrono_literals;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (registry->is_live(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(registry->is_live(key));
  }
  std::vector<std::string> errors(const std::string& key) {
    std::vector<std::string> out;
    for (auto& e : events(key)) {
      if (auto* x = e.event.as<records::event::Error>()) out.push_back(x->message);
    }
    return out;
  }
  // The messages the agent read, by method.
  std::vector<boost::json::value> sent(const std::string& method) {
    // Lines without a method are skipped; a line that is not a JSON object throws. A log that does
    // not exist yet gives an empty list.
    std::vector<boost::json::value> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse_value(line);
      if (auto* m = v.as_object().if_contains("method"); m && m->as_string() == method) out.push_back(v);
    }
    return out;
  }

  fs::test::TempDir data;
  async::Runtime rt;
  std::shared_ptr<ScriptedAsker> asker = std::make_shared<ScriptedAsker>();
  std::shared_ptr<SessionRegistry> registry;
};

}  // namespace j8::acp::test
