#include "base/transfer/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/async/free_memory.hpp"
#include "base/async/helpers.hpp"
#include "base/error/errno.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/open_flags.hpp"
#include "base/fs/paths.hpp"
#include "base/records/files.hpp"
#include "base/text/utf8.hpp"
#include "base/transfer/chunk_buffers.hpp"
#include "base/transfer/file_writes.hpp"

namespace j8::transfer {

namespace fs = std::filesystem;
using j8::fs::Fd;

namespace {

constexpr std::uint64_t kBlock = 512;
// Times beyond what a file time holds are not applied.
constexpr std::int64_t kLatestFileTime = 910'692'730'085;
// A bundle is built in memory: never more reserved at once than this.
constexpr std::uint64_t kMostReserved = 1ull << 30;

[[noreturn]] void refuse(std::string text) { throw ArchiveRefusal(std::errc::invalid_argument, std::move(text)); }

std::uint64_t ns_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  unsigned __int128 v = static_cast<unsigned __int128>(t.tv_sec) * 1'000'000'000u + static_cast<unsigned>(t.tv_nsec);
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::optional<std::string> read_link_at(int dir, const char* name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (!text::is_valid_utf8(buf)) return std::nullopt;
  return buf;
}

}  // namespace

// ---- walking ----

namespace {

// Folders are listed by a few threads at once: most of a walk is the
// kernel's lookups of one name after another, which do not wait on each
// other across folders. The helpers are lent by parked threads: starting
// and ending threads for each walk cost more than a small walk.
constexpr unsigned kMostWalkers = 8;
// Entries a walker finds before it adds them to the walk's count.
constexpr std::uint64_t kCountBatch = 256;

// One folder's entries, sorted by path, as one walker listed them, and the
// folders among them, each with its own listing once listed.
struct Listed {
  struct Below {
    std::size_t at = 0;         // the folder's entry
    Listed* listing = nullptr;  // its own listing, once listed
  };
  std::vector<records::TreeEntry> entries;
  // In the order of their entries' paths with a "/" after each: the order
  // in which their listings go among the entries (see emit_in_order).
  std::vector<Below> below;
  // Set by the walker that could not open the folder of that entry.
  std::vector<char> dropped;
  // For a walk written as text: each entry as a tree answer writes it,
  // followed by a comma; where each begins, and where the text ends.
  std::string text;
  std::vector<std::size_t> starts;
};

// A folder still to be listed holds its parent open, so it is opened from
// there (never through a link) when its turn comes.
struct Pending {
  std::shared_ptr<Fd> parent;
  std::string name;
  fs::path full;
  std::string prefix;
  Listed* parent_listing = nullptr;  // none for the root
  std::size_t slot = 0;              // in the parent's `below`
};

// What one walker found.
struct Found {
  std::deque<Listed> listed;  // a deque keeps each in place
  std::uint64_t skipped = 0;
  std::vector<records::TreeEntry> scratch;  // one folder's entries while it is listed
};

// For paths of one folder, whose names hold no "/": whether `a`, followed by
// a "/" when `a_below`, sorts before `b` + "/".
bool before_below(std::string_view a, bool a_below, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = a.compare(0, n, b.substr(0, n)); c != 0) return c < 0;
  if (a.size() > b.size()) return static_cast<unsigned char>(a[n]) < '/';
  if (!a_below) return true;
  return a.size() < b.size() && '/' < static_cast<unsigned char>(b[n]);
}

// The entry `name` of the folder open at `folder_fd` (whose path is
// `full`, its entries' paths beginning with `prefix`) as a walk lists it,
// into `t`; false when it is left out (to be counted as skipped): a name
// that is not UTF-8, an entry that cannot be examined, one the filter
// refuses, a link whose target cannot be read. Looked up in the open folder
// by its name: no walk of the whole path per entry.
bool examine_entry(int folder_fd, const char* name_c, const fs::path& full, std::string_view prefix,
                   const WalkFilter& filter, records::TreeEntry& t) {
  std::string_view name = name_c;
  if (!text::is_valid_utf8(name)) return false;
  struct stat st {};
  if (::fstatat(folder_fd, name_c, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  bool link = S_ISLNK(st.st_mode);
  if (filter && filter(full, name, link)) return false;
  t.path.reserve(prefix.size() + 1 + name.size());
  t.path.append(prefix);
  if (!prefix.empty()) t.path.push_back('/');
  t.path.append(name);
  t.modified_ns = ns_of(st.st_mtim);
  if (link) {
    t.target = read_link_at(folder_fd, name_c);
    if (!t.target) return false;
    t.kind = "symlink";
    t.mode = records::kLinkMode;
  } else if (S_ISDIR(st.st_mode)) {
    t.kind = "dir";
    t.mode = records::kDirMode;
  } else {
    t.kind = "file";
    t.size = static_cast<std::uint64_t>(st.st_size);
    t.mode = records::kFileMode;
  }
  return true;
}

class Walk {
 public:
  Walk(std::uint64_t limit, const WalkFilter& filter, UnreadableFolder unreadable, bool as_text)
      : limit_(limit), filter_(filter), unreadable_(unreadable), as_text_(as_text) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { release(); }

  // Frees the listings, each on the thread that made it, and has each of
  // those threads give the memory back to the kernel: freed elsewhere, a
  // walk's hundreds of megabytes stayed with the helpers' heaps, which
  // reclaim it only when they allocate again. What run() handed out is
  // gone afterwards.
  void release() {
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      released_ = true;
    }
    released_cv_.notify_all();
    root_ = nullptr;
    if (!found_.empty()) free_found(found_.front());
  }

  // Walks, then hands every entry kept, in the order of their paths and at
  // most as many as the limit, to `take(listing, first, end)`: a run of one
  // listing's entries that follow each other in that order.
  template <class Take>
  std::pair<std::uint64_t, bool> run(const fs::path& root, Take&& take) {
    stack_.push_back({nullptr, {}, root, {}});
    work(found_.emplace_back());
    // Every walker is done listing (a walk stopped early too); the helpers
    // now wait for release(), and one not started by now finds nothing to
    // list.
    {
      std::unique_lock lock(mu_);
      idle_cv_.wait(lock, [&] { return busy_ == 0; });
    }
    if (failure_) std::rethrow_exception(failure_);
    std::uint64_t skipped = 0;
    for (const auto& f : found_) skipped += f.skipped;
    if (root_) emit_in_order(*root_, take);
    return {skipped, truncated_};
  }

 private:
  // Takes folders off the shared stack until none is left and no walker
  // can add more, or until the walk stops.
  void work(Found& mine) {
    for (;;) {
      Pending p;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stop_ || !stack_.empty() || busy_ == 0; });
        if (stop_ || stack_.empty()) {
          ready_.notify_all();
          return;
        }
        p = std::move(stack_.back());
        stack_.pop_back();
        ++busy_;
      }
      std::vector<Pending> below;
      try {
        list_folder(p, mine, below);
      } catch (...) {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
      }
      bool ended = false;
      const std::size_t more = below.size();
      {
        std::lock_guard lock(mu_);
        if (--busy_ == 0) idle_cv_.notify_all();
        for (auto& b : below) stack_.push_back(std::move(b));
        add_walkers();
        ended = stop_ || (stack_.empty() && busy_ == 0);
      }
      // Waiting walkers are woken for the folders just found, or all of
      // them once the walk is over: waking every one after each folder only
      // put them back to sleep, each wake-up costly where threads are many.
      if (ended) ready_.notify_all();
      else
        for (std::size_t i = 0; i < more; ++i) ready_.notify_one();
    }
  }

  // Under mu_: one more walker while folders wait that no walker is free
  // to take (never fails the walk: fewer walkers only take longer).
  void add_walkers() {
    while (!stop_ && helpers_ + 1 < kMostWalkers && stack_.size() > idle()) {
      try {
        Found& theirs = found_.emplace_back();
        if (!team_.add([this, &theirs] {
              work(theirs);
              {
                std::unique_lock lock(mu_);
                released_cv_.wait(lock, [&] { return released_; });
              }
              free_found(theirs);
            })) {
          found_.pop_back();
          return;
        }
        ++helpers_;
      } catch (const std::exception&) {
        found_.pop_back();
        return;
      }
    }
  }
  static void free_found(Found& f) {
    f.listed = {};
    f.scratch = {};
    async::give_back_free_memory();
  }

  // A helper asked for and not started yet counts as idle: it takes a
  // folder as soon as it starts.
  std::size_t idle() const { return helpers_ + 1 - busy_; }

  void list_folder(Pending& p, Found& mine, std::vector<Pending>& below) {
    const bool is_root = !p.parent;
    auto folder = std::make_shared<Fd>(p.parent ? ::openat(p.parent->get(), p.name.c_str(), j8::fs::kFolderOpenFlags)
                                                : ::open(p.full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*folder) {
      if (is_root || unreadable_ == UnreadableFolder::fail) throw_last_errno("reading " + p.full.string());
      ++mine.skipped;
      // Its entry goes too. Only this walker writes this byte, and the
      // parent's listing is read only once every walker is done.
      p.parent_listing->dropped[p.parent_listing->below[p.slot].at] = 1;
      return;
    }
    p.parent.reset();
    int listing_fd = ::dup(folder->get());
    if (listing_fd < 0) throw_last_errno("reading " + p.full.string());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), ::closedir);
    if (!dir) {
      ::close(listing_fd);
      throw_last_errno("reading " + p.full.string());
    }
    auto& found = mine.scratch;
    found.clear();
    std::uint64_t counted = 0;  // entries not yet added to count_
    bool stopped = false;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) ++mine.skipped;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      records::TreeEntry& t = found.emplace_back();
      if (!examine_entry(folder->get(), e->d_name, p.full, p.prefix, filter_, t)) {
        found.pop_back();
        ++mine.skipped;
        continue;
      }
      if (++counted == kCountBatch && !add_to_count(std::exchange(counted, 0))) {
        stopped = true;
        break;
      }
    }
    if (!stopped && !add_to_count(counted)) stopped = true;

    // Sorted here, beside the other walkers, so that the walk's end only
    // puts the listings in order; kept in memory of just its size.
    std::sort(found.begin(), found.end(),
              [](const records::TreeEntry& a, const records::TreeEntry& b) { return a.path < b.path; });
    Listed& l = mine.listed.emplace_back();
    l.entries.reserve(found.size());
    std::move(found.begin(), found.end(), std::back_inserter(l.entries));
    found.clear();
    l.dropped.assign(l.entries.size(), 0);
    for (std::size_t i = 0; i < l.entries.size(); ++i)
      if (l.entries[i].kind == "dir") l.below.push_back({i, nullptr});
    std::sort(l.below.begin(), l.below.end(), [&](const Listed::Below& a, const Listed::Below& b) {
      return before_below(l.entries[a.at].path, true, l.entries[b.at].path);
    });
    if (as_text_) {
      l.starts.reserve(l.entries.size() + 1);
      l.text.reserve(l.entries.size() * 100);
      for (const auto& e : l.entries) {
        l.starts.push_back(l.text.size());
        records::append_tree_entry(l.text, e);
        l.text += ',';
      }
      l.starts.push_back(l.text.size());
    }
    if (is_root) root_ = &l;
    else p.parent_listing->below[p.slot].listing = &l;
    if (stopped) return;
    for (std::size_t k = 0; k < l.below.size(); ++k) {
      const std::string& path = l.entries[l.below[k].at].path;
      std::string name = path.substr(p.prefix.empty() ? 0 : p.prefix.size() + 1);
      fs::path full = p.full / name;
      below.push_back({folder, std::move(name), std::move(full), path, &l, k});
    }
  }

  // Adds a walker's entries to the walk's count; false, and the walk
  // stopped, once there are more than the limit. Counted in batches: a
  // counter that every walker bumped for every entry moved between their
  // CPUs once per entry.
  bool add_to_count(std::uint64_t n) {
    if (n == 0 || count_.fetch_add(n) + n <= limit_) return true;
    std::lock_guard lock(mu_);
    truncated_ = stop_ = true;
    return false;
  }

  // Every listing's entries in the order of their paths, with no sorting
  // across walkers: the paths below a folder are those that begin with its
  // path and a "/", so they follow each other in that order, and go among
  // the folder's siblings where that path and "/" would.
  template <class Take>
  void emit_in_order(Listed& root, Take& take) {
    struct Frame {
      Listed* l;
      std::size_t next = 0, next_below = 0;
    };
    std::vector<Frame> frames{{&root}};
    std::uint64_t left = limit_;
    while (!frames.empty() && left > 0) {
      Frame& f = frames.back();
      Listed& l = *f.l;
      const std::size_t n = l.entries.size();
      // The entries before the next listing below, less the dropped ones.
      std::size_t end = n;
      if (f.next_below < l.below.size()) {
        const std::string& key = l.entries[l.below[f.next_below].at].path;
        end = f.next;
        while (end < n && before_below(l.entries[end].path, false, key)) ++end;
      }
      while (f.next < end && left > 0) {
        std::size_t run = f.next;
        while (run < end && !l.dropped[run] && run - f.next < left) ++run;
        if (run > f.next) {
          take(l, f.next, run);
          left -= run - f.next;
        }
        f.next = run < end && l.dropped[run] ? run + 1 : run;
      }
      if (f.next_below < l.below.size()) {
        const Listed::Below& b = l.below[f.next_below++];
        if (b.listing && !l.dropped[b.at]) frames.push_back({b.listing});
        continue;
      }
      if (f.next >= n) frames.pop_back();
    }
  }

  const std::uint64_t limit_;
  const WalkFilter& filter_;
  const UnreadableFolder unreadable_;
  const bool as_text_;
  std::atomic<std::uint64_t> count_{0};
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_cv_;      // busy_ went to 0
  std::condition_variable released_cv_;  // released_ was set
  bool released_ = false;
  std::vector<Pending> stack_;
  std::size_t busy_ = 0;
  bool stop_ = false;
  bool truncated_ = false;
  std::exception_ptr failure_;
  Listed* root_ = nullptr;
  std::deque<Found> found_;  // one per walker; a deque keeps each in place
  std::size_t helpers_ = 0;
  async::HelperTeam team_;  // last: joined before the rest goes
};

}  // namespace

