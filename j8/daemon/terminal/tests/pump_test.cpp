// The reader's one answer to a cursor-position query, and the queue between
// the plain threads and a task, both ways, with its bound and its end.
#include "j8/daemon/terminal/pump.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"

namespace {

using j8::daemon::terminal::ChunkQueue;
using j8::daemon::terminal::take_cursor_query;
using j8::daemon::terminal::DirectOutput;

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

// A pty reader's surroundings: a one-thread runtime for the session's side,
// a pipe standing for the terminal, the two queues and the direct output.
struct ReaderRig {
  j8::async::Runtime rt{j8::async::RuntimeOptions{.worker_threads = 1}};
  int p[2] = {-1, -1};
  std::shared_ptr<ChunkQueue> output = std::make_shared<ChunkQueue>(j8::daemon::terminal::kOutputChunks);
  std::shared_ptr<ChunkQueue> input = std::make_shared<ChunkQueue>(4);
  std::shared_ptr<DirectOutput> direct = std::make_shared<DirectOutput>();
};

// While the session waits idle the reader sends an echo or a prompt itself;
// a larger chunk takes the queue, so that the next read overlaps the send.
// Each read stays one chunk. Each case follows a direct send, so the
// consumer is known to wait idle and only the size decides.
TEST(PtyReader, SendsSmallOutputItselfAndQueuesLargerChunks) {
  ReaderRig rig;
  ASSERT_EQ(::pipe(rig.p), 0);
  auto& [rt, p, output, input, direct] = rig;
  std::mutex mu;
  std::vector<std::string> sent, queued;
  direct->set(std::make_shared<const DirectOutput::Send>([&](std::string_view c) {
    std::lock_guard lock(mu);
    sent.emplace_back(c);
    return true;
  }));
  std::thread consumer([&] {
    rt.block_on([](ChunkQueue& q, std::mutex& mu, std::vector<std::string>& out) -> boost::asio::awaitable<void> {
      while (auto c = co_await q.pop_async()) {
        std::lock_guard lock(mu);
        out.push_back(*c);
      }
    }(*output, mu, queued));
  });
  std::thread reader([fd = p[0], output, input, direct] {
    j8::daemon::terminal::pty_reader_thread(fd, output, input, direct);
  });
  // Where `chunk` went: true when sent by the reader.
  auto deliver = [&](const std::string& chunk) {
    std::size_t before_sent, before_queued;
    {
      std::lock_guard lock(mu);
      before_sent = sent.size();
      before_queued = queued.size();
    }
    EXPECT_EQ(::write(p[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu);
        if (sent.size() > before_sent || queued.size() > before_queued) {
          // One read, one chunk: nothing coalesced or split.
          EXPECT_EQ(sent.size() + queued.size(), before_sent + before_queued + 1);
          const bool was_sent = sent.size() > before_sent;
          EXPECT_EQ(was_sent ? sent.back() : queued.back(), chunk);
          return was_sent;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "chunk of " << chunk.size() << " bytes never arrived";
    return false;
  };
  struct Case {
    std::size_t size;
    bool direct;
  };
  constexpr std::size_t kMax = j8::daemon::terminal::kDirectOutputMax;
  const Case cases[] = {{1, true}, {3, true}, {kMax, true}, {kMax + 1, false}, {4096, false}};
  for (const auto& c : cases) {
    // A lone keystroke's echo; once the consumer waits idle again it is sent directly.
    bool idle = false;
    for (int i = 0; i < 1000 && !idle; ++i) idle = deliver(std::string(1, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(idle);
    EXPECT_EQ(deliver(std::string(c.size, 'x')), c.direct) << c.size << " bytes";
  }
  ::close(p[1]);
  reader.join();
  consumer.join();
}

// Output the reader meets at once, more than one read of it or followed by
// the writer's hang-up, arrives whole and in order, and the hang-up ends the
// reader: one wake-up may stand for all of it.
TEST(PtyReader, ReadsEverythingOneWakeUpStandsFor) {
  struct Case {
    const char* name;
    std::size_t size;
    bool before_start;  // written (and maybe hung up) before the reader runs
    bool hang_up_at_once;
  };
  constexpr std::size_t kRead = j8::daemon::terminal::kReadSize;
  const Case cases[] = {
      {"several reads while it waits", 3 * kRead + 5, false, false},
      {"several reads before it runs", 3 * kRead + 5, true, false},
      {"a few bytes, then the hang-up, before it runs", 3, true, true},
      {"exactly one read, then the hang-up, before it runs", kRead, true, true},
      {"several reads, then the hang-up, while it waits", 2 * kRead + 7, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRig rig;
    ASSERT_EQ(::pipe(rig.p), 0);
    auto& [rt, p, output, input, direct] = rig;
    std::mutex mu;
    std::string got;
    std::thread consumer([&] {
      rt.block_on([](ChunkQueue& q, std::mutex& mu, std::string& out) -> boost::asio::awaitable<void> {
        while (auto c = co_await q.pop_async()) {
          std::lock_guard lock(mu);
          out += *c;
        }
      }(*output, mu, got));
    });
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto write_out = [&] {
      EXPECT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
      if (c.hang_up_at_once) ::close(p[1]);
    };
    if (c.before_start) write_out();
    std::promise<void> ended;
    auto reader_ended = ended.get_future();
    std::thread reader([fd = p[0], output, input, direct, &ended] {
      j8::daemon::terminal::pty_reader_thread(fd, output, input, direct);
      ended.set_value();
    });
    if (!c.before_start) write_out();
    if (!c.hang_up_at_once) {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           std::chrono::steady_clock::now() < until;) {
        {
          std::lock_guard lock(mu);
          if (got.size() >= data.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(p[1]);
    }
    if (reader_ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A reader left waiting cannot be joined.
      std::fprintf(stderr, "%s: the reader still waits after the hang-up\n", c.name);
      std::abort();
    }
    reader.join();
    consumer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

}  // namespace
