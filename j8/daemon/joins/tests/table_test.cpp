#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "j8/daemon/joins/table.hpp"

namespace {

using namespace j8::daemon::joins;
using namespace std::chrono_literals;

struct FakeClock final : JoinClock {
  Instant t{};
  Instant now() override { return t; }
};

// Counts upwards from a seed; a queue of fixed draws comes first.
struct FakeRandom final : JoinRandom {
  std::vector<std::uint32_t> draws;
  std::uint8_t next = 1;
  void fill(std::span<std::uint8_t> out) override {
    if (out.size() == 4 && !draws.empty()) {
      std::uint32_t v = draws.front();
      draws.erase(draws.begin());
      for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
      return;
    }
    for (auto& b : out) b = next++;
  }
};

// A valid Ed25519 public key (the RFC 8032 test key 1).
constexpr std::string_view kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

NewJoin join_of(std::string node, std::string stable = "nStable1") {
  NewJoin j;
  j.node = std::move(node);
  j.stable_id = std::move(stable);
  j.pubkey = std::string(kKey);
  j.label = "laptop key";
  return j;
}

struct TableTest : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRandom> random = std::make_shared<FakeRandom>();
  JoinTable table{clock, random};
};

std::string refusal(JoinTable& t, NewJoin j) {
  try {
    t.create(std::move(j));
    return "created";
  } catch (const j8::ApiError& e) {
    return e.display();
  }
}

TEST_F(TableTest, CreationRefusals) {
  struct Case {
    std::function<void(NewJoin&)> edit;
    std::string expected;
  } cases[] = {
      {[](NewJoin& j) { j.label = "   "; }, "label must be 1 to 64 characters"},
      {[](NewJoin& j) { j.label = "a\u200Eb"; }, "label contains characters that cannot be shown safely"},
      {[](NewJoin& j) { j.stable_id = "has space"; }, "stable_id must be 1 to 64 printable ASCII characters"},
      {[](NewJoin& j) { j.stable_id = std::string(65, 'x'); }, "stable_id must be 1 to 64 printable ASCII characters"},
      {[](NewJoin& j) { j.stream_client_id = "a/b"; },
       "stream_client_id must be 1 to 128 characters of A-Z a-z 0-9 . _ -"},
      {[](NewJoin& j) { j.pubkey = "not base64!"; }, "public key is not valid base64"},
      {[](NewJoin& j) { j.pubkey = std::string(43, 'A') + "="; }, "not a valid ed25519 public key"},
      {[](NewJoin& j) { j.label = "bell\a"; }, "label must not contain control characters"},
      {[](NewJoin& j) { j.node = "  "; }, "a join needs the creating node"},
  };
  for (auto& c : cases) {
    NewJoin j = join_of("laptop");
    c.edit(j);
    std::string got = refusal(table, j);
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  EXPECT_EQ(table.size_for_tests(), 0u);
}

TEST_F(TableTest, OnePendingAtATimeAndReplacementAfterWaitNote) {
  auto first = table.create(join_of("laptop"));
  EXPECT_EQ(refusal(table, join_of("laptop")), "another join is waiting for approval; wait for it to finish");
  ASSERT_TRUE(table.wait_for_code(first.id, "waiting for the code"));
  EXPECT_EQ(refusal(table, join_of("desk", "other")), "another join is waiting for approval; wait for it to finish");
  auto second = table.create(join_of("laptop"));
  ASSERT_TRUE(second.replaced);
  EXPECT_EQ(*second.replaced, first.id);
  EXPECT_EQ(table.get_live(first.id)->state.kind, JoinStateKind::cancelled);
}

TEST_F(TableTest, RateLimitCountsOnlySuccessfulCreations) {
  for (int i = 0; i < 5; ++i) {
    auto c = table.create(join_of("laptop"));
    ASSERT_TRUE(table.cancel(c.id));
    clock->t += 1s;
  }
  EXPECT_EQ(refusal(table, join_of("laptop")), "too many join attempts; try again in a few minutes");
  clock->t = Instant{} + 600s;
  EXPECT_EQ(refusal(table, join_of("laptop")), "created");
}

TEST_F(TableTest, ExpiryAndCodeWaitDeadline) {
  auto c = table.create(join_of("laptop"));
  clock->t += 119s;
  EXPECT_EQ(table.get_live(c.id)->state.kind, JoinStateKind::pending);
  clock->t += 1s;
  EXPECT_EQ(table.get_live(c.id)->state.kind, JoinStateKind::expired);
  EXPECT_TRUE(std::holds_alternative<CodeNotPending>(table.confirm_code(c.id, c.code)));

  clock->t += 700s;
  auto d = table.create(join_of("laptop"));
  ASSERT_TRUE(table.wait_for_code(d.id, "note"));
  clock->t += 60s;
  auto j = table.get_live(d.id);
  EXPECT_EQ(j->state.kind, JoinStateKind::timed_out);
  EXPECT_EQ(join_view(*j, "mac").json, R"({"id":")" + d.id + R"(","state":"timed_out","message":"nobody could confirm at mac"})");
}

TEST_F(TableTest, WrongCodesCountAndTheThirdFails) {
  auto c = table.create(join_of("laptop"));
  std::string wrong = c.code == "000000" ? "000001" : "000000";
  auto r1 = table.confirm_code(c.id, wrong);
  ASSERT_TRUE(std::holds_alternative<CodeWrong>(r1));
  EXPECT_EQ(std::get<CodeWrong>(r1).tries_left, 2);
  auto r2 = table.confirm_code(c.id, "12345");  // another length counts as wrong
  EXPECT_EQ(std::get<CodeWrong>(r2).tries_left, 1);
  EXPECT_TRUE(std::holds_alternative<CodeTooManyWrong>(table.confirm_code(c.id, wrong)));
  auto j = table.get_live(c.id);
  EXPECT_EQ(j->state.failure, "too many wrong codes were given on the computer; start the join again");
  // Once failed, even the right code is not taken.
  EXPECT_TRUE(std::holds_alternative<CodeNotPending>(table.confirm_code(c.id, c.code)));
}

TEST_F(TableTest, RightCodeConfirmsOnceAndWakesTheWaiter) {
  auto c = table.create(join_of("laptop"));
  auto w = table.waiter(c.id);
  EXPECT_TRUE(std::holds_alternative<CodeConfirmed>(table.confirm_code(c.id, c.code)));
  EXPECT_TRUE(std::holds_alternative<CodeAlreadyConfirmed>(table.confirm_code(c.id, c.code)));
  EXPECT_TRUE(table.is_confirmed(c.id));
  EXPECT_EQ(table.get_live(c.id)->state.kind, JoinStateKind::pending);
  EXPECT_FALSE(table.finish(c.id, {JoinStateKind::pending, {}}));
  EXPECT_TRUE(table.finish(c.id, {JoinStateKind::confirmed, {}}));
  EXPECT_EQ(join_view(*table.get_live(c.id), "mac").state_text, "pending");
  EXPECT_TRUE(table.set_outcome(c.id, {"0011223344556677", {"run"}, Trust::full, false}));
  EXPECT_EQ(join_view(*table.get_live(c.id), "mac").json,
            R"({"id":")" + c.id +
                R"(","state":"approved","result":{"approver_fingerprint":"0011223344556677","trust":"full","stream_preauthorised":false,"kept":["run"]}})");
}