FolderListing walk_folder(const fs::path& root, std::uint64_t limit, const WalkFilter& filter,
                          UnreadableFolder unreadable) {
  FolderListing w;
  Walk walk(limit, filter, unreadable, false);
  // The runs are gathered first, so that the entries are moved once, into
  // a list of their number; the walk owns its listings until it goes.
  struct Run {
    Listed* l;
    std::size_t first, end;
  };
  std::vector<Run> runs;
  std::size_t total = 0;
  std::tie(w.skipped, w.truncated) = walk.run(root, [&](Listed& l, std::size_t first, std::size_t end) {
    runs.push_back({&l, first, end});
    total += end - first;
  });
  w.entries.reserve(total);
  for (const Run& r : runs) {
    auto at = [&](std::size_t i) { return r.l->entries.begin() + static_cast<std::ptrdiff_t>(i); };
    std::move(at(r.first), at(r.end), std::back_inserter(w.entries));
  }
  return w;
}

namespace {

// One folder of an in-order walk: its entries sorted by path, and the
// folders among them in the order their listings go among the entries.
struct OpenFolder {
  Fd fd;
  fs::path full;
  std::vector<records::TreeEntry> entries;
  std::vector<std::size_t> below;  // indexes into entries
  std::vector<char> dropped;       // a folder that could not be opened
  std::size_t next = 0, next_below = 0;
};

// Lists the folder open at `fd` into `f`, its entries' paths beginning with
// `prefix` (the folder's own path).
void list_open_folder(OpenFolder& f, std::string_view prefix, const WalkFilter& filter, std::uint64_t& skipped) {
  int listing_fd = ::dup(f.fd.get());
  if (listing_fd < 0) throw_last_errno("reading " + f.full.string());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), ::closedir);
  if (!dir) {
    ::close(listing_fd);
    throw_last_errno("reading " + f.full.string());
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) ++skipped;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    records::TreeEntry& t = f.entries.emplace_back();
    if (!examine_entry(f.fd.get(), e->d_name, f.full, prefix, filter, t)) {
      f.entries.pop_back();
      ++skipped;
    }
  }
  std::sort(f.entries.begin(), f.entries.end(),
            [](const records::TreeEntry& a, const records::TreeEntry& b) { return a.path < b.path; });
  f.dropped.assign(f.entries.size(), 0);
  for (std::size_t i = 0; i < f.entries.size(); ++i)
    if (f.entries[i].kind == "dir") f.below.push_back(i);
  std::sort(f.below.begin(), f.below.end(), [&](std::size_t a, std::size_t b) {
    return before_below(f.entries[a].path, true, f.entries[b].path);
  });
}

