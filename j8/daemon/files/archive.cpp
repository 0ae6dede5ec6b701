/*
 * Turns a folder into a sorted list of entries, writes such a list as an uncompressed GNU tar held
 * in one string, and unpacks a received tar into a folder. Below the root, files and folders are
 * opened relative to a folder descriptor, so a link swapped in meanwhile is not followed.
 * Unpacking reads the same bytes twice: the first pass collects the member names, which are
 * checked as a whole, and the second creates folders and files, pairing member i with checked path
 * i. The libarchive handles sit in small owners that free them when an exception passes through.
 */
#include "j8/daemon/files/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/records/files.hpp"
#include "base/text/utf8.hpp"
#include "base/transfer/chunk_buffers.hpp"
#include "base/transfer/file_writes.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/security/checked_path.hpp"

namespace j8::daemon::files {

namespace fs = std::filesystem;
using security::Fd;

namespace {

// The shared member rules refuse with their own type; callers here expect
// FsError, whose text reaches the answer.
template <class F>
auto with_fs_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const transfer::ArchiveRefusal& e) {
    // Kind and text are carried over unchanged, so code that catches std::system_error sees these
    // refusals too.
    throw FsError(e.kind(), e.what());
  }
}

// O_NOFOLLOW fails the open when the last component is a link, and O_DIRECTORY when it is not a
// folder, so a name swapped after a look at it cannot lead elsewhere.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The argument is built before errno is read here, so call this right after the failed system call
// and build `what` without other system calls.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The result is unsigned, so a time before 1970 becomes 0. One second and 5 ns give 1000000005.
std::uint64_t ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// readlinkat neither ends the text with a NUL nor reports a cut. A result that fills all 4096
// bytes may be cut and counts as unreadable, so the longest accepted target has 4095 bytes.
std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (!text::is_valid_utf8(buf)) return std::nullopt;
  return buf;
}

}  // namespace

// Goes down the tree with a stack of opened folders instead of recursion: a folder is listed when
// it is met and read when it is popped. Since sorting comes last, a truncated walk keeps the
// entries that were met first, not those that sort first.
FolderWalk walk_folder(const fs::path& root, std::uint64_t limit, const WalkFilter& filter) {
  FolderWalk w;
  struct Pending {
    Fd fd;
    fs::path full;
    std::string prefix;
  };
  std::vector<Pending> stack;
  {
    // There is no O_NOFOLLOW here, so the root itself may be a link. Links below it are listed but
    // not entered.
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail_errno(root.string());
    stack.push_back({std::move(fd), root, ""});
  }
  while (!stack.empty() && !w.truncated) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    // closedir also closes the descriptor given to fdopendir. The stream gets a duplicate, so p.fd
    // stays open for the calls relative to this folder below.
    int dupfd = ::dup(p.fd.get());
    if (dupfd < 0) fail_errno(p.full.string());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dupfd), ::closedir);
    if (!dir) {
      ::close(dupfd);
      fail_errno(p.full.string());
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only an errno cleared beforehand
      // tells them apart. An error adds one to `skipped` and keeps what was read so far.
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) ++w.skipped;
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!text::is_valid_utf8(name)) {
        ++w.skipped;
        continue;
      }
      std::string rel = p.prefix.empty() ? name : p.prefix + "/" + name;
      fs::path full = p.full / name;
      struct stat st {};
      if (::fstatat(p.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++w.skipped;
        continue;
      }
      bool link = S_ISLNK(st.st_mode);
      // The filter runs before the limit, so an entry it leaves out takes no place. A folder left
      // out is not opened, and nothing below it is seen or counted.
      if (filter && filter(full, link)) {
        ++w.skipped;
        continue;
      }
      // Tested before adding: with a limit of 2, a tree of exactly two entries is complete, and a
      // third one sets `truncated`.
      if (w.entries.size() >= limit) {
        w.truncated = true;
        break;
      }
      records::TreeEntry t;
      t.path = rel;
      t.modified_ns = ns_of(st);
      if (link) {
        auto target = read_link_at(p.fd.get(), name);
        if (!target) {
          ++w.skipped;
          continue;
        }
        t.kind = "symlink";
        t.mode = records::kLinkMode;
        t.target = std::move(target);
      } else if (S_ISDIR(st.st_mode)) {
        // Opened from the parent's descriptor while that is at hand. A folder that cannot be
        // opened, or became a link since the fstatat, is skipped with its contents.
        Fd sub(::openat(p.fd.get(), name.c_str(), kDirFlags));
        if (!sub) {
          ++w.skipped;
          continue;
        }
        stack.push_back({std::move(sub), full, rel});
        t.kind = "dir";
        t.mode = records::kDirMode;
      } else {
        t.kind = "file";
        t.size = static_cast<std::uint64_t>(st.st_size);
        t.mode = records::kFileMode;
      }
      w.entries.push_back(std::move(t));
    }
  }
  // Whole paths are compared, so "a", "a-b", "a/c" is the order, as '-' is below '/'. A folder
  // precedes its contents but need not stand next to them.
  std::stable_sort(w.entries.begin(), w.entries.end(),
                   [](const records::TreeEntry& a, const records::TreeEntry& b) { return a.path < b.path; });
  return w;
}

