// The owner's side of the join channel: what the home answers a computer
// that redeems a direct join code and then polls for the owner's decision.
// The redeem runs on the home store as the coordination server would run
// it; a poll reads the device's status from the same store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "j8/daemon/joins/direct_reply.hpp"
#include "remote/shared/j8-connect/direct_join.hpp"

namespace j8::home {
class HomeStore;
}

namespace j8::daemon::connect {

// The owner-side join state of one join message. `redeem_body` is the
// redeem's body as the joining computer's account client wrote it (empty
// for a poll).
class HomeJoinOwner : public joins::DirectJoinOwner {
 public:
  // `from`: the joining computer's address on the home network.
  HomeJoinOwner(std::shared_ptr<home::HomeStore> store, std::string redeem_body, std::string from = {})
      : store_(std::move(store)), body_(std::move(redeem_body)), from_(std::move(from)) {}
  std::optional<std::string> join_status(const std::string& device) override;
  joins::DirectJoinAnswer join_step() override;

 private:
  std::shared_ptr<home::HomeStore> store_;
  std::string body_;
  std::string from_;
};

// The limits one invite's answers share: status polls of the invite, and
// join messages per listener (each listener its own).
struct JoinAnswerLimits {
  std::shared_ptr<joins::DirectPollLimiter> polls = std::make_shared<joins::DirectPollLimiter>();
  std::shared_ptr<joins::DirectPollLimiter> messages = std::make_shared<joins::DirectPollLimiter>();
};

// The handler of one join listener. `redeemed` is told of every redeem the
// home accepted. Everything must stay valid while the handler is used.
j8::connect::JoinHandler home_join_handler(std::shared_ptr<home::HomeStore> store,
                                           std::shared_ptr<j8::connect::JoinWindow> window, JoinAnswerLimits limits,
                                           std::function<void()> redeemed);

}  // namespace j8::daemon::connect
