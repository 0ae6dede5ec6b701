#include "base/transfer/chunk_buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace j8::transfer {

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::shared_ptr<crypto::Bytes> ChunkBuffers::take(std::size_t size) {
  std::unique_ptr<crypto::Bytes> b;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      // One already large enough if there is one, else the last kept.
      auto it = std::find_if(spare_.begin(), spare_.end(), [&](const auto& s) { return s->capacity() >= size; });
      if (it == spare_.end()) it = spare_.end() - 1;
      b = std::move(*it);
      spare_.erase(it);
      kept_bytes_ -= b->capacity();
    }
  }
  if (!b) b = std::make_unique<crypto::Bytes>();
  if (size > b->capacity()) {
    // Its contents do not matter: a new buffer, rather than a grown copy.
    crypto::Bytes fresh;
    reserve_huge(fresh, size);
    *b = std::move(fresh);
  }
  // Only growth is zeroed; chunks of one transfer share one size but the last.
  b->resize(size);
  std::weak_ptr<ChunkBuffers> pool = weak_from_this();
  return std::shared_ptr<crypto::Bytes>(b.release(), [pool](crypto::Bytes* p) {
    if (auto self = pool.lock()) {
      self->give_back(p);
    } else {
      delete p;
    }
  });
}

void ChunkBuffers::give_back(crypto::Bytes* b) {
  std::unique_ptr<crypto::Bytes> owned(b);
  std::lock_guard lock(mu_);
  if (kept_bytes_ + owned->capacity() > keep_bytes_) return;
  kept_bytes_ += owned->capacity();
  spare_.push_back(std::move(owned));
}

}  // namespace j8::transfer