std::optional<fs::path> safe_relative_path(std::string_view text) { return transfer::safe_relative_path(text); }

std::optional<std::string> check_bundle_name(const fs::path& rel) { return transfer::plain_names_refusal(rel); }

// ---- writing ----

namespace {

// libarchive holds a pointer to this object from archive_write_open on, so it must not be moved
// while the archive is open. Freeing an archive that is still open closes it first, which can call
// append; `out` is still alive then.
struct Writer {
  archive* a = archive_write_new();
  std::string out;
  ~Writer() {
    if (a) archive_write_free(a);
  }
  [[noreturn]] void fail() const {
    throw FsError(std::errc::io_error, archive_error_string(a) ? archive_error_string(a) : "tar writer failed");
  }
  // libarchive's codes fall as the trouble grows: a warning passes, while ARCHIVE_FAILED and
  // ARCHIVE_FATAL lie below it and throw.
  void check(int r) const {
    if (r < ARCHIVE_WARN) fail();
  }
};

// Returning the full length tells libarchive that all bytes were taken.
la_ssize_t append(archive*, void* data, const void* buf, size_t len) {
  static_cast<Writer*>(data)->out.append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// Reads to the end of the file instead of relying on a listed size, as the file may have grown.
// With a budget of 10, ten bytes pass and eleven throw; the message names the limit of the whole
// bundle, not the budget left.
std::string read_whole(int fd, const fs::path& path, std::uint64_t budget) {
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(path.string());
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > budget) {
      throw FsError(std::errc::invalid_argument, fmt::format("bundle is larger than {} bytes", records::kBundleMaxBytes));
    }
  }
  return data;
}

}  // namespace

