// Shared pieces of the commands' output and of chunked uploads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace j8::cli {

// Reads chunk `index` of `chunk_size` bytes from an open file of `file_len`
// bytes with positional reads (no shared file position, so several workers
// may read one descriptor at once). Gives the whole chunk or throws: a file
// that shrank gives "failed to fill whole buffer".
std::vector<std::uint8_t> read_file_chunk(int fd, std::uint64_t file_len, std::uint64_t chunk_size,
                                          std::uint64_t index);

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

// The text and a line feed on standard output, in one write. A failed write
// stops the program with "failed printing to stdout".
void print_line(std::string_view text);
// Carriage return, erase line, then the progress text, on standard error.
void draw_progress_line(const ProgressSnapshot& p);

}  // namespace j8::cli
