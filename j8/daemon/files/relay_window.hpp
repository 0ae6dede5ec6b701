// How many bytes of each file a caller moved through a relay lately. A file
// larger than one request may carry over a relay must not get through in
// smaller pieces (ranged reads, writes at an offset), so the pieces of one
// caller and file are added up over a sliding window. Safe to share between
// requests: every call takes the table's own lock for its whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace j8::daemon::files {

class RelayWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kSpan{10};
  // Callers and files tracked at once; beyond, new pieces are refused
  // rather than let through uncounted.
  static constexpr std::size_t kMaxTracked = 8192;

  // Counts `bytes` more of `file` for `caller` unless the pieces of the last
  // kSpan would then exceed `limit`; false (nothing counted) then, or when
  // the table is full. `starts_over`: the earlier pieces are gone (a write
  // from offset 0 truncates what was received) and no longer count.
  bool take(const std::string& caller, const std::string& file, std::uint64_t bytes, bool starts_over,
            std::uint64_t limit, Clock::time_point now = Clock::now());

 private:
  struct Pieces {
    std::deque<std::pair<Clock::time_point, std::uint64_t>> list;
    std::uint64_t total = 0;
  };
  static void expire(Pieces& p, Clock::time_point now);
  void expire_all(Clock::time_point now);

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Pieces> table_;
};

}  // namespace j8::daemon::files