// The name of the folder entry `i` of `f` below it.
std::string_view name_in(const OpenFolder& f, std::size_t i, std::size_t prefix_size) {
  return std::string_view(f.entries[i].path).substr(prefix_size == 0 ? 0 : prefix_size + 1);
}

}  // namespace

WalkCount walk_folder_in_order(const fs::path& root, std::uint64_t limit, const WalkFilter& filter,
                               const std::function<void(std::string_view)>& write, UnreadableFolder unreadable) {
  constexpr std::size_t kPiece = 256 * 1024;
  WalkCount w;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) write(piece);
    piece.clear();
  };
  std::vector<OpenFolder> open;  // the root, then each folder below the one before it
  {
    OpenFolder& r = open.emplace_back();
    r.full = root;
    r.fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!r.fd) throw_last_errno("reading " + root.string());
    list_open_folder(r, {}, filter, w.skipped);
  }
  auto prefix_of = [&](std::size_t depth) -> std::string_view {
    if (depth == 0) return {};
    const OpenFolder& up = open[depth - 1];
    return up.entries[up.below[up.next_below - 1]].path;
  };
  while (!open.empty()) {
    const std::size_t depth = open.size() - 1;
    OpenFolder& f = open.back();
    const std::size_t prefix_size = prefix_of(depth).size();
    // The next folder's listing goes before the next entry when that entry
    // sorts after the folder's path and a "/".
    if (f.next_below < f.below.size() &&
        (f.next >= f.entries.size() ||
         !before_below(f.entries[f.next].path, false, f.entries[f.below[f.next_below]].path))) {
      const std::size_t at = f.below[f.next_below++];
      if (f.dropped[at]) continue;
      const std::string name(name_in(f, at, prefix_size));
      Fd sub(::openat(f.fd.get(), name.c_str(), j8::fs::kFolderOpenFlags));
      if (!sub) {
        // Opened a moment ago when its entry was written; gone since.
        if (unreadable == UnreadableFolder::fail) throw_last_errno("reading " + (f.full / name).string());
        ++w.skipped;
        continue;
      }
      OpenFolder next;
      next.fd = std::move(sub);
      next.full = f.full / name;
      open.push_back(std::move(next));
      // `f` may have moved with the vector.
      list_open_folder(open.back(), prefix_of(depth + 1), filter, w.skipped);
      continue;
    }
    if (f.next >= f.entries.size()) {
      open.pop_back();
      continue;
    }
    const std::size_t at = f.next++;
    const records::TreeEntry& e = f.entries[at];
    if (e.kind == "dir") {
      // A folder that cannot be opened is left out with its entry.
      const std::string name(name_in(f, at, prefix_size));
      Fd probe(::openat(f.fd.get(), name.c_str(), j8::fs::kFolderOpenFlags));
      if (!probe) {
        if (unreadable == UnreadableFolder::fail) throw_last_errno("reading " + (f.full / name).string());
        ++w.skipped;
        f.dropped[at] = 1;
        continue;
      }
    }
    if (w.count == limit) {
      w.truncated = true;
      break;
    }
    if (w.count > 0) piece += ',';
    records::append_tree_entry(piece, e);
    ++w.count;
    if (piece.size() >= kPiece) flush();
  }
  flush();
  open.clear();
  piece = {};
  // The listings were made and freed on this thread: its heap gives them back.
  async::give_back_free_memory();
  return w;
}

