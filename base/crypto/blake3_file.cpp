#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
  FileReadAhead reader;
  blake3_update_from_fd(hasher, fd, 0, size, reader, what);
  return hasher.finalize();
}

// The caller posts a range while the thread is idle; then the two share only
// the two counters (and the buffers they hand over through them).
struct FileReadAhead::State {
  // Set in `filled` with the count of the block whose read failed.
  static constexpr std::uint64_t kFailed = std::uint64_t{1} << 63;

  std::size_t block;
  std::vector<Bytes> buffers;
  std::thread thread;
  bool started = false;

  std::mutex mu;
  std::condition_variable cv;
  bool busy = false, quit = false;
  int fd = -1;
  std::uint64_t offset = 0, len = 0, blocks = 0;
  std::filesystem::path name;
  std::exception_ptr error;  // written before `filled` says so

  std::atomic<std::uint64_t> filled{0};  // blocks read
  std::atomic<std::uint64_t> hashed{0};  // blocks the caller is done with

  State(std::size_t b, unsigned n) : block(std::max<std::size_t>(b, 1)), buffers(std::max(n, 2u)) {}

  std::size_t length_of(std::uint64_t k) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(block, len - k * block));
  }

  // False when no thread can be started: the caller reads alone.
  bool start() {
    if (started) return thread.joinable();
    started = true;
    try {
      for (Bytes& b : buffers) b.resize(block);
      thread = std::thread([this] { run(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  void run() {
    pthread_setname_np(pthread_self(), "j8-blake3-read");
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return busy || quit; });
        if (quit) return;
      }
      const std::uint64_t n = buffers.size();
      for (std::uint64_t k = 0; k < blocks; ++k) {
        // Block k's buffer held block k - n, which must be hashed first.
        for (std::uint64_t h = hashed.load(std::memory_order_acquire); h + n <= k;
             h = hashed.load(std::memory_order_acquire)) {
          hashed.wait(h, std::memory_order_acquire);
        }
        try {
          read_at(fd, std::span(buffers[k % n].data(), length_of(k)), offset + k * block, name);
        } catch (...) {
          error = std::current_exception();
          filled.store((k + 1) | kFailed, std::memory_order_release);
          filled.notify_one();
          break;
        }
        filled.store(k + 1, std::memory_order_release);
        filled.notify_one();
      }
      {
        std::lock_guard lock(mu);
        busy = false;
      }
      cv.notify_all();
    }
  }

  // The thread ends a range by itself once its last block is read or a read
  // failed; the caller waits for that, so that no read touches its
  // descriptor once it returned.
  void finish() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !busy; });
  }

  ~State() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    cv.notify_all();
    thread.join();
  }
};

FileReadAhead::FileReadAhead(std::size_t block, unsigned buffers)
    : state_(std::make_unique<State>(block, buffers)) {}

FileReadAhead::~FileReadAhead() = default;

void blake3_update_from_fd(Blake3Hasher& hasher, int fd, std::uint64_t offset, std::uint64_t len,
                           FileReadAhead& reader, std::string_view what) {
  FileReadAhead::State& s = *reader.state_;
  const std::filesystem::path name(what);
  if (len <= s.block || !s.start()) {
    Bytes& buf = s.buffers[0];
    if (buf.size() < s.block && buf.size() < len)
      buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(s.block, len)));
    for (std::uint64_t done = 0; done < len;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
      read_at(fd, std::span(buf.data(), n), offset + done, name);
      hasher.update(ByteView(buf.data(), n));
      done += n;
    }
    return;
  }
  {
    std::lock_guard lock(s.mu);
    s.fd = fd;
    s.offset = offset;
    s.len = len;
    s.blocks = len / s.block + (len % s.block ? 1 : 0);
    s.name = name;
    s.error = nullptr;
    s.filled.store(0, std::memory_order_relaxed);
    s.hashed.store(0, std::memory_order_relaxed);
    s.busy = true;
  }
  s.cv.notify_all();
  const std::uint64_t n = s.buffers.size();
  for (std::uint64_t k = 0; k < s.blocks; ++k) {
    std::uint64_t f = s.filled.load(std::memory_order_acquire);
    while ((f & ~FileReadAhead::State::kFailed) <= k) {
      s.filled.wait(f, std::memory_order_acquire);
      f = s.filled.load(std::memory_order_acquire);
    }
    if ((f & FileReadAhead::State::kFailed) && (f & ~FileReadAhead::State::kFailed) == k + 1) {
      s.finish();
      std::rethrow_exception(s.error);
    }
    hasher.update(ByteView(s.buffers[k % n].data(), s.length_of(k)));
    s.hashed.store(k + 1, std::memory_order_release);
    s.hashed.notify_one();
  }
  s.finish();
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
