/*
 * Stores frames by sequence number in push and hands out one result per pop, which holds back
 * until target_frames() are queued and then walks next_ forward. The jitter measured in push sets
 * that target, so arrival timing steers the playout depth. A gap yields JitterLost, and a long
 * enough dry spell returns to buffering.
 */
#include "j8/voice/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>

namespace j8::voice {

JitterBuffer::JitterBuffer(double frame_ms, double min_ms, double max_ms)
    : frame_ms_(frame_ms), min_ms_(min_ms), max_ms_(max_ms) {}

// With 20 ms frames and 10 ms of jitter, 2.5 * 10 + 20 = 45 ms rounds up to 3 frames, limits
// permitting.
std::size_t JitterBuffer::target_frames() const {
  double t = std::clamp(2.5 * jitter_ms_ + frame_ms_, min_ms_, max_ms_);
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(t / frame_ms_)));
}

std::size_t JitterBuffer::capacity() const { return static_cast<std::size_t>(std::floor(max_ms_ / frame_ms_)) + 4; }

void JitterBuffer::drop_lowest() {
  auto it = frames_.begin();
  std::uint32_t removed = it->first;
  frames_.erase(it);
  ++c_.dropped;
  if (next_ && static_cast<std::int32_t>(removed - *next_) >= 0) next_ = removed + 1;
}

void JitterBuffer::push(std::uint32_t seq, crypto::ByteView packet, bool recovered, double arrival_ms,
                        double media_ms) {
  if (!recovered) {
    ++c_.received;
    double transit = arrival_ms - media_ms;
    // Only the change in transit counts, so a constant offset between the two clocks cancels out;
    // a 16 ms change raises zero jitter to 1 ms.
    if (last_transit_) jitter_ms_ += (std::abs(transit - *last_transit_) - jitter_ms_) / 16.0;
    last_transit_ = transit;
  }
  // The signed difference holds across wraparound: next_ 0 against seq 0xFFFFFFFF gives 1, so that
  // frame is past.
  if (playing_ && next_ && static_cast<std::int32_t>(*next_ - seq) > 0) {
    if (!recovered) ++c_.late;
    return;
  }
  if (auto it = frames_.find(seq); it != frames_.end()) {
    if (!it->second.recovered) {
      if (!recovered) ++c_.duplicates;
    } else if (!recovered) {
      it->second = JitterFrame{crypto::Bytes(packet.begin(), packet.end()), false};
    }
    return;
  }
  frames_.emplace(seq, JitterFrame{crypto::Bytes(packet.begin(), packet.end()), recovered});
  while (frames_.size() > capacity()) drop_lowest();
}

JitterPop JitterBuffer::pop() {
  if (!playing_) {
    if (frames_.size() < target_frames()) return JitterBuffering{};
    playing_ = true;
    next_ = frames_.empty() ? std::nullopt : std::optional(frames_.begin()->first);
    empty_streak_ = 0;
  }
  if (frames_.size() > target_frames() + 3) {
    auto it = frames_.begin();
    std::uint32_t removed = it->first;
    frames_.erase(it);
    ++c_.dropped;
    if (next_ && *next_ == removed) next_ = removed + 1;
  }
  std::uint32_t n = next_.value_or(0);
  if (auto it = frames_.find(n); it != frames_.end()) {
    JitterFrame f = std::move(it->second);
    frames_.erase(it);
    next_ = n + 1;
    empty_streak_ = 0;
    if (f.recovered) ++c_.fec_recovered;
    return f;
  }
  if (!frames_.empty()) {
    next_ = n + 1;
    ++c_.lost;
    return JitterLost{};
  }
  ++c_.underruns;
  // next_ stays put through the first five empty pops, so its frame can still play if it arrives;
  // the sixth forgets it and refills to the target.
  if (++empty_streak_ >= 6) {
    playing_ = false;
    next_.reset();
    return JitterBuffering{};
  }
  return JitterLost{};
}

}  // namespace j8::voice