// ---- writing ----

namespace {

struct Writer {
  archive* a = archive_write_new();
  ~Writer() {
    if (a) archive_write_free(a);
  }
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  [[noreturn]] void fail() const {
    const char* text = archive_error_string(a);
    throw ArchiveRefusal(std::errc::io_error, text ? text : "tar writer failed");
  }
  void check(int r) const {
    if (r < ARCHIVE_WARN) fail();
  }
};

template <class Out>
la_ssize_t append_to(archive*, void* data, const void* buf, size_t len) {
  auto* out = static_cast<Out*>(data);
  const auto* p = static_cast<const typename Out::value_type*>(buf);
  out->insert(out->end(), p, p + len);
  return static_cast<la_ssize_t>(len);
}

// A file's data to its end into `buf` (grown as needed, never shrunk), the
// length read returned; `size_hint`, the size the file had, sizes the first
// read. More than `budget` bytes is a refusal.
std::size_t read_whole(int fd, const fs::path& path, std::uint64_t size_hint, std::uint64_t budget,
                       std::uint64_t max_data, std::vector<char>& buf) {
  // One byte more than expected, so that the end shows at the next read.
  const std::uint64_t first = std::min({size_hint, budget, kMostReserved}) + 1;
  if (buf.size() < first) buf.resize(static_cast<std::size_t>(first));
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() + std::max<std::size_t>(buf.size(), 1 << 16));
    ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_errno("reading " + path.string());
    }
    if (n == 0) return len;
    len += static_cast<std::size_t>(n);
    if (len > budget) refuse(fmt::format("bundle is larger than {} bytes", max_data));
  }
}

