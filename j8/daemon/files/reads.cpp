// The read-only routes: listing, whole and ranged reads, partial sizes, stat
// and tree.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/transfer/archive.hpp"
#include "base/transfer/file_writes.hpp"
#include "j8/daemon/files/bulk_gate.hpp"
#include "j8/daemon/files/digest_cache.hpp"
#include "j8/daemon/files/handlers.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/files/uploads.hpp"
#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::files {

namespace fs = std::filesystem;
using j8::fs::Fd;

std::optional<std::string_view> clean_header(const http::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return v;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> content_length(const http::Headers& h) {
  auto v = clean_header(h, "content-length");
  if (!v) return std::nullopt;
  return text::parse_content_length(*v);
}

void check_content_encoding(const http::Headers& h) {
  auto v = clean_header(h, "content-encoding");
  if (!v) return;
  std::string_view t = text::trim_ascii(*v, text::kSpaceTab);
  if (t.empty() || t == "identity") return;
  throw ApiError::unsupported(fmt::format(
      "the content encoding {} is not supported by this build; send the data uncompressed", quoted(*v)));
}

std::uint64_t modified_ns_of(const struct ::timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// ---- listing ----

bool file_entry_order(const records::ListEntry& a, std::string_view a_key, const records::ListEntry& b,
                      std::string_view b_key) {
  const bool ad = a.kind == "dir", bd = b.kind == "dir";
  if (ad != bd) return ad;
  return a_key < b_key;
}

namespace {

struct Listing {
  std::string real;
  std::vector<records::ListEntry> entries;
  bool truncated = false;
};

Listing list_folder(const OpenItem& item, const security::ProtectedPaths& list, bool exempt) {
  Listing out;
  out.real = item.real.string();
  int dupfd = ::dup(item.fd.get());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(dupfd >= 0 ? ::fdopendir(dupfd) : nullptr, ::closedir);
  if (!dir) {
    auto ec = last_error();
    if (dupfd >= 0) ::close(dupfd);
    throw io_error_to_api_error(fmt::format("cannot list {}", item.real.string()), ec);
  }
  std::vector<std::pair<std::string, records::ListEntry>> kept;  // with the sort key
  for (;;) {
    dirent* e = ::readdir(dir.get());
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (kept.size() >= records::kListEntryLimit) {
      out.truncated = true;
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fs::path full = item.real / name;
    bool link = S_ISLNK(st.st_mode);
    if (!exempt) {
      if (link) {
        if (list.read_refusal(full)) continue;
      } else if (security::protected_file_kind(security::path_compare_key(full.string()))) {
        continue;
      }
    }
    records::ListEntry le;
    le.name = name;
    le.path = full.string();
    le.kind = link ? "symlink" : S_ISDIR(st.st_mode) ? "dir" : "file";
    le.size = static_cast<std::uint64_t>(st.st_size);
    le.modified = records::modified_text(st.st_mtim.tv_sec);
    kept.emplace_back(text::unicode_lower(name), std::move(le));
  }
  if (!same_folder(item.fd.get(), item.real)) {
    throw ApiError::forbidden("protected path: the folder changed while it was being read");
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return file_entry_order(a.second, a.first, b.second, b.first); });
  for (auto& [k, e] : kept) out.entries.push_back(std::move(e));
  return out;
}

}  // namespace

awaitable<http::Response> files_list(Services s, FilesCall c, records::FilePathQuery q) {
  fs::path path = co_await existing_path(c, q.path);
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  auto list_checked_folder = [path, list, exempt] {
    refuse_protected_read(*list, exempt, path);
    OpenItem item = open_and_verify_now(path, *list, exempt);
    return list_folder(item, *list, exempt);
  };
  Listing l = co_await blocking(std::move(list_checked_folder));
  std::string note = fmt::format("path={} entries={}", l.real, l.entries.size());
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = json::to_json(l.entries);
  if (l.truncated) r.headers.set(std::string(records::kHeaderTruncated), "true");
  r.extensions.insert(http::AuditNote{std::move(note)});
  co_return r;
}

// ---- reads ----

ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || size == 0) return {};
  std::string_view t = text::trim_ascii(*header, text::kSpaceTab);
  if (!t.starts_with("bytes=")) return {};
  t = text::trim_ascii(t.substr(6), text::kSpaceTab);
  if (t.find(',') != std::string_view::npos) return {};
  auto dash = t.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = text::trim_ascii(t.substr(0, dash), text::kSpaceTab), b = text::trim_ascii(t.substr(dash + 1), text::kSpaceTab);
  std::optional<std::uint64_t> av, bv;
  if (!a.empty() && !(av = parse_u64(a))) return {};
  if (!b.empty() && !(bv = parse_u64(b))) return {};
  if (av) {
    std::uint64_t last = size - 1;
    if (bv && *bv < last) last = *bv;
    if (*av < size && last >= *av) return {RangeKind::part, *av, last};
    return {RangeKind::unsatisfiable};
  }
  if (!bv) return {};
  if (*bv == 0) return {RangeKind::unsatisfiable};
  return {RangeKind::part, *bv >= size ? 0 : size - *bv, size - 1};
}

