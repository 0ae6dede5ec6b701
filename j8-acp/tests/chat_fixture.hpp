// What the chat tests share: a person who answers questions from a script.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/sync.hpp"
#include "j8-acp/runtime/session_registry.hpp"

namespace j8::acp::test {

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

}  // namespace j8::acp::test