template <class Out>
void write_members(const fs::path& root, const std::vector<records::TreeEntry>& entries, const BundleOptions& options,
                   Out& out) {
  out.clear();
  {
    // Sized once: growing it by doubling would copy and fault in the bundle
    // several times over.
    std::uint64_t room = options.reserve ? options.reserve : bundle_size_estimate(entries);
    reserve_huge(out, static_cast<std::size_t>(std::min(room, kMostReserved)));
  }
  Writer w;
  w.check(archive_write_set_format_gnutar(w.a));
  w.check(archive_write_add_filter_none(w.a));
  w.check(archive_write_set_bytes_per_block(w.a, 0));
  w.check(archive_write_open(w.a, &out, nullptr, append_to<Out>, nullptr));
  std::optional<Fd> root_fd;
  std::optional<InsideFolders> folders;
  std::uint64_t data_total = 0;
  std::vector<char> data;  // one file's bytes, its memory reused for the next
  std::size_t data_len = 0;
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  for (const auto& t : entries) {
    auto rel = safe_relative_path(t.path);
    if (!rel) refuse(fmt::format("unsafe path {}", t.path));
    archive_entry_clear(e.get());
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    std::uint64_t mtime = t.modified_ns / 1'000'000'000ull;
    bool has_data = false;
    if (t.kind == "dir") {
      std::string name = t.path;
      while (!name.empty() && name.back() == '/') name.pop_back();
      name += '/';
      archive_entry_copy_pathname(e.get(), name.c_str());
      archive_entry_set_filetype(e.get(), AE_IFDIR);
      archive_entry_set_perm(e.get(), (t.mode & 0777) | 0700);
      archive_entry_set_size(e.get(), 0);
    } else if (t.kind == "symlink") {
      if (!t.target || t.target->empty())
        refuse(fmt::format("paths in archives must have at least one component when setting link name for {}", t.path));
      archive_entry_copy_pathname(e.get(), t.path.c_str());
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_perm(e.get(), t.mode & 0777);
      archive_entry_copy_symlink(e.get(), t.target->c_str());
      archive_entry_set_size(e.get(), 0);
    } else if (t.kind == "file") {
      if (!root_fd) {
        fs::path at = root.empty() ? fs::path(".") : root;
        root_fd.emplace(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!*root_fd) throw_last_errno("opening " + at.string());
        folders.emplace(root_fd->get(), root);
      }
      InsideTarget in = folders->at(*rel, false);
      // Non-blocking: a FIFO in a file's place is refused, not waited on.
      Fd f(::openat(in.dir_fd, in.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!f) throw_last_errno("opening " + in.full.string());
      struct stat st {};
      if (::fstat(f.get(), &st) != 0) throw_last_errno("cannot stat " + in.full.string());
      if (!S_ISREG(st.st_mode)) refuse(fmt::format("{} is not a regular file", in.full.string()));
      if (options.check) {
        fs::path final_path;
        try {
          final_path = j8::fs::final_path_of_handle(f.get());
        } catch (const fs::filesystem_error&) {
          throw ArchiveRefusal(std::errc::io_error, fmt::format("cannot check {}", in.full.string()));
        }
        options.check(final_path);
      }
      if (options.times_of_files) mtime = ns_of(st.st_mtim) / 1'000'000'000ull;
      data_len = read_whole(f.get(), in.full, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)),
                            options.max_data_bytes - std::min(data_total, options.max_data_bytes),
                            options.max_data_bytes, data);
      data_total += data_len;
      has_data = data_len > 0;
      archive_entry_copy_pathname(e.get(), t.path.c_str());
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_perm(e.get(), t.mode & 0777);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(data_len));
    } else {
      continue;
    }
    archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
    w.check(archive_write_header(w.a, e.get()));
    if (has_data) {
      la_ssize_t n = archive_write_data(w.a, data.data(), data_len);
      if (n < 0 || static_cast<std::size_t>(n) != data_len) w.fail();
    }
  }
  w.check(archive_write_close(w.a));
}

}  // namespace

