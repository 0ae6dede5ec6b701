/*
 * Turns a copy's counters into one line of text, and reads the copy's tuning from environment
 * variables. Workers update the atomic counters or the message. A draw first passes the 100 ms
 * gate, then takes a snapshot and hands it to the sink. The gate and the message have separate
 * mutexes that are never held together, so neither can deadlock the other.
 */
#include "j8/copy/progress.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/console/console.hpp"

namespace j8::copy {

std::string progress_text(const ProgressSnapshot& p) {
  // A copy of zero bytes shows as complete, which also avoids a division by zero.
  double pct = p.bytes_total == 0 ? 100.0
                                  : std::min(100.0, static_cast<double>(p.bytes_done) /
                                                        static_cast<double>(p.bytes_total) * 100.0);
  std::string out = fmt::format("{:5.1f}%  {:.1f} / {:.1f} MB  {:.1f} MB/s", pct, p.bytes_done / 1e6,
                                p.bytes_total / 1e6, p.rate / 1e6);
  // The second test also keeps the unsigned subtraction below from wrapping. With 150 MB left at 2
  // MB/s the text is "eta 1m15s".
  if (p.rate > 1.0 && p.bytes_done < p.bytes_total) {
    auto secs = static_cast<std::uint64_t>(static_cast<double>(p.bytes_total - p.bytes_done) / p.rate);
    out += secs < 60 ? fmt::format("  eta {}s", secs) : fmt::format("  eta {}m{:02}s", secs / 60, secs % 60);
  }
  if (p.files_total > 1) out += fmt::format("  files {}/{}", p.files_done, p.files_total);
  if (!p.name.empty()) out += "  " + p.name;
  return out;
}

void TerminalSink::draw(const ProgressSnapshot& s) { console::redraw_line(progress_text(s)); }

std::size_t clamp_streams(std::uint64_t n) {
  if (n == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxStreams));
}

std::uint64_t chunk_bytes_of_mb(std::uint64_t mb) {
  // Tested before the shift, so a huge value cannot lose its high bits and come out small.
  if (mb > kMaxChunk / (1ull << 20)) return kMaxChunk;
  return std::clamp<std::uint64_t>(mb << 20, kMinChunk, kMaxChunk);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: 18446744073709551615 still passes, while the same number ending
    // in 6 gives none.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

// A value that does not parse leaves the default in place, and any J8_COMPRESS text other than
// "off" or "0" keeps compression on.
CopySettings transfer_tuning_from_env() {
  CopySettings s;
  if (auto v = env("J8_STREAMS"))
    if (auto n = parse_unsigned(*v)) s.streams = clamp_streams(*n);
  if (auto v = env("J8_CHUNK_MB"))
    if (auto n = parse_unsigned(*v)) s.chunk_size = chunk_bytes_of_mb(*n);
  if (auto v = env("J8_COMPRESS")) {
    std::string lower(*v);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower == "off" || lower == "0") s.compress = false;
  }
  return s;
}

// The last draw is set a second back so that the first unforced draw is not held off.
Progress::Progress(std::shared_ptr<ProgressSink> sink)
    : sink_(std::move(sink)), last_draw_(Clock::now() - std::chrono::seconds(1)), start_(Clock::now()) {}

void Progress::set_message(std::string text) {
  {
    std::lock_guard lock(message_mu_);
    message_ = std::move(text);
  }
  draw(false);
}

void Progress::reset_counters() {
  done_bytes = 0;
  total_bytes = 0;
  done_files = 0;
  total_files = 0;
}

// The counters are loaded one after another, so they may come from slightly different moments. The
// rate is the average since construction.
ProgressSnapshot Progress::snapshot() const {
  ProgressSnapshot s;
  s.bytes_done = done_bytes.load();
  s.bytes_total = total_bytes.load();
  s.files_done = done_files.load();
  s.files_total = total_files.load();
  {
    std::lock_guard lock(message_mu_);
    s.name = message_;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  s.rate = static_cast<double>(s.bytes_done) / std::max(secs, 0.001);
  return s;
}

void Progress::draw(bool force) {
  if (!sink_) return;
  {
    std::lock_guard lock(draw_mu_);
    auto now = Clock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
  }
  // Drawn outside the lock, so a slow sink does not block workers that only test the gate.
  sink_->draw(snapshot());
}

}  // namespace j8::copy
