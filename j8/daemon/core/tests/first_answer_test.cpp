#include "j8/daemon/core/first_answer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/async/waker.hpp"
#include "base/process/process.hpp"

namespace j8::daemon::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> wait_then_start(std::shared_ptr<FirstAnswer> first, std::chrono::milliseconds limit,
                                             std::atomic<bool>* started, std::promise<Clock::duration>* waited) {
  const auto began = Clock::now();
  co_await first->wait(limit);
  *started = true;
  waited->set_value(Clock::now() - began);
}

std::string ask(std::uint16_t port) {
  return process::run_capture({"curl", "-s", "-m", "20", "http://127.0.0.1:" + std::to_string(port) + "/"}).out;
}

// The wait for the first answer, with a real server asked by curl: it ends
// once the answer went out (never while the request is being served), at
// its limit when nobody asks, or at once when released.
TEST(FirstAnswer, TheStartWaitsForTheFirstAnswerOrItsLimit) {
  constexpr auto kServing = 150ms;  // how long each request takes
  struct Case {
    const char* name;
    bool ask, release;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"a request is answered", true, false, 20s},
      {"nobody asks", false, false, 300ms},
      {"the daemon is told to stop", false, true, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime rt;
    std::atomic<bool> started{false};
    std::atomic<int> served{0}, served_after_start{0};
    auto strand = async::own_strand(rt.executor());
    auto first = FirstAnswer::create(strand);
    http::Server server(rt.executor(), first->wrap([&](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_await async::sleep_for(kServing);
      if (started) ++served_after_start;
      ++served;
      co_return http::Response::text(200, "ok");
    }));
    const auto port = server.listen("127.0.0.1", 0);
    async::spawn(rt.executor(), server.run());
    std::string answer;
    std::thread asking;
    if (c.ask) asking = std::thread([&] { answer = ask(port); });
    if (c.release) first->release();
    std::promise<Clock::duration> waiting;
    async::spawn(strand, wait_then_start(first, c.limit, &started, &waiting));
    const auto waited = waiting.get_future().get();
    if (asking.joinable()) asking.join();
    if (c.ask) {
      // A later request goes to the server's handler as well.
      answer += ask(port);
      EXPECT_EQ(answer, "okok");
      EXPECT_EQ(served, 2);
      EXPECT_EQ(served_after_start, 1) << "the start came before the first answer";
      EXPECT_GE(waited, kServing);
      EXPECT_LT(waited, c.limit);
    } else if (c.release) {
      EXPECT_LT(waited, 1s);
    } else {
      EXPECT_GE(waited, c.limit);
      EXPECT_LT(waited, c.limit + 5s);
    }
    server.stop();
  }
}

}  // namespace
}  // namespace j8::daemon::core