std::uint64_t bundle_size_estimate(const std::vector<records::TreeEntry>& entries) {
  std::uint64_t n = 2 * kBlock;
  for (const auto& t : entries) {
    n += 3 * kBlock + 2 * t.path.size() + (t.target ? t.target->size() : 0);
    if (t.kind == "file") n += (t.size + kBlock - 1) / kBlock * kBlock;
  }
  return n;
}

void write_bundle(const fs::path& root, const std::vector<records::TreeEntry>& entries, const BundleOptions& options,
                  std::vector<std::uint8_t>& out) {
  write_members(root, entries, options, out);
}

std::string write_bundle(const fs::path& root, const std::vector<records::TreeEntry>& entries,
                         const BundleOptions& options) {
  std::string out;
  write_members(root, entries, options, out);
  return out;
}

// ---- reading ----

namespace {

struct Reader {
  archive* a = archive_read_new();
  ~Reader() {
    if (a) archive_read_free(a);
  }
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  [[noreturn]] void fail() const {
    const char* text = archive_error_string(a);
    refuse(text ? text : "the archive cannot be read");
  }
};

void open_reader(Reader& r, std::string_view bytes) {
  archive_read_support_format_tar(r.a);
  archive_read_support_filter_none(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) r.fail();
}

// The next member, or none at the end.
std::optional<TarMember> next_member(Reader& r, archive_entry** entry) {
  int rc = archive_read_next_header(r.a, entry);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  // A retry is a damaged header, never a member.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) r.fail();
  TarMember m;
  const char* name = archive_entry_pathname(*entry);
  m.name = name ? name : "";
  m.size = archive_entry_size_is_set(*entry)
               ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(*entry)))
               : 0;
  if (archive_entry_mtime_is_set(*entry)) m.mtime = archive_entry_mtime(*entry);
  auto type = archive_entry_filetype(*entry);
  if (const char* hard = archive_entry_hardlink(*entry)) {
    m.type = 'x';
    m.link = hard;
  } else if (type == AE_IFREG) {
    m.type = '0';
  } else if (type == AE_IFDIR) {
    m.type = '5';
  } else if (type == AE_IFLNK) {
    m.type = '2';
    if (const char* target = archive_entry_symlink(*entry)) m.link = target;
  } else {
    m.type = 'x';
  }
  return m;
}

