#include "base/async/actor.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using j8::async::Actor;
using j8::async::Event;
using j8::async::Runtime;
using j8::async::RuntimeOptions;
using TimePoint = Actor<int>::TimePoint;

// Items above this end the loop from inside; negative ones make it fail.
constexpr int kStopItem = 1'000'000;

// A loop that writes down what it was given. Its members are the loop's
// alone until the actor has ended.
struct Recorder {
  std::shared_ptr<Actor<int>> actor;
  std::vector<int> handled;
  std::vector<int> left_at_end;  // taken in finish()
  int turns = 0;
  int finishes = 0;
  // After the items of each turn: when the next turn is due.
  std::function<std::optional<TimePoint>(Recorder&, TimePoint)> on_turn;
  // finish() waits for it when given.
  Event* hold_finish = nullptr;

  void handle(int v) {
    if (v < 0) throw j8::Error("item " + std::to_string(v) + " is refused");
    handled.push_back(v);
    if (v >= kStopItem) actor->stop_loop();
  }
  std::optional<TimePoint> turn(TimePoint now) {
    ++turns;
    if (on_turn) return on_turn(*this, now);
    return std::nullopt;
  }
  asio::awaitable<void> finish() {
    if (hold_finish) co_await hold_finish->wait();
    while (auto v = actor->take()) left_at_end.push_back(*v);
    ++finishes;
  }
};

struct Started {
  std::shared_ptr<Actor<int>> actor;
  std::shared_ptr<Recorder> loop;
  std::shared_ptr<std::vector<std::string>> failures = std::make_shared<std::vector<std::string>>();
};

Started make(Runtime& rt, bool start = true) {
  Started s;
  s.actor = std::make_shared<Actor<int>>(rt.executor());
  s.loop = std::make_shared<Recorder>();
  s.loop->actor = s.actor;
  if (start) {
    s.actor->start(s.loop, [f = s.failures](const std::exception& e) { f->push_back(e.what()); });
  }
  return s;
}

void start(Started& s) {
  s.actor->start(s.loop, [f = s.failures](const std::exception& e) { f->push_back(e.what()); });
}

bool stop_within(Runtime& rt, const std::shared_ptr<Actor<int>>& actor, std::chrono::milliseconds grace) {
  return rt.block_on([](std::shared_ptr<Actor<int>> a, std::chrono::milliseconds g) -> asio::awaitable<bool> {
    bool ended = co_await a->stop(g);
    co_return ended;
  }(actor, grace));
}

TEST(Actor, ItemsFromManyThreadsArriveEachInTheOrderPosted) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  auto s = make(rt);
  constexpr int kThreads = 4, kEach = 2'000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([actor = s.actor, t] {
      for (int i = 0; i < kEach; ++i) actor->post(t * kEach + i);
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(stop_within(rt, s.actor, 30s));
  // Every item posted before the stop was handled, each thread's in order.
  ASSERT_EQ(s.loop->handled.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> last(kThreads, -1);
  for (int v : s.loop->handled) {
    EXPECT_GT(v % kEach, last[v / kEach]);
    last[v / kEach] = v % kEach;
  }
  EXPECT_EQ(s.loop->finishes, 1);
  EXPECT_TRUE(s.failures->empty());
}

TEST(Actor, AStopEndsTheLoopAfterTheItemsPostedBeforeIt) {
  Runtime rt;
  auto s = make(rt, false);
  // Queued before the loop runs, so that its first turn sees all of them.
  s.actor->post(1);
  s.actor->post(2);
  s.actor->request_stop();
  s.actor->post(3);
  start(s);
  ASSERT_TRUE(stop_within(rt, s.actor, 30s));
  EXPECT_EQ(s.loop->handled, (std::vector<int>{1, 2}));
  // What came after the stop is the finish's to look at.
  EXPECT_EQ(s.loop->left_at_end, (std::vector<int>{3}));
  EXPECT_EQ(s.loop->turns, 0);
  EXPECT_EQ(s.loop->finishes, 1);
}

TEST(Actor, TheLoopEndsItselfAndLaterItemsAreDropped) {
  Runtime rt;
  auto s = make(rt);
  s.actor->post(5);
  s.actor->post(kStopItem);
  ASSERT_TRUE(stop_within(rt, s.actor, 30s));
  EXPECT_TRUE(s.actor->ended());
  s.actor->post(6);  // after the end: dropped, no failure
  s.actor->request_stop();
  EXPECT_EQ(s.loop->handled, (std::vector<int>{5, kStopItem}));
  EXPECT_EQ(s.loop->finishes, 1);
}

