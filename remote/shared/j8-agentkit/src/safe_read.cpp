#include "remote/shared/j8-agentkit/src/safe_read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/helpers.hpp"
#include "base/fs/folder_walk.hpp"
#include "base/text/utf8.hpp"
#include "remote/shared/j8-agentkit/src/secret_names.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace {

}  // namespace

std::string_view io_error_kind(int error) {
  switch (error) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ELOOP:
    case EINVAL: return "invalid input parameter";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOMEM: return "out of memory";
    case EINTR: return "operation interrupted";
    case ENAMETOOLONG: return "filename too long";
    default: return "other error";
  }
}

namespace {

void note_refused(const SafeReadSettings& s, const std::filesystem::path& path, const SafeReadError& e) {
  if (!s.log) return;
  std::lock_guard lock(s.log->mutex);
  s.log->refused.emplace_back(path.string(), e.what());
}

void refuse_if_secret(const std::filesystem::path& path) {
  if (auto reason = secret_file_reason(path.string())) throw SafeReadError::denylist(*reason);
}

// Where an open descriptor really is, as the kernel names it: one readlink
// (a filesystem::read_symlink adds an lstat of its own).
std::string path_of_descriptor(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link, out.data(), out.size());
    if (n < 0) throw SafeReadError::io(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Where every link leads: the kernel's own resolution of an O_PATH open (no
// read, so neither a FIFO nor a device can block it), in three calls where a
// walk reads each component's link.
std::filesystem::path canonical_or_throw(const std::filesystem::path& path) {
  j8::fs::Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) throw SafeReadError::io(errno);
  return path_of_descriptor(fd.get());
}

// Opens `canonical` (links already resolved) from "/" without following a
// link anywhere, so a folder or link swapped in after the check fails the
// open instead of leading elsewhere.
// openat2 refusing every link on the way; an empty descriptor where a link
// is met or the kernel has no openat2 (ELOOP, ENOSYS, EPERM under a filter).
j8::fs::Fd open_without_links(const std::filesystem::path& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return j8::fs::Fd(static_cast<int>(fd));
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != E2BIG) throw SafeReadError::io(errno);
  return j8::fs::Fd();
}

j8::fs::Fd open_nofollow(const std::filesystem::path& canonical, int flags) {
  if (auto fd = open_without_links(canonical, flags)) return fd;
  if (errno == ELOOP) throw SafeReadError::io(ELOOP);
  try {
    return j8::fs::FolderWalk::open(canonical).open_file(flags);
  } catch (const std::system_error& e) {
    throw SafeReadError::io(e.code().value());
  }
}

}  // namespace

SafeReadError SafeReadError::denylist(std::string_view reason) {
  return {Kind::denylist, fmt::format("refused: credential denylist ({})", reason)};
}
SafeReadError SafeReadError::not_regular() { return {Kind::not_regular, "refused: not a regular file"}; }
SafeReadError SafeReadError::over_budget(std::uint64_t size, std::uint64_t limit) {
  return {Kind::over_budget, fmt::format("refused: {} bytes is over the {}-byte budget", size, limit)};
}
SafeReadError SafeReadError::changed() { return {Kind::changed, "the file changed while it was read"}; }
SafeReadError SafeReadError::io(int error) { return {Kind::io, fmt::format("io: {}", io_error_kind(error))}; }
SafeReadError SafeReadError::invalid_data() { return {Kind::io, "io: invalid data"}; }

std::string check_read_path(const std::filesystem::path& path) {
  refuse_if_secret(normalize_lexically(std::filesystem::absolute(path)));
  auto resolved = canonical_or_throw(path);
  std::string display = strip_verbatim_prefix(resolved.string());
  refuse_if_secret(display);
  return display;
}