// Writes the current member's data to `out`; the bytes written.
std::uint64_t copy_member_data(Reader& r, int out, const fs::path& target) {
  std::uint64_t written = 0;
  const void* buf = nullptr;
  size_t len = 0;
  la_int64_t off = 0;
  for (;;) {
    int rc = archive_read_data_block(r.a, &buf, &len, &off);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) r.fail();
    if (off < 0) refuse("the archive holds a sparse file");
    check_member_offset(static_cast<std::uint64_t>(off), written);
    const char* p = static_cast<const char*>(buf);
    std::size_t left = len;
    while (left > 0) {
      ssize_t n = ::write(out, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_last_errno("writing " + target.string());
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    written += len;
  }
  return written;
}

void make_folder(int root, const fs::path& dest, const fs::path& rel) {
  fs::path target = dest / rel;
  InsideTarget in = open_inside(root, dest, rel, true);
  Fd dir(in.dir_fd);
  struct stat st {};
  if (::fstatat(dir.get(), in.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) refuse(fmt::format("refusing to replace the symlink {}", target.string()));
    if (!S_ISDIR(st.st_mode)) refuse(fmt::format("{} exists and is not a directory", target.string()));
  } else if (::mkdirat(dir.get(), in.name.c_str(), 0755) != 0 && errno != EEXIST) {
    throw_last_errno("creating " + target.string());
  }
}

// A regular file: beside its target under a temporary name, then moved.
std::uint64_t write_file_member(Reader& r, archive_entry* entry, const TarMember& m, InsideFolders& folders,
                                const fs::path& dest, const fs::path& rel) {
  fs::path target = dest / rel;
  InsideTarget in = folders.at(rel, true);
  const int dir = in.dir_fd;
  std::string tmp = member_temp_name();
  Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw_last_errno("creating " + (target.parent_path() / tmp).string());
  try {
    std::uint64_t written = copy_member_data(r, out.get(), target);
    if (m.mtime && *m.mtime >= 0 && *m.mtime <= kLatestFileTime) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*m.mtime), 0}};
      ::futimens(out.get(), times);
    }
    // Private while partial; the received-file rule sets the mode before the move.
    if (::fchmod(out.get(), received_file_mode(archive_entry_perm(entry))) != 0)
      throw_last_errno("setting the permissions of " + target.string());
    if (::close(out.release()) != 0) throw_last_errno("writing " + target.string());
    // A folder in the way refuses the move (EISDIR), so no look beforehand.
    if (::renameat(dir, tmp.c_str(), dir, in.name.c_str()) != 0) {
      if (errno == EISDIR) refuse(fmt::format("{} is a directory", target.string()));
      throw_last_errno("moving " + target.string());
    }
    return written;
  } catch (...) {
    ::unlinkat(dir, tmp.c_str(), 0);
    throw;
  }
}

}  // namespace