TEST(Actor, ATurnComesAtItsDeadlineWithoutAnyItem) {
  Runtime rt;
  auto s = make(rt, false);
  Event third_turn;
  s.loop->on_turn = [&third_turn](Recorder& r, TimePoint now) -> std::optional<TimePoint> {
    if (r.turns == 3) {
      third_turn.set();
      return std::nullopt;  // no more deadlines: the next turn waits for an item
    }
    return now + 5ms;
  };
  start(s);
  bool reached = rt.block_on([](Event& e) -> asio::awaitable<bool> {
    auto wait = e.wait();
    bool done = co_await j8::async::with_timeout(30s, std::move(wait));
    co_return done;
  }(third_turn));
  EXPECT_TRUE(reached);
  ASSERT_TRUE(stop_within(rt, s.actor, 30s));
  EXPECT_EQ(s.loop->turns, 3);
}

TEST(Actor, AWakeGivesATurnWithoutAnItem) {
  Runtime rt;
  auto s = make(rt, false);
  std::atomic<int> turns{0};
  Event woken;
  s.loop->on_turn = [&](Recorder& r, TimePoint) -> std::optional<TimePoint> {
    turns = r.turns;
    if (r.turns == 2) woken.set();
    return std::nullopt;
  };
  start(s);
  // The first turn comes at the start; the second only from the wake.
  while (turns.load() < 1) std::this_thread::sleep_for(1ms);
  s.actor->wake();
  bool reached = rt.block_on([](Event& e) -> asio::awaitable<bool> {
    auto wait = e.wait();
    bool done = co_await j8::async::with_timeout(30s, std::move(wait));
    co_return done;
  }(woken));
  EXPECT_TRUE(reached);
  ASSERT_TRUE(stop_within(rt, s.actor, 30s));
}

TEST(Actor, StopWaitsNoLongerThanItsGrace) {
  Runtime rt;
  auto s = make(rt, false);
  Event release;
  s.loop->hold_finish = &release;
  start(s);
  // The finish is held: the stop gives up after its grace, the loop lives on.
  EXPECT_FALSE(stop_within(rt, s.actor, 20ms));
  EXPECT_FALSE(s.actor->ended());
  EXPECT_EQ(s.loop->finishes, 0);
  s.actor->post(7);  // still queued: the loop is past its turns
  release.set();
  EXPECT_TRUE(stop_within(rt, s.actor, 30s));
  EXPECT_TRUE(s.actor->ended());
  EXPECT_EQ(s.loop->finishes, 1);
  EXPECT_TRUE(s.loop->handled.empty());
  EXPECT_EQ(s.loop->left_at_end, (std::vector<int>{7}));
}

TEST(Actor, AStopRacingTheRunLoopAlwaysEndsIt) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  for (int round = 0; round < 300; ++round) {
    auto s = make(rt, false);
    s.loop->on_turn = [](Recorder&, TimePoint now) -> std::optional<TimePoint> { return now + 1ms; };
    // The stop comes from another thread while the loop starts, handles
    // items and sleeps towards its deadlines.
    std::thread poster([actor = s.actor, round] {
      for (int i = 0; i < round % 7; ++i) actor->post(i);
      actor->request_stop();
      actor->post(99);
    });
    start(s);
    poster.join();
    ASSERT_TRUE(stop_within(rt, s.actor, 30s)) << "round " << round;
    EXPECT_EQ(s.loop->finishes, 1);
    EXPECT_EQ(s.loop->handled.size(), static_cast<std::size_t>(round % 7)) << "round " << round;
  }
}

TEST(Actor, ALoopThatFailsEndsAndSaysWhy) {
  Runtime rt;
  auto s = make(rt);
  s.actor->post(1);
  s.actor->post(-4);
  s.actor->post(2);
  ASSERT_TRUE(stop_within(rt, s.actor, 30s));
  EXPECT_EQ(s.loop->handled, (std::vector<int>{1}));
  EXPECT_EQ(*s.failures, (std::vector<std::string>{"item -4 is refused"}));
  EXPECT_EQ(s.loop->finishes, 0);
}

TEST(Actor, WorkBesideTheLoopComesBackAsAnItem) {
  Runtime rt;
  auto s = make(rt);
  Event arrived;
  s.loop->on_turn = [&arrived](Recorder& r, TimePoint) -> std::optional<TimePoint> {
    if (!r.handled.empty()) arrived.set();
    return std::nullopt;
  };
  auto work = []() -> asio::awaitable<std::string> {
    co_await j8::async::sleep_for(2ms);
    co_return "forty-two";
  }();
  s.actor->post_result(std::move(work), [](std::string text) { return static_cast<int>(text.size()); });
  bool got = rt.block_on([](Event& e) -> asio::awaitable<bool> {
    auto wait = e.wait();
    bool done = co_await j8::async::with_timeout(30s, std::move(wait));
    co_return done;
  }(arrived));
  EXPECT_TRUE(got);
  ASSERT_TRUE(stop_within(rt, s.actor, 30s));
  EXPECT_EQ(s.loop->handled, (std::vector<int>{9}));
}

}  // namespace