OpenedFile safe_open_lines(const SafeReadSettings& settings, const std::filesystem::path& path) {
  try {
    OpenedFile f;
    // Non-blocking, so a FIFO put in the file's place cannot hang the open;
    // it changes nothing for the regular file that alone is read.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    std::filesystem::path lexical = normalize_lexically(std::filesystem::absolute(path));
    refuse_if_secret(lexical);
    // Most paths hold no link: opened as written, they need no resolving first.
    f.file = open_without_links(lexical, kFlags);
    if (!f.file) {
      f.file = open_nofollow(check_read_path(path), kFlags);
    }
    // Where the descriptor really is: the place read from must pass the
    // deny-list too, whatever happened to the path since it was checked.
    f.path = path_of_descriptor(f.file.get());
    refuse_if_secret(f.path);
    struct stat st {};
    if (::fstat(f.file.get(), &st) != 0) throw SafeReadError::io(errno);
    if (!S_ISREG(st.st_mode)) throw SafeReadError::not_regular();
    f.identity = j8::records::file_identity(f.file.get());
    f.max_line = settings.max_line;
    if (settings.log) {
      std::lock_guard lock(settings.log->mutex);
      settings.log->opened.push_back(f.path);
    }
    return f;
  } catch (const SafeReadError& e) {
    note_refused(settings, path, e);
    throw;
  } catch (const std::system_error& e) {
    auto err = SafeReadError::io(e.code().value());
    note_refused(settings, path, err);
    throw err;
  }
}

std::string safe_read_all(const SafeReadSettings& settings, const std::filesystem::path& path, std::uint64_t limit) {
  OpenedFile f = safe_open_lines(settings, path);
  if (f.identity.size > limit) throw SafeReadError::over_budget(f.identity.size, limit);
  std::string data;
  data.resize(static_cast<std::size_t>(f.identity.size) + 1);
  std::size_t got = 0;
  while (got <= limit) {
    if (got == data.size()) data.resize(std::min<std::uint64_t>(limit + 1, data.size() * 2 + 1));
    ssize_t n = ::read(f.file.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SafeReadError::io(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) throw SafeReadError::over_budget(got, limit);
  data.resize(got);
  j8::records::FileIdentity now;
  try {
    now = j8::records::file_identity(f.file.get());
  } catch (const std::system_error& e) {
    throw SafeReadError::io(e.code().value());
  }
  if (now != f.identity) throw SafeReadError::changed();
  return data;
}

std::string safe_read_text(const SafeReadSettings& settings, const std::filesystem::path& path) {
  return j8::text::to_valid_utf8(safe_read_all(settings, path, settings.budget));
}

std::vector<ListedEntry> safe_read_dir(const SafeReadSettings& settings, const std::filesystem::path& folder) {
  std::filesystem::path lexical = normalize_lexically(std::filesystem::absolute(folder));
  try {
    // "_" stands for any name inside, so only the folder rules can match.
    refuse_if_secret(lexical / "_");
  } catch (const SafeReadError& e) {
    note_refused(settings, folder, e);
    throw;
  }
  // A path without links is the folder itself, already checked.
  j8::fs::Fd fd = lexical == "/" ? j8::fs::Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                                 : open_without_links(lexical, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    auto resolved = canonical_or_throw(folder);
    refuse_if_secret(resolved / "_");
    fd = resolved == "/" ? j8::fs::Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                         : open_nofollow(resolved, O_RDONLY | O_DIRECTORY);
  }
  if (!fd) throw SafeReadError::io(errno);
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) throw SafeReadError::io(errno);
  int dfd = fd.release();
  std::vector<ListedEntry> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back({j8::text::to_valid_utf8(name), is_dir});
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return a.name != b.name ? a.name < b.name : (!a.is_dir && b.is_dir);
  });
  if (settings.log) {
    std::lock_guard lock(settings.log->mutex);
    settings.log->listed.push_back(folder.string());
  }
  return entries;
}