void scan_bundle(std::string_view bytes, const std::function<void(const TarMember&)>& each) {
  Reader r;
  open_reader(r, bytes);
  archive_entry* entry = nullptr;
  while (auto m = next_member(r, &entry)) {
    each(*m);
    if (archive_read_data_skip(r.a) < ARCHIVE_WARN) r.fail();
  }
}

UnpackSummary extract_bundle(int dest_fd, const fs::path& dest, std::string_view bytes, const WriteCheck& check) {
  Fd root(::fcntl(dest_fd, F_DUPFD_CLOEXEC, 0));
  if (!root) throw_last_errno(dest.string());
  // Every name and every refusal is settled before anything is written,
  // each as it is read: a bad name is refused even where the archive is
  // damaged after it.
  std::vector<fs::path> rels;
  scan_bundle(bytes, [&](const TarMember& m) { rels.push_back(checked_member_path(dest, m.name, check)); });
  Reader r;
  open_reader(r, bytes);
  UnpackSummary sum;
  archive_entry* entry = nullptr;
  // Members come grouped by folder: the folder of the last one is kept open.
  InsideFolders folders(root.get(), dest);
  for (std::size_t i = 0; auto m = next_member(r, &entry); ++i) {
    if (i >= rels.size()) refuse("the archive changed while it was read");
    switch (member_kind(m->type)) {
      case MemberKind::never_created:
        ++sum.skipped;
        if (archive_read_data_skip(r.a) < ARCHIVE_WARN) r.fail();
        break;
      case MemberKind::dir:
        make_folder(root.get(), dest, rels[i]);
        ++sum.dirs;
        break;
      case MemberKind::file:
        sum.bytes += write_file_member(r, entry, *m, folders, dest, rels[i]);
        ++sum.files;
        break;
    }
  }
  return sum;
}

UnpackSummary extract_bundle(const fs::path& dest, std::string_view bytes, const WriteCheck& check) {
  Fd root(::open(dest.c_str(), j8::fs::kFolderOpenFlags));
  if (!root) throw_last_errno(dest.string());
  return extract_bundle(root.get(), dest, bytes, check);
}

}  // namespace j8::transfer
