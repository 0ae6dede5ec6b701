#include "j8/cli/shared/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace j8::cli {

std::vector<std::uint8_t> read_file_chunk(int fd, std::uint64_t file_len, std::uint64_t chunk_size,
                                          std::uint64_t index) {
  std::uint64_t offset = chunk_size != 0 && index > std::numeric_limits<std::uint64_t>::max() / chunk_size
                             ? std::numeric_limits<std::uint64_t>::max()
                             : chunk_size * index;
  std::uint64_t len = offset >= file_len ? 0 : std::min(chunk_size, file_len - offset);
  std::vector<std::uint8_t> out(len);
  std::uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "failed to fill whole buffer");
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::string progress_text(const ProgressSnapshot& p) {
  double pct = p.bytes_total == 0 ? 100.0
                                  : std::min(100.0, static_cast<double>(p.bytes_done) /
                                                        static_cast<double>(p.bytes_total) * 100.0);
  std::string out = fmt::format("{:5.1f}%  {:.1f} / {:.1f} MB  {:.1f} MB/s", pct, p.bytes_done / 1e6,
                                p.bytes_total / 1e6, p.rate / 1e6);
  if (p.rate > 1.0 && p.bytes_done < p.bytes_total) {
    auto secs = static_cast<std::uint64_t>(static_cast<double>(p.bytes_total - p.bytes_done) / p.rate);
    out += secs < 60 ? fmt::format("  eta {}s", secs) : fmt::format("  eta {}m{:02}s", secs / 60, secs % 60);
  }
  if (p.files_total > 1) out += fmt::format("  files {}/{}", p.files_done, p.files_total);
  if (!p.name.empty()) out += "  " + p.name;
  return out;
}

namespace {
void write_all(FILE* f, std::string_view text, const char* failure) {
  // One locked write per call keeps lines of different tasks apart.
  flockfile(f);
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0;
  funlockfile(f);
  if (!ok) {
    std::fputs(failure, stderr);
    std::fputc('\n', stderr);
    std::_Exit(101);
  }
}
}  // namespace

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_all(stdout, line, "failed printing to stdout");
}

void draw_progress_line(const ProgressSnapshot& p) {
  write_all(stderr, "\r\x1b[2K" + progress_text(p), "failed printing to stderr");
}

}  // namespace j8::cli
