// One copy's settings (streams, chunk size, compression, where progress is
// drawn) and its progress: four atomic counters and a message that any
// worker may update, drawn at most every 100 ms through an optional sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace j8::copy {

struct ProgressSnapshot {
  std::string name;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  double rate = 0;  // bytes per second
};

// " 50.0%  52.4 / 104.9 MB  10.5 MB/s  eta 5s  a.iso"
std::string progress_text(const ProgressSnapshot& p);

// Called from any thread.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void draw(const ProgressSnapshot& s) = 0;
};

// The command line's sink: "\r", erase line, the progress line, on stderr.
class TerminalSink final : public ProgressSink {
 public:
  void draw(const ProgressSnapshot& s) override;
};

inline constexpr std::size_t kMaxStreams = 32;
inline constexpr std::uint64_t kMinChunk = 262'144;
inline constexpr std::uint64_t kMaxChunk = 16'777'216;

struct CopySettings {
  std::size_t streams = 6;
  std::uint64_t chunk_size = 4ull << 20;
  std::shared_ptr<ProgressSink> progress_sink;
  bool compress = true;
};

// 0 gives 1, above 32 gives 32.
std::size_t clamp_streams(std::uint64_t n);
// n MiB clamped to 256 KiB .. 16 MiB (an overflowing product gives 16 MiB).
std::uint64_t chunk_bytes_of_mb(std::uint64_t mb);
// A decimal unsigned integer with an optional "+", else none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// J8_STREAMS, J8_CHUNK_MB and J8_COMPRESS, read on every call; no sink.
CopySettings transfer_tuning_from_env();

// Shared by every engine and worker of one copy.
class Progress {
 public:
  explicit Progress(std::shared_ptr<ProgressSink> sink);
  static std::shared_ptr<Progress> create(std::shared_ptr<ProgressSink> sink) {
    return std::make_shared<Progress>(std::move(sink));
  }

  void set_message(std::string text);
  // At most once every 100 ms unless forced; nothing without a sink.
  void draw(bool force);
  void reset_counters();
  ProgressSnapshot snapshot() const;

  // Told by the chunked engines, for callers that report a file's phases
  // themselves: its transfer begins (its size and the bytes already in
  // place), and its digest is being finished. Set before the copy starts.
  std::function<void(std::uint64_t total, std::uint64_t resumed)> on_file_start;
  std::function<void()> on_hashing;

  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> done_files{0};
  std::atomic<std::uint64_t> total_files{0};

 private:
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<ProgressSink> sink_;
  mutable std::mutex message_mu_;
  std::string message_;
  std::mutex draw_mu_;
  Clock::time_point last_draw_;
  const Clock::time_point start_;
};

}  // namespace j8::copy