// The size in a file's header is that of the bytes just read, not t.size, so a file that changed
// since it was listed still gives a well-formed tar. A failure throws and drops the partial
// archive.
std::string write_bundle(const fs::path& root, const std::vector<records::TreeEntry>& entries, const ReadCheck& check) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) fail_errno(root.string());
  Writer w;
  w.check(archive_write_set_format_gnutar(w.a));
  w.check(archive_write_add_filter_none(w.a));
  // Zero turns output blocking off, so the archive is not padded to libarchive's usual 10240-byte
  // records.
  w.check(archive_write_set_bytes_per_block(w.a, 0));
  w.check(archive_write_open(w.a, &w, nullptr, append, nullptr));
  {
    // Sized once from the listed sizes: growing it by doubling would copy
    // and fault in the bundle several times over.
    std::uint64_t guess = 2 * 512;
    // A 1000-byte file with a 10-byte path adds 3 * 512 + 20 + 1024 = 2580. The guess only sizes
    // the buffer; one too low costs another growth, not bytes.
    for (const auto& t : entries) {
      guess += 3 * 512 + 2 * t.path.size() + (t.target ? t.target->size() : 0);
      if (t.kind == "file") guess += (t.size + 511) / 512 * 512;
    }
    // The cap keeps a list with huge sizes from reserving more than 1 MiB above the bundle limit.
    transfer::reserve_huge(w.out, static_cast<std::size_t>(std::min<std::uint64_t>(guess, records::kBundleMaxBytes + (1 << 20))));
  }
  std::uint64_t data_total = 0;
  transfer::InsideFolders folders(root_fd.get(), root);
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  for (const auto& t : entries) {
    auto rel = safe_relative_path(t.path);
    if (!rel) throw FsError(std::errc::invalid_argument, fmt::format("unsafe path {}", t.path));
    // One entry object serves the whole list; without the clear, a link target or size would carry
    // over to the next member.
    archive_entry_clear(e.get());
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    // Cut to whole seconds: 1999999999 ns becomes 1.
    archive_entry_set_mtime(e.get(), static_cast<time_t>(t.modified_ns / 1000000000ull), 0);
    std::string data;
    if (t.kind == "dir") {
      // Ends the name in exactly one slash: "a" and "a//" both become "a/".
      std::string name = t.path;
      while (!name.empty() && name.back() == '/') name.pop_back();
      name += '/';
      archive_entry_copy_pathname(e.get(), name.c_str());
      archive_entry_set_filetype(e.get(), AE_IFDIR);
      // The owner's bits are forced on, so 0555 is stored as 0755 and an unpacker that applies the
      // mode can still fill the folder.
      archive_entry_set_perm(e.get(), (t.mode & 0777) | 0700);
      archive_entry_set_size(e.get(), 0);
    } else if (t.kind == "symlink") {
      if (!t.target || t.target->empty()) {
        throw FsError(std::errc::invalid_argument,
                      fmt::format("paths in archives must have at least one component when setting link name for {}",
                                  t.path));
      }
      archive_entry_copy_pathname(e.get(), t.path.c_str());
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_perm(e.get(), t.mode & 0777);
      archive_entry_copy_symlink(e.get(), t.target->c_str());
      archive_entry_set_size(e.get(), 0);
    } else if (t.kind == "file") {
      InsideTarget in = with_fs_errors([&] { return folders.at(*rel, false); });
      // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then read
      // from the descriptor, so it belongs to the very file that was opened.
      Fd f(::openat(in.dir_fd, in.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!f) fail_errno(in.full.string());
      struct stat st {};
      if (::fstat(f.get(), &st) != 0) fail_errno(in.full.string());
      if (!S_ISREG(st.st_mode)) {
        throw FsError(std::errc::invalid_argument, fmt::format("{} is not a regular file", in.full.string()));
      }
      // The path comes from the descriptor, so `check` judges the file whose bytes would be read,
      // and does so before the first read.
      auto final_path = final_path_of_fd(f.get());
      if (!final_path) throw FsError(std::errc::io_error, fmt::format("cannot check {}", in.full.string()));
      if (check) check(*final_path);
      // Each file may use only what the earlier ones left. The min keeps the unsigned subtraction
      // from wrapping.
      data = read_whole(f.get(), in.full, records::kBundleMaxBytes - std::min(data_total, records::kBundleMaxBytes));
      data_total += data.size();
      archive_entry_copy_pathname(e.get(), t.path.c_str());
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_perm(e.get(), t.mode & 0777);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    } else {
      continue;
    }
    w.check(archive_write_header(w.a, e.get()));
    if (!data.empty()) {
      // The header has already promised data.size() bytes, so a short write is a failure.
      la_ssize_t n = archive_write_data(w.a, data.data(), data.size());
      if (n < 0 || static_cast<std::size_t>(n) != data.size()) w.fail();
    }
  }
  // Closing writes the end of the archive into `out`. It must come before the move; leaving it to
  // the destructor would be too late.
  w.check(archive_write_close(w.a));
  return std::move(w.out);
}

