// One of a bounded number of things that live at once (a chat's waiting
// requests or questions): counted from its taking until it is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace j8::acp {

class CountedSlot {
 public:
  using Counter = std::shared_ptr<std::atomic<std::size_t>>;
  // A slot while fewer than `max` are taken, else nothing.
  static std::optional<CountedSlot> take(const Counter& n, std::size_t max) {
    if (n->fetch_add(1) >= max) {
      n->fetch_sub(1);
      return std::nullopt;
    }
    return CountedSlot(n);
  }
  CountedSlot(CountedSlot&& o) noexcept : n_(std::move(o.n_)) {}
  CountedSlot(const CountedSlot&) = delete;
  ~CountedSlot() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  explicit CountedSlot(Counter n) : n_(std::move(n)) {}
  Counter n_;
};

}  // namespace j8::acp