namespace {

struct OpenedFile {
  Fd fd;
  fs::path real;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  bool size_known = true;
};

// The kernel's own file systems make a file's bytes as it is read: /proc
// gives a size of 0 and /sys one of a page, whatever the file holds. Only
// reading such a file to its end tells how long it is.
bool size_made_when_read(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

OpenedFile open_for_get(const fs::path& path, const security::ProtectedPaths& list, bool exempt) {
  OpenedFile f;
  f.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.fd) throw io_error_to_api_error(fmt::format("cannot open {}", path.string()), last_error());
  if (!exempt) {
    auto real = final_path_of_fd(f.fd.get());
    if (!real) {
      throw io_error_to_api_error("cannot check the file that was opened",
                                  std::make_error_code(std::errc::no_such_file_or_directory));
    }
    refuse_protected_read(list, exempt, *real);
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) throw io_error_to_api_error("stat", last_error());
  // Folders, devices and pipes are not files to send.
  if (!S_ISREG(st.st_mode)) throw ApiError::bad_request(fmt::format("{} is not a regular file", path.string()));
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.modified_ns = modified_ns_of(st.st_mtim);
  f.size_known = !size_made_when_read(f.fd.get());
  return f;
}

// Streams the file's range, for ways of answering that cannot send the file
// directly: what is cached is read at once, the rest in 1 MiB reads on the
// blocking pool.
struct FileStream {
  std::shared_ptr<const http::FileBody> file;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  std::vector<char> buf;  // made on first use: most answers go out with sendfile
  std::size_t pos = 0, len = 0;
  bool sequential = false;  // read(2) to the end: some kernel files take no pread
};

// Without waiting for the disk: what the page cache holds of the next bytes,
// read straight into `into`; nothing when none of it is there (or the file
// takes no such read). A cached file then needs no hop to the blocking pool
// and back, two thread wake-ups per block.
std::optional<std::size_t> read_cached(FileStream& st, std::span<char> into) {
  if (st.sequential) return std::nullopt;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), st.remaining));
  iovec v{into.data(), want};
  for (;;) {
    ssize_t r = ::preadv2(st.file->fd(), &v, 1, static_cast<off_t>(st.offset), RWF_NOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;  // EAGAIN, or a read the pool makes again to tell
    st.offset += static_cast<std::uint64_t>(r);
    st.remaining -= static_cast<std::uint64_t>(r);
    return static_cast<std::size_t>(r);
  }
}

