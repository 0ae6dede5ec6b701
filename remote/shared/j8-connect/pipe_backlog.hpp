// Bytes for a pipe that found it full, kept in order until it has room, for
// tasks that write a pipe without waiting on it.
#pragma once

#include <deque>

#include "remote/shared/j8-connect/byte_pipe.hpp"

namespace j8::connect {

class PipeBacklog {
 public:
  bool empty() const { return waiting_.empty(); }
  void clear() {
    waiting_.clear();
    offset_ = 0;
  }
  // As much of `data` as fits goes into the pipe (none while bytes wait),
  // the rest waits. Throws BrokenPipe.
  void write(PipeWriter& pipe, ByteView data) {
    if (waiting_.empty()) data = data.subspan(pipe.try_write_some(data));
    if (!data.empty()) waiting_.emplace_back(data.begin(), data.end());
  }
  // Room for `n` bytes behind what waits, filled in place by the caller
  // (an opened payload that the pipe had no room for); drop_last takes it
  // back unfilled.
  std::span<std::uint8_t> append_room(std::size_t n) {
    waiting_.emplace_back(n);
    return waiting_.back();
  }
  void drop_last() { waiting_.pop_back(); }
  // Writes what waits while the pipe has room. Throws BrokenPipe.
  void flush(PipeWriter& pipe) {
    while (!waiting_.empty()) {
      std::size_t n = pipe.try_write_some(ByteView(waiting_.front()).subspan(offset_));
      if (n == 0) return;
      offset_ += n;
      if (offset_ == waiting_.front().size()) {
        waiting_.pop_front();
        offset_ = 0;
      }
    }
  }

 private:
  std::deque<RawBytes> waiting_;
  std::size_t offset_ = 0;  // into the first waiting buffer
};

}  // namespace j8::connect
