// Chunk buffers handed back once their last user (a writer, the hasher) lets
// go of them, for the next chunks: a fresh buffer of several MiB costs as
// much to zero and fault in as the chunk costs to move.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/crypto/blake3.hpp"

namespace j8::transfer {

// Keeps at most `keep_bytes` of spare buffers; the rest are freed.
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  explicit ChunkBuffers(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}
  // A buffer of `size` bytes; its contents are left over from earlier use.
  std::shared_ptr<crypto::Bytes> take(std::size_t size);

 private:
  void give_back(crypto::Bytes* b);
  const std::size_t keep_bytes_;
  std::mutex mu_;
  std::vector<std::unique_ptr<crypto::Bytes>> spare_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace j8::transfer
