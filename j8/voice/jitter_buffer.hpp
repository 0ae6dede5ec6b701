// The receiving side's reorder and playout buffer: frames by sequence
// number, a smoothed jitter estimate that sets the target depth, and the
// reception counters. One thread (the endpoint loop) uses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

#include "base/crypto/bytes.hpp"

namespace j8::voice {

struct JitterFrame {
  crypto::Bytes packet;
  bool recovered = false;
};
struct JitterLost {};
struct JitterBuffering {};
using JitterPop = std::variant<JitterFrame, JitterLost, JitterBuffering>;

struct JitterCounters {
  std::uint64_t received = 0, late = 0, duplicates = 0, lost = 0, fec_recovered = 0, underruns = 0, dropped = 0;
};

class JitterBuffer {
 public:
  JitterBuffer(double frame_ms, double min_ms, double max_ms);
  // The packet is copied only when it is kept (a redundant copy of a frame
  // already here or played is not).
  void push(std::uint32_t seq, crypto::ByteView packet, bool recovered, double arrival_ms, double media_ms);
  JitterPop pop();

  const JitterCounters& counters() const { return c_; }
  double jitter_ms() const { return jitter_ms_; }
  std::size_t queued() const { return frames_.size(); }
  std::size_t target_frames() const;
  std::size_t capacity() const;

 private:
  void drop_lowest();
  double frame_ms_, min_ms_, max_ms_;
  std::map<std::uint32_t, JitterFrame> frames_;
  std::optional<std::uint32_t> next_;
  bool playing_ = false;
  double jitter_ms_ = 0;
  std::optional<double> last_transit_;
  std::uint32_t empty_streak_ = 0;
  JitterCounters c_;
};

}  // namespace j8::voice