// ---- reading ----

namespace {

struct Reader {
  archive* a = archive_read_new();
  ~Reader() {
    if (a) archive_read_free(a);
  }
  [[noreturn]] void fail() const {
    throw FsError(std::errc::invalid_argument,
                  archive_error_string(a) ? archive_error_string(a) : "the archive cannot be read");
  }
};

// The reader works on the caller's memory without a copy, so `bytes` must outlive it. Only plain
// tar is enabled; compressed input is not expanded.
void open_reader(Reader& r, std::string_view bytes) {
  archive_read_support_format_tar(r.a);
  archive_read_support_filter_none(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) r.fail();
}

// The next member, or none at the end.
std::optional<TarMember> next_member(Reader& r, archive_entry** entry) {
  // The entry belongs to the reader and is reused by the next call, so what is needed later is
  // copied into the member.
  int rc = archive_read_next_header(r.a, entry);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  if (rc < ARCHIVE_WARN) r.fail();
  TarMember m;
  const char* name = archive_entry_pathname(*entry);
  m.name = name ? name : "";
  // An unset or negative size becomes 0, as the cast to unsigned would turn -1 into a huge number.
  m.size = archive_entry_size_is_set(*entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(*entry))) : 0;
  if (archive_entry_mtime_is_set(*entry)) m.mtime = archive_entry_mtime(*entry);
  auto type = archive_entry_filetype(*entry);
  // Tested before the file type, because a hard link can also carry the type of a regular file and
  // would then be unpacked as one.
  if (archive_entry_hardlink(*entry)) {
    m.type = 'x';
  } else if (type == AE_IFREG) {
    m.type = '0';
  } else if (type == AE_IFDIR) {
    m.type = '5';
  } else if (type == AE_IFLNK) {
    m.type = '2';
  } else {
    m.type = 'x';
  }
  return m;
}

}  // namespace

// The data is passed over without being kept. A throw from `each` ends the scan and still frees
// the reader.
void scan_bundle(std::string_view bytes, const std::function<void(const TarMember&)>& each) {
  Reader r;
  open_reader(r, bytes);
  archive_entry* entry = nullptr;
  while (auto m = next_member(r, &entry)) {
    each(*m);
    if (archive_read_data_skip(r.a) < ARCHIVE_WARN) r.fail();
  }
}

