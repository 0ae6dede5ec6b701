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

// Asks the kernel to back the 2 MiB-aligned part of [data, data + size) with
// huge pages, where it offers them on request. Call it before the memory is
// first touched: a bundle or chunk buffer of several MiB then costs a few
// faults in place of one per 4 KiB page, which is most of its cost on a
// virtual machine. Only a hint; the contents are left alone.
void prefer_huge_pages(void* data, std::size_t size);

// Reserves room for `size` bytes in `v`, the new memory preferring huge
// pages.
template <class Vector>
void reserve_huge(Vector& v, std::size_t size) {
  if (size <= v.capacity()) return;
  v.reserve(size);
  prefer_huge_pages(v.data(), v.capacity());
}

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