awaitable<std::size_t> stream_some(std::shared_ptr<FileStream> st, std::span<char> into) {
  if (st->pos == st->len) {
    if (st->remaining == 0) co_return 0;
    if (auto n = read_cached(*st, into)) co_return *n;
    if (st->buf.empty()) st->buf.resize(1 << 20);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(st->buf.size(), st->remaining));
    FileStream* raw = st.get();
    auto read_next_block = [raw, want] {
      for (;;) {
        ssize_t r = raw->sequential ? ::read(raw->file->fd(), raw->buf.data(), want)
                                    : ::pread(raw->file->fd(), raw->buf.data(), want, static_cast<off_t>(raw->offset));
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -static_cast<ssize_t>(errno) : r;
      }
    };
    ssize_t n = co_await async::run_blocking(std::move(read_next_block));
    if (n < 0) throw std::system_error(static_cast<int>(-n), std::generic_category(), "reading the file");
    if (n == 0) {
      st->remaining = 0;  // the file shrank: stop where it ends
      co_return 0;
    }
    st->pos = 0;
    st->len = static_cast<std::size_t>(n);
    st->offset += static_cast<std::uint64_t>(n);
    st->remaining -= static_cast<std::uint64_t>(n);
  }
  std::size_t n = std::min(into.size(), st->len - st->pos);
  std::copy_n(st->buf.data() + st->pos, n, into.data());
  st->pos += n;
  co_return n;
}

// A file whose length is known only once it is read: it goes out whole and
// chunked, without a length, a range, a version or a digest promised ahead.
http::Response whole_of_unknown_size(const fs::path& path, OpenedFile f) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::string(records::kOctetStream));
  r.headers.set("accept-ranges", "none");
  r.extensions.insert(http::AuditNote{fmt::format("path={} offset=0 bytes=unknown", path.string())});
  auto st = std::make_shared<FileStream>();
  st->file = std::make_shared<http::FileBody>(f.fd.release(), 0, UINT64_MAX);
  st->remaining = UINT64_MAX;
  st->sequential = true;
  r.body_stream = [st](std::span<char> into) { return stream_some(st, into); };
  return r;
}

}  // namespace

awaitable<http::Response> files_get(Services s, FilesCall c, http::Headers h, records::FilePathQuery q) {
  fs::path path = co_await existing_path(c, q.path);
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  auto open_checked_file = [path, list, exempt] {
    refuse_protected_read(*list, exempt, path);
    return open_for_get(path, *list, exempt);
  };
  OpenedFile f = co_await blocking(std::move(open_checked_file));
  if (!f.size_known) {
    co_await check_bulk_route(std::nullopt, *s, c.caller);
    co_return whole_of_unknown_size(path, std::move(f));
  }
  std::string etag = records::file_etag(f.size, f.modified_ns);
  auto range_text = clean_header(h, "range");
  if (auto if_range = clean_header(h, "if-range"); if_range && text::trim_ascii(*if_range, text::kSpaceTab) != etag) range_text.reset();
  ByteRange range = parse_byte_range(range_text, f.size);
  if (range.kind == RangeKind::unsatisfiable) throw ApiError::range_not_satisfiable(f.size);
  std::uint64_t first = range.kind == RangeKind::part ? range.first : 0;
  std::uint64_t length = range.kind == RangeKind::part ? range.last - range.first + 1 : f.size;
  FilePiece piece{path.string()};
  co_await check_bulk_route(length, *s, c.caller, range.kind == RangeKind::part ? &piece : nullptr);

  http::Response r;
  r.status = range.kind == RangeKind::part ? 206 : 200;
  r.headers.set("content-type", std::string(records::kOctetStream));
  r.headers.set("accept-ranges", "bytes");
  r.headers.set("content-length", std::to_string(length));
  r.headers.set("etag", etag);
  if (range.kind == RangeKind::part) {
    r.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, f.size));
  } else {
    int dupfd = ::dup(f.fd.get());
    if (dupfd < 0) throw io_error_to_api_error("cannot duplicate the file handle", last_error());
    std::string digest = co_await hash_file_blake3(s->digests, dupfd, f.size, f.modified_ns);
    r.headers.set(std::string(records::kHeaderBlake3), digest);
  }
  r.extensions.insert(http::AuditNote{fmt::format("path={} offset={} bytes={} sent={}", path.string(), first, length, length)});
  r.body_file = std::make_shared<http::FileBody>(f.fd.release(), first, length);
  auto st = std::make_shared<FileStream>();
  st->file = r.body_file;
  st->offset = first;
  st->remaining = length;
  r.body_stream = [st](std::span<char> into) { return stream_some(st, into); };
  co_return r;
}