namespace {

// Every reader thread keeps this much backed: 1 MiB each peaked about 2 MB
// higher in a pass of ten readers, at the same time.
constexpr std::size_t kLineBuffer = 512 * 1024;
// What a thread reserves for its line buffer: the default line limit. A
// longer limit remaps past it for the reader that needs it.
constexpr std::size_t kReserved = 64 * 1024 * 1024;
// At most this much of the range stays backed after a reader: every reader
// thread of a pass keeps it, and 16 MiB each raised the pass's peak
// resident size by 40-60 MB (289-310 MB against 240-250 MB with 2 MiB, at
// a pass time within the noise); a longer line faults its pages in again,
// huge pages where the kernel has them.
constexpr std::size_t kKeptBacked = kLineBuffer;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// The range starts this far past a huge page's boundary: its first part
// (the one buffer kept) in small pages, each huge page after it whole.
constexpr std::size_t kPhase = kKeptBacked % kHugePage == 0 ? 0 : kHugePage - kKeptBacked % kHugePage;

// A shared buffer kept for the next long line keeps at most this much backed.
constexpr std::size_t kPooledBacked = 16 * 1024 * 1024;

}  // namespace

// Readers inside a line longer than the first buffer at once, in the whole
// process: each holds up to the line limit, and a pass's readers meeting
// long lines together made its peak. Each reads through a shared buffer
// that stays backed while any reader is open: the pages of an 8 MB line
// faulted in again for each one took longer than reading it. The thread
// that holds it takes no more (a second reader alive on it grows its own
// buffer), so that a holder never waits on itself; the others wait a
// bounded time, since the holder may be a background reader at the lowest
// priority while a person's request waits behind it.
class GrownLineBuffers {
 public:
  using Arena = LineReader::Arena;
  static GrownLineBuffers& get() {
    static GrownLineBuffers* g = new GrownLineBuffers();
    return *g;
  }
  // The shared buffer (none yet reserved: empty), to give back at the end
  // of the line; nothing when this thread holds it or the wait ran out
  // (the reader then grows its own).
  std::optional<Arena> take() {
    std::unique_lock lock(mutex_);
    if (held_ && holder_ == std::this_thread::get_id()) return std::nullopt;
    if (!free_.wait_for(lock, kLongestWait, [&] { return !held_; })) return std::nullopt;
    held_ = true;
    holder_ = std::this_thread::get_id();
    if (kept_.empty()) return Arena();
    Arena a = std::move(kept_.back());
    kept_.pop_back();
    return a;
  }
  void give(Arena shared) {
    {
      std::lock_guard lock(mutex_);
      if (shared.bytes) kept_.push_back(std::move(shared));
      held_ = false;
    }
    free_.notify_one();
  }
  void opened() {
    std::lock_guard lock(mutex_);
    ++readers_;
  }
  // The last reader's end gives the shared buffers' pages back.
  void closed() {
    std::vector<Arena> gone;
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) gone.swap(kept_);
  }

 private:
  // An 8 MB line takes a few ms to read; a reader behind a starved holder
  // goes on with its own buffer after this.
  static constexpr std::chrono::milliseconds kLongestWait{250};
  std::mutex mutex_;
  std::condition_variable free_;
  // One at once: two peaked 11 MB higher (102 against 91 MB) for a pass
  // 6 % shorter, three 8-10 MB higher again.
  bool held_ = false;
  std::thread::id holder_;
  std::size_t readers_ = 0;
  std::vector<Arena> kept_;
};

thread_local LineReader::Arena LineReader::spare_;

LineReader::Arena& LineReader::Arena::operator=(Arena&& other) noexcept {
  std::swap(bytes, other.bytes);
  std::swap(reserved, other.reserved);
  std::swap(touched, other.touched);
  return *this;
}

LineReader::Arena::~Arena() {
  if (bytes) ::munmap(bytes, reserved);
}

