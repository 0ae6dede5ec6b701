#include "j8/copy/blake.hpp"
#include "base/fs/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace j8::copy {

namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kBuffers = 3;

// Feeds `hasher` the first `limit` bytes of fd from `start` on: a reader
// thread fills buffers while this thread hashes the full ones.
void absorb(int fd, std::uint64_t start, std::uint64_t limit, crypto::Blake3Hasher& hasher) {
  struct Slot {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kPiece);
    std::size_t len = 0;
    bool full = false;
  };
  std::vector<Slot> slots(kBuffers);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false, stop = false;
  int error = 0;

  std::thread reader([&] {
    std::uint64_t off = start, left = limit;
    for (std::size_t k = 0;; k = (k + 1) % kBuffers) {
      Slot& s = slots[k];
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !s.full || stop; });
        if (stop) return;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      std::size_t got = 0;
      int err = 0;
      while (got < want) {
        ssize_t n = ::pread(fd, s.bytes.data() + got, want - got, static_cast<off_t>(off + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::lock_guard lock(mu);
      if (err) {
        error = err;
        ended = true;
      } else if (got == 0) {
        ended = true;
      } else {
        s.len = got;
        s.full = true;
        off += got;
        left -= got;
        if (got < want || left == 0) ended = true;
      }
      cv.notify_all();
      if (ended) return;
    }
  });

  for (std::size_t k = 0;; k = (k + 1) % kBuffers) {
    Slot& s = slots[k];
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return s.full || ended; });
      if (!s.full) break;  // ended with nothing more in this slot
    }
    hasher.update(crypto::ByteView(s.bytes.data(), s.len));
    std::lock_guard lock(mu);
    s.full = false;
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  reader.join();
  if (error) throw std::system_error(error, std::generic_category(), "read");
}

// Opened for one front-to-back read.
fs::Fd open_sequential(const std::filesystem::path& p) {
  fs::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + p.string());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace

crypto::Blake3Digest hash_file_at_path(const std::filesystem::path& path) {
  const fs::Fd f = open_sequential(path);
  crypto::Blake3Hasher h;
  absorb(f.get(), 0, std::numeric_limits<std::uint64_t>::max(), h);
  return h.finalize();
}

}  // namespace j8::copy
