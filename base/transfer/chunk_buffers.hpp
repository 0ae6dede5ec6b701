// Chunk buffers handed back once their last user (a writer, the hasher) lets
// go of them, for the next chunks: a fresh buffer of several MiB costs as
// much to zero and fault in as the chunk costs to move.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// Keeps at most `keep_bytes` of spare buffers; the rest are freed. With an
// `idle_release` time, the spare buffers are freed (and the memory given
// back to the system) once nothing was taken or handed back for that long:
// while any are kept, a task on the current runtime looks now and then.
// take() and the buffers' release may run on any thread.
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ChunkBuffers(std::size_t keep_bytes, Clock::duration idle_release = Clock::duration::zero())
      : keep_bytes_(keep_bytes), idle_release_(idle_release) {}
  // A buffer of `size` bytes; its contents are left over from earlier use.
  std::shared_ptr<crypto::Bytes> take(std::size_t size);

  // Frees the spare buffers when, at `now`, the pool has been idle for its
  // release time (never without one). The bytes kept after.
  std::size_t release_if_idle(Clock::time_point now);
  std::size_t spare_bytes() const;

 private:
  void give_back(crypto::Bytes* b);
  // Frees what is kept when idle at `now`; else how long until it may be.
  // Nothing when no spare buffer is left.
  std::optional<Clock::duration> release_locked(Clock::time_point now, std::vector<std::unique_ptr<crypto::Bytes>>& out);
  // The task that frees the spare buffers once the pool is idle; it ends
  // when none is left.
  static boost::asio::awaitable<void> sweep_when_idle(std::weak_ptr<ChunkBuffers> pool, Clock::duration first);

  const std::size_t keep_bytes_;
  const Clock::duration idle_release_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<crypto::Bytes>> spare_;
  std::size_t kept_bytes_ = 0;
  Clock::time_point last_use_ = Clock::now();
  bool sweep_running_ = false;
};

}  // namespace j8::transfer
