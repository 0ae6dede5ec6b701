#include "base/transfer/file_writes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

namespace j8::transfer {

namespace {

template <class Write>
std::error_code write_in_pieces(std::span<const std::uint8_t> bytes, Write write) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = std::min(kWritePiece, bytes.size() - done);
    ssize_t w = write(bytes.data() + done, n, done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return {errno, std::generic_category()};
    if (w == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

std::error_code write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return write_in_pieces(bytes, [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_in_pieces(bytes, [&](const std::uint8_t* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

std::uint32_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      std::uint32_t mask = 0;
      for (char c : line.substr(6)) {
        if (c >= '0' && c <= '7') mask = mask * 8 + static_cast<std::uint32_t>(c - '0');
      }
      return mask & 0777;
    }
  }
  // Without /proc: the strictest common mask, rather than a guess that
  // opens files to others.
  return 077;
}

std::uint32_t received_file_mode(std::optional<std::uint32_t> source_mode) {
  std::uint32_t bits = source_mode ? (*source_mode & 0777) : 0666;
  return bits & ~process_umask();
}

}  // namespace j8::transfer