awaitable<http::Response> files_partial(Services s, FilesCall c, records::FilePathQuery q) {
  Destination d = co_await destination_path(c, q.path);
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  fs::path dest = d.path();
  auto measure_partial = [dest, list, exempt] {
    refuse_protected_read(*list, exempt, dest);
    struct stat st {};
    fs::path part = upload_temp_path_with(dest, "part");
    if (::stat(part.c_str(), &st) != 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(st.st_size);
  };
  std::uint64_t size = co_await blocking(std::move(measure_partial));
  co_return json_answer(records::PartialSize{size}, fmt::format("path={} partial={}", dest.string(), size));
}

// ---- stat and tree ----

namespace {

struct StatFacts {
  fs::path real;
  Fd fd;
  struct stat st {};
};

}  // namespace

awaitable<http::Response> files_stat(Services s, FilesCall c, records::FileStatQuery q) {
  fs::path path = co_await existing_path(c, q.path);
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  auto stat_checked = [path, list, exempt] {
    refuse_protected_read(*list, exempt, path);
    OpenItem item = open_and_verify_now(path, *list, exempt);
    StatFacts f;
    if (::fstat(item.fd.get(), &f.st) != 0) {
      throw io_error_to_api_error(fmt::format("cannot stat {}", item.real.string()), last_error());
    }
    f.real = std::move(item.real);
    f.fd = std::move(item.fd);
    return f;
  };
  StatFacts f = co_await blocking(std::move(stat_checked));
  records::FileStat out;
  out.path = f.real.string();
  bool dir = S_ISDIR(f.st.st_mode);
  if (!dir && !S_ISREG(f.st.st_mode)) {
    throw ApiError::bad_request(fmt::format("{} is not a regular file or directory", out.path));
  }
  out.kind = dir ? "dir" : "file";
  out.size = dir ? 0 : static_cast<std::uint64_t>(f.st.st_size);
  out.modified_ns = modified_ns_of(f.st.st_mtim);
  out.etag = records::file_etag(static_cast<std::uint64_t>(f.st.st_size), out.modified_ns);
  out.mode = records::kFileMode;
  if (!dir) {
    if (out.size <= records::kStatDigestThreshold || q.blake3.value_or(false)) {
      int raw = f.fd.release();
      out.blake3 = co_await hash_file_blake3(s->digests, raw, out.size, out.modified_ns);
    } else {
      out.blake3 = s->digests->cached(digest_key(f.fd.get(), out.size, out.modified_ns));
    }
  }
  co_return json_answer(out, "path=" + out.path);
}

namespace {

// Thrown inside a walk whose client is gone.
struct WalkAbandoned {};

// Asks now and then, from the walking threads, whether the client is gone:
// a walk of a big folder runs for seconds, and its list for nobody.
class GoneWatch {
 public:
  explicit GoneWatch(std::function<bool()> gone) : gone_(std::move(gone)) {}
  // Every 1024 entries of the calling thread, at most every 100 ms; any
  // thread. Counted per thread: a counter shared by all the walking
  // threads moved between their CPUs once per entry.
  void check() {
    thread_local std::uint32_t calls = 0;
    if (!gone_ || ++calls % 1024 != 0) return;
    {
      std::lock_guard lock(mu_);
      if (std::chrono::steady_clock::now() - last_ < std::chrono::milliseconds(100)) return;
    }
    check_now();
  }
  void check_now() {
    {
      std::lock_guard lock(mu_);
      last_ = std::chrono::steady_clock::now();
    }
    if (gone_ && gone_()) throw WalkAbandoned{};
  }

 private:
  const std::function<bool()> gone_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

namespace {

// A tree answer as it is walked: in an unnamed file of the spool folder,
// whose pages the kernel may write out and drop, so that a walk's memory
// does not grow with the tree; in memory where no such file can be made or
// written. Gone with the answer.
class TreeSpool {
 public:
  explicit TreeSpool(const fs::path& folder) {
    if (!folder.empty()) file_ = Fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  }
  void write(std::string_view bytes) {
    if (file_) {
      auto as_bytes = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      if (!transfer::write_all_at(file_.get(), size_, as_bytes)) {
        size_ += bytes.size();
        return;
      }
      take_into_memory();
    }
    memory_ += bytes;
  }
  // The answer, its audit note on it.
  http::Response answer(std::string note) {
    if (!file_) return http::noted_json(200, std::move(memory_), std::move(note));
    http::Response r = http::noted_json(200, {}, std::move(note));
    r.body_file = std::make_shared<http::FileBody>(file_.release(), 0, size_);
    auto st = std::make_shared<FileStream>();
    st->file = r.body_file;
    st->remaining = size_;
    r.body_stream = [st](std::span<char> into) { return stream_some(st, into); };
    return r;
  }

 private:
  // What the file holds goes to memory, and the rest follows it there.
  void take_into_memory() {
    memory_.resize(static_cast<std::size_t>(size_));
    std::size_t got = 0;
    while (got < memory_.size()) {
      ssize_t n = ::pread(file_.get(), memory_.data() + got, memory_.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw io_error_to_api_error("reading back the tree answer", n < 0 ? last_error() : os_error(EIO));
      got += static_cast<std::size_t>(n);
    }
    file_ = Fd();
  }

  Fd file_;
  std::uint64_t size_ = 0;
  std::string memory_;
};

}  // namespace

awaitable<http::Response> files_tree(Services s, FilesCall c, records::FileStatQuery q) {
  fs::path path = co_await existing_path(c, q.path);
  auto list = s->protected_paths;
  bool exempt = c.caller.on_this_machine();
  // A walk holds its answer until it is sent.
  auto walking = s->tree_permits->try_take();
  if (!walking) throw ApiError::busy("too many folder trees are being read at once; retry shortly");
  auto watch = std::make_shared<GoneWatch>(c.client_gone);
  auto walk_checked_tree = [path, list, exempt, watch, spool_folder = s->spool_folder] {
    refuse_protected_read(*list, exempt, path);
    OpenItem item = open_and_verify_now(path, *list, exempt);
    std::string context = fmt::format("cannot read the tree under {}", item.real.string());
    struct stat st {};
    if (::fstat(item.fd.get(), &st) != 0) throw io_error_to_api_error(context, last_error());
    if (!S_ISDIR(st.st_mode)) throw ApiError::bad_request(context + ": not a directory");
    // Each entry is judged by its full path, as a listing judges it: the
    // walk starts at the real root and never goes through a link, so the
    // path of an entry that is not a link is already its real one. A
    // protected folder is left out whole, its entries never listed.
    transfer::WalkFilter filter = [list, exempt, watch](const fs::path& folder, std::string_view name, bool link) {
      watch->check();
      if (exempt) return false;
      fs::path full = folder / name;
      if (link) return list->read_refusal(full).has_value();
      return list->secret_refusal(security::path_compare_key(full.string())).has_value();
    };
    // The entries go to the answer as they are walked, after the text that
    // comes before them.
    auto spool = std::make_unique<TreeSpool>(spool_folder);
    spool->write(records::tree_answer_head(item.real.string()));
    transfer::WalkCount w;
    try {
      watch->check_now();
      w = transfer::walk_folder_in_order(item.real, records::kTreeEntryLimit, filter,
                                         [&](std::string_view piece) { spool->write(piece); });
      // Nor is an answer sent to a client that left during the walk.
      watch->check_now();
    } catch (const std::system_error& e) {
      throw fs_api_error(context, e);
    } catch (const WalkAbandoned&) {
      throw ApiError::unavailable(context + ": the client went away, so the walk was stopped");
    }
    if (!same_folder(item.fd.get(), item.real)) {
      throw ApiError::forbidden(context + ": the folder changed while it was being read");
    }
    refuse_protected_read(*list, exempt, item.real);
    if (w.truncated) {
      throw ApiError::bad_request(fmt::format("{} has more than {} entries; copy a narrower folder",
                                              item.real.string(), records::kTreeEntryLimit));
    }
    std::string tail;
    records::append_tree_answer_tail(tail, w.skipped);
    spool->write(tail);
    return spool->answer(fmt::format("path={} entries={}", item.real.string(), w.count));
  };
  http::Response r = co_await blocking(std::move(walk_checked_tree));
  hold_with_answer(r, std::move(walking));
  co_return r;
}

}  // namespace j8::daemon::files
