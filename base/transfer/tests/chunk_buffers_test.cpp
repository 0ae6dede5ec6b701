#include "base/transfer/chunk_buffers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/runtime.hpp"

namespace j8::transfer {
namespace {

// Buffers handed back are handed out again: one large enough for the size
// asked when the pool holds one, and a buffer too small is replaced, not
// grown by copying what it held.
TEST(ChunkBuffers, ReusesABufferLargeEnough) {
  auto pool = std::make_shared<ChunkBuffers>(8 << 20);
  const std::uint8_t* large_at = nullptr;
  {
    auto large = pool->take(4 << 20);
    auto small = pool->take(16);
    EXPECT_EQ(large->size(), 4u << 20);
    large_at = large->data();
    (*large)[0] = 7;
  }  // both handed back; the small one last
  auto again = pool->take(3 << 20);
  EXPECT_EQ(again->data(), large_at);
  EXPECT_EQ(again->size(), 3u << 20);
  EXPECT_EQ((*again)[0], 7);  // left as it was: callers overwrite it
  auto grown = pool->take(1 << 20);  // only the small one is left
  EXPECT_EQ(grown->size(), 1u << 20);
  // Past the pool's limit a buffer is freed, not kept.
  auto tight = std::make_shared<ChunkBuffers>(1 << 10);
  tight->take(1 << 20);
  EXPECT_LT(tight->take(16)->capacity(), 1u << 20);
}

// Spare buffers are given back once the pool has been idle for its release
// time, measured from the last take or hand-back; a pool without one keeps
// them. The time is handed in, as the pool's task reads it from the clock.
TEST(ChunkBuffers, SpareBuffersAreFreedOnlyOnceIdle) {
  using Clock = ChunkBuffers::Clock;
  constexpr auto kIdle = std::chrono::seconds(10);
  auto pool = std::make_shared<ChunkBuffers>(8 << 20, kIdle);
  auto keeps = std::make_shared<ChunkBuffers>(8 << 20);
  for (auto* p : {&pool, &keeps}) (*p)->take(4 << 20);
  const auto after = Clock::now();
  EXPECT_EQ(pool->spare_bytes(), 4u << 20);
  EXPECT_EQ(pool->release_if_idle(after), 4u << 20) << "just handed back";
  EXPECT_EQ(pool->release_if_idle(after + kIdle / 2), 4u << 20);
  EXPECT_EQ(keeps->release_if_idle(after + 100 * kIdle), 4u << 20);
  EXPECT_EQ(pool->release_if_idle(after + kIdle), 0u);
  EXPECT_EQ(pool->spare_bytes(), 0u);
  // A take starts the idle time again.
  pool->take(1 << 20);
  const auto again = Clock::now();
  EXPECT_EQ(pool->release_if_idle(again + kIdle / 2), 1u << 20);
  EXPECT_EQ(pool->release_if_idle(again + kIdle), 0u);
}

// Under a runtime the pool frees its spare buffers by itself once idle, and
// does again after it was used anew.
TEST(ChunkBuffers, AnIdlePoolUnderARuntimeFreesItsBuffersByItself) {
  async::Runtime runtime;
  auto pool = std::make_shared<ChunkBuffers>(8 << 20, std::chrono::milliseconds(50));
  auto freed = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool->spare_bytes() != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pool->spare_bytes() == 0;
  };
  for (int round = 0; round < 2; ++round) {
    pool->take(2 << 20);
    EXPECT_TRUE(freed()) << round;
  }
}

}  // namespace
}  // namespace j8::transfer
