#include "base/transfer/chunk_buffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"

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
    last_use_ = Clock::now();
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
  bool start_sweep = false;
  {
    std::lock_guard lock(mu_);
    last_use_ = Clock::now();
    if (kept_bytes_ + owned->capacity() > keep_bytes_) return;
    kept_bytes_ += owned->capacity();
    spare_.push_back(std::move(owned));
    if (idle_release_ > Clock::duration::zero() && !sweep_running_ && async::Runtime::current()) {
      sweep_running_ = true;
      start_sweep = true;
    }
  }
  if (!start_sweep) return;
  try {
    async::spawn(sweep_when_idle(weak_from_this(), idle_release_));
  } catch (...) {
    // No runtime to run it on after all: the buffers stay until the next try.
    std::lock_guard lock(mu_);
    sweep_running_ = false;
  }
}

std::optional<ChunkBuffers::Clock::duration> ChunkBuffers::release_locked(
    Clock::time_point now, std::vector<std::unique_ptr<crypto::Bytes>>& out) {
  if (spare_.empty()) return std::nullopt;
  if (idle_release_ <= Clock::duration::zero()) return Clock::duration::max();
  auto idle = now - last_use_;
  if (idle < idle_release_) return idle_release_ - idle;
  out = std::exchange(spare_, {});
  kept_bytes_ = 0;
  return std::nullopt;
}

namespace {

// A freed buffer of several MiB goes back to the allocator, which keeps the
// memory for reuse (resident, as mimalloc and glibc's heaps do): its whole
// pages are handed back to the system first. Its contents no longer matter.
void free_and_trim(std::vector<std::unique_ptr<crypto::Bytes>> freed) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (auto& b : freed) {
    auto begin = (reinterpret_cast<std::uintptr_t>(b->data()) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(b->data()) + b->capacity()) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    b.reset();
  }
}

}  // namespace

std::size_t ChunkBuffers::release_if_idle(Clock::time_point now) {
  std::vector<std::unique_ptr<crypto::Bytes>> freed;
  std::size_t kept = 0;
  {
    std::lock_guard lock(mu_);
    (void)release_locked(now, freed);
    kept = kept_bytes_;
  }
  free_and_trim(std::move(freed));
  return kept;
}

std::size_t ChunkBuffers::spare_bytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

boost::asio::awaitable<void> ChunkBuffers::sweep_when_idle(std::weak_ptr<ChunkBuffers> pool, Clock::duration first) {
  auto wait = first;
  for (;;) {
    co_await async::sleep_for(wait);
    auto self = pool.lock();
    if (!self) co_return;
    std::vector<std::unique_ptr<crypto::Bytes>> freed;
    std::optional<Clock::duration> next;
    {
      std::lock_guard lock(self->mu_);
      next = self->release_locked(Clock::now(), freed);
      if (!next) self->sweep_running_ = false;
    }
    free_and_trim(std::move(freed));
    if (!next) co_return;
    wait = *next;
  }
}

}  // namespace j8::transfer