TEST_F(TableTest, OwnJoinsOnly) {
  auto c = table.create(join_of("laptop", "idA"));
  EXPECT_FALSE(table.find_own(c.id, "laptop", "idB"));
  EXPECT_FALSE(table.find_own(c.id, "desk", "idA"));
  EXPECT_TRUE(table.find_own(c.id, "laptop", "idA"));
  EXPECT_FALSE(table.cancel_own(c.id, "laptop", "idB"));
  EXPECT_TRUE(table.cancel_own(c.id, "laptop", "idA"));
}

TEST_F(TableTest, CodesAreSixDigitsFromUsableDraws) {
  random->draws = {4'294'000'000u, 4'294'967'295u, 42u};
  EXPECT_EQ(new_join_code(*random), "000042");
  random->draws.assign(64, 4'294'500'000u);
  try {
    new_join_code(*random);
    FAIL();
  } catch (const j8::ApiError& e) {
    EXPECT_EQ(e.display(), "no usable randomness for a join code");
  }
}

TEST_F(TableTest, ABrokenRandomSourceIsNamed) {
  struct Broken : JoinRandom {
    void fill(std::span<std::uint8_t>) override { throw std::runtime_error("getrandom failed"); }
  } broken;
  try {
    new_join_code(broken);
    FAIL();
  } catch (const j8::ApiError& e) {
    EXPECT_EQ(e.kind(), j8::ApiErrorKind::Internal);
    EXPECT_EQ(e.display(), "no randomness: getrandom failed");
  }
}

TEST_F(TableTest, ARefusedApproverIsWordedWithItsCauses) {
  struct Case {
    std::function<void()> fail;
    std::string expected;
  } cases[] = {
      {[] { throw j8::Error("not a valid ed25519 public key"); }, "not a valid ed25519 public key"},
      {[] {
         j8::with_context("checking the approver key", [] {
           j8::with_context("decoding", [] { throw std::runtime_error("bad byte"); });
         });
       },
       "checking the approver key: decoding: bad byte"},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
      FAIL();
    } catch (const std::exception& failure) {
      auto e = join_error_text(failure);
      EXPECT_EQ(e.kind(), j8::ApiErrorKind::BadRequest);
      EXPECT_EQ(e.display(), c.expected);
    }
  }
}

TEST_F(TableTest, StreamPreauthorisations) {
  EXPECT_FALSE(table.preauthorise_stream("Laptop.", "", 600s));
  EXPECT_TRUE(table.preauthorise_stream(" Laptop. ", "Client", 600s));
  EXPECT_TRUE(table.is_preauthorised("laptop", "CLIENT"));
  EXPECT_FALSE(table.is_preauthorised("laptop", "client"));  // used once
  for (int i = 0; i < 9; ++i) table.preauthorise_stream("h" + std::to_string(i), "c", 600s);
  EXPECT_FALSE(table.is_preauthorised("h0", "c"));  // pushed out by the ninth
  EXPECT_TRUE(table.is_preauthorised("h8", "c"));
  table.preauthorise_stream("x", "c", 10s);
  clock->t += 10s;
  EXPECT_FALSE(table.is_preauthorised("x", "c"));  // refused at the instant of expiry
}

}  // namespace