LineReader::Arena LineReader::reserve() {
  // Past what stays backed, backed by huge pages where the kernel has
  // them: a long line (megabytes) read into fresh small pages took a fault
  // for each 4 KiB, a tenth of a pass's processor time. The whole range is
  // marked, as one mapping still (a growing one is moved whole); the kept
  // part lies in a huge page's span the mapping only covers in part, so it
  // stays in small pages.
  void* p = ::mmap(nullptr, kReserved + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = at + ((kPhase + kHugePage - at % kHugePage) % kHugePage);
  if (start > at) ::munmap(p, start - at);
  if (std::size_t tail = kHugePage - (start - at)) ::munmap(reinterpret_cast<char*>(start) + kReserved, tail);
  p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  ::madvise(p, kReserved, MADV_HUGEPAGE);
#endif
  Arena a;
  a.bytes = static_cast<char*>(p);
  a.reserved = kReserved;
  // The first buffer is read into at once: faulted in by one call, not page
  // by page inside each read. Older kernels refuse it; the reads fault then.
  ::madvise(p, kLineBuffer, MADV_POPULATE_WRITE);
  a.touched = kLineBuffer;
  return a;
}

LineReader::LineReader(const OpenedFile& file, std::uint64_t offset, LineShrink* shrink)
    : fd_(file.file.get()), shrink_(shrink), max_line_(file.max_line) {
  std::uint64_t start = std::min(offset, file.identity.size);
  if (::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) throw SafeReadError::io(errno);
  limit_ = file.identity.size - start;
  offset_ = start;
  buffer_size_ = kLineBuffer;
  // A second reader alive on the thread reserves its own.
  arena_ = spare_.bytes ? std::move(spare_) : reserve();
  GrownLineBuffers::get().opened();
}

LineReader::Arena LineReader::kept_for_next(Arena a) {
  if (a.reserved > kReserved) {
    void* p = ::mremap(a.bytes, a.reserved, kReserved, 0);
    if (p == MAP_FAILED) return Arena();  // `a` unmaps itself
    a.reserved = kReserved;
    a.touched = std::min(a.touched, kReserved);
  }
  if (a.touched > kPooledBacked) {
    ::madvise(a.bytes + kPooledBacked, a.touched - kPooledBacked, MADV_DONTNEED);
    a.touched = kPooledBacked;
  }
  return a;
}

void LineReader::end_long_line(std::size_t kept) {
  if (borrowed_) {
    std::memcpy(own_.bytes, arena_.bytes, kept);
    Arena shared = std::move(arena_);
    arena_ = std::move(own_);
    borrowed_ = false;
    GrownLineBuffers::get().give(kept_for_next(std::move(shared)));
  } else if (arena_.touched > kKeptBacked) {
    ::madvise(arena_.bytes + kKeptBacked, arena_.touched - kKeptBacked, MADV_DONTNEED);
    arena_.touched = kKeptBacked;
  }
  grown_ = false;
}

LineReader::~LineReader() {
  if (shrink_) end_shrink();
  if (grown_) end_long_line(0);
  GrownLineBuffers::get().closed();
  Arena& a = arena_;
  if (a.reserved > kReserved) {
    void* p = ::mremap(a.bytes, a.reserved, kReserved, 0);
    if (p == MAP_FAILED) return;  // the arena unmaps itself
    a.reserved = kReserved;
    a.touched = std::min(a.touched, kReserved);
  }
  if (a.touched > kKeptBacked) {
    ::madvise(a.bytes + kKeptBacked, a.touched - kKeptBacked, MADV_DONTNEED);
    a.touched = kKeptBacked;
  }
  if (!spare_.bytes) {
    spare_ = std::move(a);
    async::release_when_parked(&LineReader::release_spare);
  }
}

void LineReader::release_spare() { spare_ = Arena(); }

// The shrink over a line that fills the buffer; true when it left a
// quarter of the buffer free (else the buffer grows as for any line).
bool LineReader::shrink_line(std::size_t& kept) {
  shrinking_ = true;
  std::size_t size = shrink_->shrink(arena_.bytes, fill_);
  shrunk_ += fill_ - size;
  fill_ = scanned_ = kept = size;
  return buffer_size_ - fill_ >= kLineBuffer / 4;
}

void LineReader::end_shrink() {
  if (shrinking_) shrink_->reset();
  shrinking_ = false;
  shrunk_ = 0;
}

// Reads on after what the buffer holds; false at the end or on an error.
bool LineReader::read_more() {
  if (limit_ == 0) return false;
  if (fill_ == buffer_size_) {
    std::size_t kept = fill_ - pos_;
    if (pos_ > 0) {
      std::memmove(arena_.bytes, arena_.bytes + pos_, kept);
      // Past a long line the buffer goes back to its first size, and the
      // pages it grew by go at once: the rest of a file was read through
      // all of them, which other readers' long lines then stacked on.
      if (buffer_size_ > kLineBuffer && kept < kLineBuffer) {
        buffer_size_ = kLineBuffer;
        end_long_line(kept);
      }
    } else if (!(shrink_ && dropped_ == 0 && shrink_line(kept))) {
      // Full with one unfinished line: a read's more room, no more than a
      // line may take or the file has left. Growing in place costs no copy,
      // so not by doubling: an 8 MB line took a 16 MiB buffer, every page of
      // it read into, on each reader that met one.
      auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>({std::uint64_t{buffer_size_} + kLineBuffer, max_line_, kept + limit_}));
      if (!grown_ && want > kLineBuffer) {
        grown_ = true;
        if (auto shared = GrownLineBuffers::get().take()) {
          Arena b = shared->bytes ? std::move(*shared) : reserve();
          std::memcpy(b.bytes, arena_.bytes, kept);  // the line so far (pos_ is 0)
          own_ = std::move(arena_);
          arena_ = std::move(b);
          borrowed_ = true;
        }
      }
      if (want > arena_.reserved) {
        void* bigger = ::mremap(arena_.bytes, arena_.reserved, want, MREMAP_MAYMOVE);
        if (bigger == MAP_FAILED) throw std::bad_alloc();
        arena_.bytes = static_cast<char*>(bigger);
        arena_.reserved = want;
      }
      buffer_size_ = want;
      arena_.touched = std::max(arena_.touched, want);
    }
    scanned_ -= pos_;
    pos_ = 0;
    fill_ = kept;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_ - fill_, limit_));
  while (true) {
    ssize_t n = ::read(fd_, arena_.bytes + fill_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    fill_ += static_cast<std::size_t>(n);
    limit_ -= static_cast<std::uint64_t>(n);
    return true;
  }
}

