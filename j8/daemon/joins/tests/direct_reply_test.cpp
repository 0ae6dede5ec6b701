// The owner's answers to a direct join's status polls and join request.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/async/async.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/joins/direct_reply.hpp"

namespace {

using namespace j8::daemon::joins;
using namespace std::chrono_literals;

struct FakeOwner : DirectJoinOwner {
  std::map<std::string, std::string> statuses;
  std::vector<std::string> asked;
  bool step_fails = false;
  std::optional<std::string> join_status(const std::string& device) override {
    asked.push_back(device);
    auto it = statuses.find(device);
    if (it == statuses.end()) return std::nullopt;
    return it->second;
  }
  DirectJoinAnswer join_step() override {
    if (step_fails) throw j8::Error("the account store is gone");
    return {boost::json::parse(R"({"device_id":"d1","name":"laptop"})"), 201};
  }
};

DirectJoinReply reply(std::optional<boost::json::value> poll, FakeOwner& owner, DirectPollLimiter& limiter,
                      int& stops) {
  j8::async::Runtime rt;
  return rt.block_on([](std::optional<boost::json::value> poll, FakeOwner& owner, DirectPollLimiter& limiter,
                        int& stops) -> boost::asio::awaitable<DirectJoinReply> {
    auto r = direct_join_reply(std::move(poll), owner, limiter, [&stops] { ++stops; });
    co_return co_await std::move(r);
  }(std::move(poll), owner, limiter, stops));
}

TEST(DirectJoinReply, PollsAndTheJoinRequest) {
  FakeOwner owner;
  owner.statuses = {{"laptop", "pending"}, {"tablet", "approved"}, {"", "pending"}};
  struct Case {
    std::string what;
    std::optional<std::string> poll;  // none: the join request
    bool step_fails;
    std::string body;
    int status;
    int stops;  // of the LAN link
  } cases[] = {
      {"pending keeps the link", R"({"device":"laptop"})", false, R"({"status":"pending"})", 200, 0},
      {"an end closes it after answering", R"({"device":"tablet"})", false, R"({"status":"approved"})", 200, 1},
      {"unknown device", R"({"device":"phone"})", false, R"({"error":"unknown_device"})", 404, 0},
      {"no string device: the empty name", R"({"device":7})", false, R"({"status":"pending"})", 200, 0},
      {"not an object", R"(["laptop"])", false, R"({"status":"pending"})", 200, 0},
      {"the join request", std::nullopt, false, R"({"device_id":"d1","name":"laptop"})", 201, 0},
      {"a failed join step", std::nullopt, true, R"({"error":"internal_error"})", 500, 0},
  };
  for (const auto& c : cases) {
    DirectPollLimiter limiter;
    int stops = 0;
    owner.step_fails = c.step_fails;
    std::optional<boost::json::value> poll;
    if (c.poll) poll = boost::json::parse(*c.poll);
    DirectJoinReply r = reply(poll, owner, limiter, stops);
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.success(), c.status < 300) << c.what;
    EXPECT_EQ(stops, c.stops) << c.what;
  }
  EXPECT_EQ(owner.asked, (std::vector<std::string>{"laptop", "tablet", "phone", "", ""}));
}

TEST(DirectJoinReply, ThirtyPollsAMinuteRefusedOnesCounting) {
  DirectPollLimiter limiter;
  const auto t0 = DirectPollLimiter::Clock::now();
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(limiter.allow(t0 + std::chrono::seconds(i))) << i;
  EXPECT_FALSE(limiter.allow(t0 + 60s));  // the window began at t0 + 1 s
  EXPECT_FALSE(limiter.allow(t0 + 60s));
  EXPECT_TRUE(limiter.allow(t0 + 61s));  // a new window
  EXPECT_TRUE(limiter.allow(t0 + 62s));

  // Through the reply: the 31st poll is answered 429 without a lookup.
  FakeOwner owner;
  owner.statuses = {{"laptop", "pending"}};
  DirectPollLimiter fresh;
  int stops = 0;
  for (int i = 0; i < 30; ++i) reply(boost::json::parse(R"({"device":"laptop"})"), owner, fresh, stops);
  DirectJoinReply r = reply(boost::json::parse(R"({"device":"laptop"})"), owner, fresh, stops);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"rate_limited"})");
  EXPECT_EQ(owner.asked.size(), 30u);
}

}  // namespace