namespace {

UnpackSummary extract_checked(int dest_fd, const fs::path& dest, std::string_view bytes, const WriteCheck& check) {
  // Fd closes what it holds, so it gets a duplicate and the caller keeps dest_fd.
  Fd root(::dup(dest_fd));
  if (!root) fail_errno(dest.string());
  // Every name and every refusal is settled before anything is written.
  std::vector<std::string> names;
  // Names of members that are not created later are collected too, because the second pass finds
  // each path by the member's position.
  scan_bundle(bytes, [&](const TarMember& m) { names.push_back(m.name); });
  std::vector<fs::path> rels = transfer::checked_member_paths(dest, names, check);
  Reader r;
  open_reader(r, bytes);
  UnpackSummary sum;
  archive_entry* entry = nullptr;
  transfer::InsideFolders folders(root.get(), dest);
  for (std::size_t i = 0; auto m = next_member(r, &entry); ++i) {
    if (i >= rels.size()) throw FsError(std::errc::invalid_argument, "the archive changed while it was read");
    const fs::path& rel = rels[i];
    fs::path target = dest / rel;
    auto kind = transfer::member_kind(m->type);
    if (kind == transfer::MemberKind::never_created) {
      ++sum.skipped;
      if (archive_read_data_skip(r.a) < ARCHIVE_WARN) r.fail();
      continue;
    }
    if (kind == transfer::MemberKind::dir) {
      InsideTarget in = transfer::open_inside(root.get(), dest, rel, true);
      // This descriptor is owned and closed here, while the one from folders.at below is only
      // borrowed.
      Fd dir(in.dir_fd);
      struct stat st {};
      // The name itself is looked at, so a link is refused even if it leads to a folder. A folder
      // already there keeps its mode and still counts in `dirs`.
      if (::fstatat(dir.get(), in.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          throw FsError(std::errc::invalid_argument, fmt::format("refusing to replace the symlink {}", target.string()));
        }
        if (!S_ISDIR(st.st_mode)) {
          throw FsError(std::errc::invalid_argument, fmt::format("{} exists and is not a directory", target.string()));
        }
      } else if (::mkdirat(dir.get(), in.name.c_str(), 0755) != 0 && errno != EEXIST) {
        fail_errno("creating " + target.string());
      }
      ++sum.dirs;
      continue;
    }
    // A regular file: beside its target under a temporary name, then moved.
    // Members come grouped by folder: the folder of the last one is kept open.
    InsideTarget in = folders.at(rel, true);
    const int dir = in.dir_fd;
    const std::string& name = in.name;
    std::string tmp = transfer::member_temp_name();
    // O_EXCL refuses a name that exists, a link included. Mode 0600 keeps the partial file private
    // until its final mode is set.
    Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail_errno("creating " + (target.parent_path() / tmp).string());
    auto drop_tmp = [&] { ::unlinkat(dir, tmp.c_str(), 0); };
    std::uint64_t written = 0;
    // A failure from here on removes the temporary file. Members moved into place earlier stay.
    try {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t off = 0;
      for (;;) {
        int rc = archive_read_data_block(r.a, &buf, &len, &off);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) r.fail();
        if (off < 0) throw FsError(std::errc::invalid_argument, "the archive holds a sparse file");
        // Blocks are written one after another without seeking, so the offset of each is checked
        // against the bytes written so far.
        transfer::check_member_offset(static_cast<std::uint64_t>(off), written);
        const char* p = static_cast<const char*>(buf);
        std::size_t left = len;
        while (left > 0) {
          // write may take fewer bytes than offered, so the rest is offered again.
          ssize_t n = ::write(out.get(), p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("writing " + target.string());
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        written += len;
      }
      // Without a time in this range the file keeps the one it got from being written. UTIME_OMIT
      // leaves the access time alone.
      if (m->mtime && *m->mtime >= 0 && *m->mtime <= 910692730085) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*m->mtime), 0}};
        ::futimens(out.get(), times);
      }
      // fchmod is not subject to the umask, and running before the move it keeps the target from
      // appearing with mode 0600.
      if (::fchmod(out.get(), transfer::received_file_mode(archive_entry_perm(entry))) != 0) {
        fail_errno("setting the permissions of " + target.string());
      }
      out = Fd();
      // A folder in the way refuses the move (EISDIR), so no look beforehand.
      if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        if (errno == EISDIR) throw FsError(std::errc::invalid_argument, fmt::format("{} is a directory", target.string()));
        fail_errno("moving " + target.string());
      }
    } catch (...) {
      drop_tmp();
      throw;
    }
    ++sum.files;
    sum.bytes += written;
  }
  return sum;
}

}  // namespace

UnpackSummary extract_bundle(const fs::path& dest, std::string_view bytes, const WriteCheck& check) {
  // The folder must exist, and its last component may not be a link.
  Fd root(::open(dest.c_str(), kDirFlags));
  if (!root) fail_errno(dest.string());
  return extract_bundle(root.get(), dest, bytes, check);
}

UnpackSummary extract_bundle(int dest_fd, const fs::path& dest, std::string_view bytes, const WriteCheck& check) {
  return with_fs_errors([&] { return extract_checked(dest_fd, dest, bytes, check); });
}

}  // namespace j8::daemon::files