std::optional<std::pair<std::string_view, std::uint64_t>> LineReader::next_line_view() {
  while (true) {
    char* begin = arena_.bytes;
    const char* nl = static_cast<const char*>(std::memchr(begin + scanned_, '\n', fill_ - scanned_));
    if (!nl) {
      scanned_ = fill_;
      // A line already past the limit is let go as it is read.
      if (dropped_ > 0 || shrunk_ + (fill_ - pos_) >= max_line_) {
        dropped_ += shrunk_ + (fill_ - pos_);
        end_shrink();
        pos_ = fill_ = scanned_ = 0;
      }
      if (!read_more()) return std::nullopt;
      continue;
    }
    std::size_t end = static_cast<std::size_t>(nl - begin) + 1;
    std::uint64_t length = dropped_ + shrunk_ + (end - pos_);
    std::string_view line(begin + pos_, end - pos_);
    pos_ = scanned_ = end;
    offset_ += length;
    end_shrink();
    if (dropped_ > 0 || length > max_line_) {
      ++oversize_;
      dropped_ = 0;
      continue;
    }
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::make_pair(line, offset_);
  }
}

std::optional<std::pair<std::string, std::uint64_t>> LineReader::next_line() {
  auto line = next_line_view();
  if (!line) return std::nullopt;
  return std::make_pair(std::string(line->first), line->second);
}

std::string strip_verbatim_prefix(std::string_view path) {
  std::string text = j8::text::to_valid_utf8(path);
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\") && text.size() > 5 && text[5] == ':') return text.substr(4);
  return text;
}

}  // namespace j8::agentkit
