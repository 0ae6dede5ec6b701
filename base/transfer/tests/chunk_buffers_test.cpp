#include "base/transfer/chunk_buffers.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace j8::transfer
