#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/crypto/blake3.hpp"
#include "base/crypto/blake3_tree.hpp"
#include "base/fs/fd.hpp"

namespace j8::crypto {
namespace {

// Below this a file is hashed by one thread: starting threads costs more.
constexpr std::uint64_t kParallelMinSize = 4 << 20;

[[noreturn]] void throw_error(std::error_code ec, const char* what,
                              const std::filesystem::path& path) {
  throw std::system_error(ec, fmt::format("{} {}", what, path.string()));
}

[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path) {
  throw_error({errno, std::generic_category()}, what, path);
}

using j8::fs::Fd;

Fd open_for_reading(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno("opening", path);
  return fd;
}

Blake3Digest hash_sequential(const Fd& fd, const std::filesystem::path& path) {
  Blake3Hasher hasher;
  Bytes buf(kBlake3ReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("reading", path);
    }
    if (n == 0) break;
    hasher.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

// Fills buf from offset; a short read means the file shrank under us.
void read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("reading", path);
    }
    if (n == 0) {
      throw_error(std::make_error_code(std::errc::io_error), "file shrank while hashing", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Each worker reads its units into its own buffer (no mapping: a file cut
// short by another process would kill us with SIGBUS).
Blake3Digest hash_units(int fd, std::uint64_t size, unsigned threads, const std::filesystem::path& path) {
  const detail::Blake3Mode mode = detail::blake3_plain_mode();
  const std::size_t unit = detail::blake3_unit_len(size, threads);
  std::vector<Bytes> buffers(threads);
  Blake3Digest out;
  detail::blake3_tree_root(
      size, unit, threads, mode,
      [&](unsigned worker, std::size_t, std::uint64_t offset, std::size_t len) {
        Bytes& buf = buffers[worker];
        if (buf.size() < unit) buf.resize(unit);
        read_at(fd, std::span(buf.data(), len), offset, path);
        return detail::blake3_subtree_cv(buf.data(), len, mode, offset / BLAKE3_CHUNK_LEN);
      },
      out);
  return out;
}

Blake3Digest hash_parallel(const Fd& fd, std::uint64_t size, unsigned threads,
                           const std::filesystem::path& path) {
  Blake3Digest out = hash_units(fd.get(), size, threads, path);
  // Bytes appended while hashing would make this digest differ from one read
  // to the end, so that is a failure too.
  std::uint8_t extra;
  ssize_t n;
  do {
    n = ::pread(fd.get(), &extra, 1, static_cast<off_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_errno("reading", path);
  if (n > 0) {
    throw_error(std::make_error_code(std::errc::io_error), "file grew while hashing", path);
  }
  return out;
}

}  // namespace

Blake3Digest blake3_fd_prefix(int fd, std::uint64_t size, unsigned threads, std::string_view what) {
  const std::filesystem::path name(what);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (threads > 1 && size >= kParallelMinSize) return hash_units(fd, size, threads, name);
  Blake3Hasher hasher;
  blake3_update_from_fd(hasher, fd, 0, size, {}, what);
  return hasher.finalize();
}

void blake3_update_from_fd(Blake3Hasher& hasher, int fd, std::uint64_t offset, std::uint64_t len,
                           std::span<std::uint8_t> scratch, std::string_view what) {
  Bytes own;
  if (scratch.empty()) {
    own.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlake3ReadBlock, std::max<std::uint64_t>(len, 1))));
    scratch = own;
  }
  const std::filesystem::path name(what);
  for (std::uint64_t done = 0; done < len;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), len - done));
    read_at(fd, scratch.first(n), offset + done, name);
    hasher.update(ByteView(scratch.data(), n));
    done += n;
  }
}

Blake3Digest blake3_file(const std::filesystem::path& path, unsigned threads) {
  const Fd fd = open_for_reading(path);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("reading", path);
  if (threads > 1 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kParallelMinSize)
    return hash_parallel(fd, static_cast<std::uint64_t>(st.st_size), threads, path);
  return hash_sequential(fd, path);
}

}  // namespace j8::crypto
