#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace j8::daemon::files {

// Counts units (holders, or bytes) up to a fixed number; try_take never
// waits. A Held gives its units back when it goes.
class Permits {
 public:
  explicit Permits(std::size_t n) : limit_(static_cast<std::int64_t>(n)), free_(limit_) {}
  class Held {
   public:
    Held() = default;
    Held(Permits* p, std::int64_t units) : p_(p), units_(units) {}
    Held(Held&& o) noexcept : p_(std::exchange(o.p_, nullptr)), units_(o.units_) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (p_) p_->free_.fetch_add(units_);
    }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    Permits* p_ = nullptr;
    std::int64_t units_ = 0;
  };
  Held try_take(std::size_t units = 1) {
    auto n = static_cast<std::int64_t>(units);
    // Never below zero, even for a moment: a take that fits is never refused
    // because another that does not was under way.
    std::int64_t free = free_.load();
    do {
      if (free < n) return Held();
    } while (!free_.compare_exchange_weak(free, free - n));
    return Held(this, n);
  }

  // Units held now.
  std::uint64_t used() const { return static_cast<std::uint64_t>(limit_ - free_.load()); }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> free_;
};

}  // namespace j8::daemon::files
