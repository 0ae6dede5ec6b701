#include "remote/shared/j8-connect/frame_buffers.hpp"

#include <mutex>
#include <vector>

#include "remote/shared/j8-connect/constants.hpp"

namespace j8::connect {

namespace {

constexpr std::size_t kKeptMin = 8'192;
// A few bulk transfers' read-aheads, across the process.
constexpr std::size_t kKeptMax = 64;

struct Kept {
  std::mutex mu;
  std::vector<Bytes> buffers;
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: reader tasks may outlive main
  return *k;
}

}  // namespace

Bytes take_frame_buffer(std::size_t size) {
  if (size >= kKeptMin) {
    Kept& k = kept();
    std::unique_lock lock(k.mu);
    for (std::size_t i = k.buffers.size(); i-- > 0;) {
      if (k.buffers[i].capacity() < size) continue;
      Bytes b = std::move(k.buffers[i]);
      k.buffers[i] = std::move(k.buffers.back());
      k.buffers.pop_back();
      lock.unlock();
      b.resize(size);  // as long as its last frame mostly: nothing to fill
      return b;
    }
  }
  return Bytes(size);
}

void give_frame_buffer(Bytes&& b) {
  if (b.capacity() < kKeptMin || b.capacity() > kStreamFrameMax + 64) return;
  Bytes mine = std::move(b);
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  if (k.buffers.size() < kKeptMax) k.buffers.push_back(std::move(mine));
}

}  // namespace j8::connect
