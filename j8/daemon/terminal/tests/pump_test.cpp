// The reader's one answer to a cursor-position query, and the queue between
// the plain threads and a task, both ways, with its bound and its end.
#include "j8/daemon/terminal/pump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"

namespace {

using j8::daemon::terminal::ChunkQueue;
using j8::daemon::terminal::take_cursor_query;

TEST(CursorQuery, TakesTheFirstWholeQueryOfAChunk) {
  struct Case {
    std::string chunk;
    bool found;
    std::string left;
  };
  const Case cases[] = {
      {"ab\x1b[6ncd", true, "abcd"},
      {"\x1b[6n", true, ""},
      {"\x1b[6n\x1b[6n", true, "\x1b[6n"},
      {"\x1b[6", false, "\x1b[6"},
      {"n\x1b[6", false, "n\x1b[6"},
      {"plain", false, "plain"},
  };
  for (const auto& c : cases) {
    std::string chunk = c.chunk;
    EXPECT_EQ(take_cursor_query(chunk), c.found) << c.chunk;
    EXPECT_EQ(chunk, c.left);
  }
}

TEST(PumpQueue, CarriesEveryChunkInOrderBothWaysAndEnds) {
  j8::async::Runtime rt(j8::async::RuntimeOptions{.worker_threads = 2});
  constexpr int kChunks = 2000;
  // Thread to task, through a queue far smaller than the stream.
  auto out = std::make_shared<ChunkQueue>(4);
  std::thread producer([out] {
    for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(out->push_blocking(std::to_string(i)));
    out->close();
  });
  auto got = rt.block_on([](std::shared_ptr<ChunkQueue> q) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> all;
    while (auto c = co_await q->pop_async()) all.push_back(*c);
    co_return all;
  }(out));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(got[i], std::to_string(i));

  // Task to thread; once the thread closes its end, the task's push fails.
  auto in = std::make_shared<ChunkQueue>(4);
  std::vector<std::string> taken;
  std::thread consumer([in, &taken] {
    while (taken.size() < 100) taken.push_back(*in->pop_blocking());
    in->close();
  });
  bool refused = rt.block_on([](std::shared_ptr<ChunkQueue> q) -> boost::asio::awaitable<bool> {
    for (int i = 0;; ++i) {
      if (!co_await q->push(std::to_string(i))) co_return true;
    }
  }(in));
  consumer.join();
  EXPECT_TRUE(refused);
  ASSERT_EQ(taken.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(taken[i], std::to_string(i));
}

// An item is handled in place only while the consumer waits with nothing
// queued: a keystroke written by the session while the writer thread waits,
// the reader thread's output sent while the session's task waits. What the
// handler left goes first, ahead of what was queued meanwhile.
TEST(PumpQueue, HandlesAnItemInPlaceOnlyWhileTheConsumerWaitsIdle) {
  j8::async::Runtime rt(j8::async::RuntimeOptions{.worker_threads = 2});
  for (const bool task : {false, true}) {
    SCOPED_TRACE(task ? "a task consumes" : "a thread consumes");
    ChunkQueue q(4);
    std::string early = "a";
    EXPECT_FALSE(q.try_direct(early, [](std::string&) { ADD_FAILURE() << "no consumer waits yet"; }));

    std::vector<std::string> taken;
    std::thread consumer([&] {
      if (!task) {
        while (auto c = q.pop_blocking()) taken.push_back(*c);
        return;
      }
      taken = rt.block_on([](ChunkQueue& q) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> all;
        while (auto c = co_await q.pop_async()) all.push_back(*c);
        co_return all;
      }(q));
    });
    std::string item = "keystroke";
    std::string handled;
    bool direct = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !direct && std::chrono::steady_clock::now() < until;) {
      direct = q.try_direct(item, [&](std::string& i) {
        handled = i;
        i = "rest";
        EXPECT_TRUE(q.push_blocking("next"));
        // The consumer is woken by the push but must not take it yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
      if (!direct) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(direct);
    EXPECT_EQ(handled, "keystroke");
    // Once the consumer has taken both it waits idle again.
    std::string busy = "b";
    while (!q.try_direct(busy, [](std::string& i) { i.clear(); })) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q.close();
    consumer.join();
    EXPECT_EQ(taken, (std::vector<std::string>{"rest", "next"}));
    std::string late = "c";
    EXPECT_FALSE(q.try_direct(late, [](std::string&) { ADD_FAILURE() << "closed"; }));
  }
}

}  // namespace
