// A presence verifier for tests: answers from a script, records the prompts,
// and can be held open until released or cancelled.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/presence_verifier.hpp"

namespace j8::platform {

class FakePresenceVerifier final : public PresenceVerifier {
 public:
  // Each confirm takes the next answer (confirmed when none is queued).
  void queue(PresenceOutcome o) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(o));
  }
  // While held, confirm waits until release(), the cancel flag or the limit.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  PresenceOutcome confirm(const std::string& prompt, std::chrono::milliseconds limit,
                          const std::atomic<bool>& cancel) override {
    std::unique_lock lock(mu_);
    prompts_.push_back(prompt);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (held_) {
      if (cancel.load()) return PresenceCancelled{};
      if (std::chrono::steady_clock::now() >= deadline) return PresenceTimedOut{};
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (answers_.empty()) return PresenceConfirmed{};
    PresenceOutcome o = std::move(answers_.front());
    answers_.pop_front();
    return o;
  }
  std::string name() const override { return "fake verifier"; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PresenceOutcome> answers_;
  std::vector<std::string> prompts_;
  bool held_ = false;
};

}  // namespace j8::platform
