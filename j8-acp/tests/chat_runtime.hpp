// A chat test's runtime: the registry over a temporary data folder, a
// scripted person answering questions, and waits for the chat's events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8-acp/runtime/session_registry.hpp"
#include "j8-acp/tests/chat_fixture.hpp"

namespace j8::acp::test {

namespace ev = records::event;
using namespace std::chrono_literals;

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("J8_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::current_path();
}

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
