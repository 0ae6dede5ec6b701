#include "j8/copy/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/paths.hpp"
#include "base/text/utf8.hpp"
#include "base/transfer/archive_members.hpp"
#include "base/transfer/chunk_buffers.hpp"
#include "base/transfer/file_writes.hpp"
#include "j8/copy/errors.hpp"
#include "base/fs/fd.hpp"

namespace j8::copy {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;

[[noreturn]] void invalid(std::string message) { throw ArchiveError(std::errc::invalid_argument, std::move(message)); }

[[noreturn]] void sys_fail(std::string context, int err) {
  std::error_code ec(err, std::generic_category());
  throw ArchiveError(static_cast<std::errc>(err), fmt::format("{}: {}", context, ec.message()));
}

bool valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

std::uint64_t ns_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  unsigned __int128 v = static_cast<unsigned __int128>(t.tv_sec) * 1'000'000'000u + static_cast<unsigned>(t.tv_nsec);
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

using j8::fs::Fd;

// ---- tar writing ----

void put_octal(std::uint8_t* field, std::size_t width, std::uint64_t v) {
  // width - 1 octal digits and a NUL; the base-256 form when that is too small.
  std::uint64_t max = width - 1 >= 22 ? std::numeric_limits<std::uint64_t>::max() : (1ull << (3 * (width - 1))) - 1;
  if (v <= max) {
    std::string digits = fmt::format("{:0{}o}", v, width - 1);
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = 0;
    return;
  }
  std::memset(field, 0, width);
  field[0] = 0x80;
  for (std::size_t i = width; i-- > 1 && v;) {
    field[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

void put_text(std::uint8_t* field, std::size_t width, std::string_view s) {
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

// The first `max` bytes of s, cut back to a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void pad(std::vector<std::uint8_t>& out) {
  std::size_t rem = out.size() % kBlock;
  if (rem) out.resize(out.size() + (kBlock - rem), 0);
}

// Fills the 512-byte header block `h` (zeroed by the caller).
void fill_header(std::uint8_t* h, std::string_view name, std::uint32_t mode, std::uint64_t size, std::uint64_t mtime,
                 char type, std::string_view link) {
  put_text(h, 100, name);
  put_octal(h + 100, 8, mode);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, size);
  put_octal(h + 136, 12, mtime);
  h[156] = static_cast<std::uint8_t>(type);
  put_text(h + 157, 100, link);
  std::memcpy(h + 257, "ustar ", 6);
  h[263] = ' ';
  h[264] = 0;
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += h[i];
  std::string ck = fmt::format("{:07o}", sum);
  std::memcpy(h + 148, ck.data(), 7);
  h[155] = 0;
}

void push_header(std::vector<std::uint8_t>& out, std::string_view name, std::uint32_t mode, std::uint64_t size,
                 std::uint64_t mtime, char type, std::string_view link) {
  std::uint8_t h[kBlock] = {};
  fill_header(h, name, mode, size, mtime, type, link);
  out.insert(out.end(), h, h + kBlock);
}

void push_long(std::vector<std::uint8_t>& out, char type, std::string_view text) {
  push_header(out, "././@LongLink", 0644, text.size() + 1, 0, type, "");
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  pad(out);
}

void push_entry(std::vector<std::uint8_t>& out, const std::string& name, std::uint32_t mode, std::uint64_t mtime,
                char type, std::string_view link, std::span<const std::uint8_t> data) {
  if (name.size() > 100) push_long(out, 'L', name);
  if (link.size() > 100) push_long(out, 'K', link);
  push_header(out, utf8_prefix(name, 100), mode, data.size(), mtime, type, utf8_prefix(link, 100));
  out.insert(out.end(), data.begin(), data.end());
  pad(out);
}

// A regular file member whose data is read from `fd` to its end straight
// into `out`; `size_hint` (the size the file had) sizes the first read. The
// header, written last, holds the length read, so a file that changes
// meanwhile still gives a well-formed member.
void push_file(std::vector<std::uint8_t>& out, const std::string& name, std::uint32_t mode, std::uint64_t mtime,
               int fd, std::uint64_t size_hint, const stdfs::path& path) {
  if (name.size() > 100) push_long(out, 'L', name);
  const std::size_t header_at = out.size();
  out.resize(header_at + kBlock, 0);
  const std::size_t data_at = out.size();
  // One byte more than expected, so that the end shows at the next read.
  out.resize(data_at + static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, 1ull << 30)) + 1);
  std::size_t len = 0;
  for (;;) {
    if (data_at + len == out.size()) out.resize(out.size() + (1 << 16));
    ssize_t n = ::read(fd, out.data() + data_at + len, out.size() - data_at - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      sys_fail(fmt::format("reading {}", path.string()), errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(data_at + len);
  fill_header(out.data() + header_at, utf8_prefix(name, 100), mode, len, mtime, '0', "");
  pad(out);
}

// ---- tar reading ----

struct Member {
  std::string name;
  char type = 0;
  std::string link;
  std::optional<std::uint64_t> mtime;
  std::optional<std::uint32_t> mode;
  std::span<const std::uint8_t> data;
};

std::optional<std::uint64_t> read_number(const std::uint8_t* f, std::size_t width) {
  if (f[0] & 0x80) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < width; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < width && (f[i] == ' ' || f[i] == 0)) ++i;
  if (i == width) return 0;
  std::uint64_t v = 0;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + (f[i] - '0');
  }
  for (; i < width; ++i)
    if (f[i] != ' ' && f[i] != 0) return std::nullopt;
  return v;
}

std::string field_text(const std::uint8_t* f, std::size_t width) {
  std::size_t n = 0;
  while (n < width && f[n]) ++n;
  return std::string(reinterpret_cast<const char*>(f), n);
}

bool checksum_ok(const std::uint8_t* h) {
  auto want = read_number(h + 148, 8);
  if (!want) return false;
  std::uint64_t u = 0;
  std::int64_t s = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    std::uint8_t b = (i >= 148 && i < 156) ? ' ' : h[i];
    u += b;
    s += static_cast<std::int8_t>(b);
  }
  return *want == u || static_cast<std::int64_t>(*want) == s;
}

// "len key=value\n" records of a pax header.
void read_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link,
              std::optional<std::uint64_t>& mtime) {
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos) invalid("malformed pax header");
    std::size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9' || len > data.size()) invalid("malformed pax header");
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    if (len <= sp + 1 || len > data.size()) invalid("malformed pax header");
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    auto eq = rec.find('=');
    if (eq != std::string_view::npos) {
      auto key = rec.substr(0, eq);
      auto val = rec.substr(eq + 1);
      if (key == "path") path = std::string(val);
      else if (key == "linkpath") link = std::string(val);
      else if (key == "mtime") {
        std::uint64_t v = 0;
        bool ok = !val.empty();
        for (char c : val.substr(0, val.find('.'))) {
          if (c < '0' || c > '9') ok = false;
          else v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) mtime = v;
      }
    }
    data.remove_prefix(len);
  }
}

std::vector<Member> parse_tar(std::span<const std::uint8_t> t) {
  std::vector<Member> out;
  std::size_t pos = 0;
  std::optional<std::string> long_name, long_link, pax_path, pax_link;
  std::optional<std::uint64_t> pax_mtime;
  auto take = [&](std::uint64_t size) -> std::span<const std::uint8_t> {
    if (size > t.size() - pos) invalid("the archive is truncated");
    auto d = t.subspan(pos, static_cast<std::size_t>(size));
    std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    pos += static_cast<std::size_t>(std::min<std::uint64_t>(padded, t.size() - pos));
    return d;
  };
  for (;;) {
    if (t.size() - pos < kBlock) {
      if (pos == t.size()) break;
      invalid("the archive is truncated");
    }
    const std::uint8_t* h = t.data() + pos;
    if (std::all_of(h, h + kBlock, [](std::uint8_t b) { return b == 0; })) break;
    if (!checksum_ok(h)) invalid("the archive has a header with a wrong checksum");
    pos += kBlock;
    auto size = read_number(h + 124, 12);
    if (!size) invalid("the archive has a header with a bad size");
    char type = static_cast<char>(h[156]);
    auto data = take(*size);
    std::string_view dtext(reinterpret_cast<const char*>(data.data()), data.size());
    auto cut_nul = [](std::string_view s) { return std::string(s.substr(0, s.find('\0'))); };
    if (type == 'L') {
      long_name = cut_nul(dtext);
      continue;
    }
    if (type == 'K') {
      long_link = cut_nul(dtext);
      continue;
    }
    if (type == 'x') {
      read_pax(dtext, pax_path, pax_link, pax_mtime);
      continue;
    }
    Member m;
    m.type = type;
    std::string name = field_text(h, 100);
    if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
      std::string prefix = field_text(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    m.name = pax_path ? *pax_path : long_name ? *long_name : name;
    m.link = pax_link ? *pax_link : long_link ? *long_link : field_text(h + 157, 100);
    m.mtime = pax_mtime ? pax_mtime : read_number(h + 136, 12);
    if (auto mode = read_number(h + 100, 8)) m.mode = static_cast<std::uint32_t>(*mode & 07777);
    m.data = data;
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();
    pax_mtime.reset();
    out.push_back(std::move(m));
  }
  return out;
}

void make_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) throw ArchiveError(static_cast<std::errc>(ec.value()), fmt::format("creating {}: {}", p.string(), ec.message()));
}

// Runs f, giving the shared member rules' refusals and the walk's system
// errors this module's error type.
template <class F>
auto with_archive_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const transfer::ArchiveRefusal& e) {
    throw ArchiveError(e.kind(), e.what());
  } catch (const std::system_error& e) {
    throw ArchiveError(static_cast<std::errc>(e.code().value()), e.what());
  }
}

// The folder holding root / rel, opened without following links.
struct Inside {
  Fd dir;
  std::string name;
  stdfs::path full;
};
Inside open_inside(int root_fd, const stdfs::path& root, const stdfs::path& rel, bool create) {
  auto t = with_archive_errors([&] { return transfer::open_inside(root_fd, root, rel, create); });
  return Inside{Fd(t.dir_fd), std::move(t.name), std::move(t.full)};
}

Fd open_folder(const stdfs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) sys_fail(fmt::format("opening {}", p.string()), errno);
  return fd;
}

std::uint64_t write_file_entry(int dir, const std::string& name, const stdfs::path& full, const Member& m) {
  std::string temp = transfer::member_temp_name();
  stdfs::path temp_full = full.parent_path() / temp;
  // Private while partial; the received-file rule sets the mode before the move.
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) sys_fail(fmt::format("creating {}", temp_full.string()), errno);
  auto fail_removing = [&](std::string context, int err) {
    ::unlinkat(dir, temp.c_str(), 0);
    sys_fail(std::move(context), err);
  };
  std::size_t done = 0;
  while (done < m.data.size()) {
    ssize_t n = ::write(fd.get(), m.data.data() + done, m.data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_removing(fmt::format("writing {}", temp_full.string()), n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // Times beyond what a file time holds are not applied.
  if (m.mtime && *m.mtime <= 910'692'730'085ull) {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(*m.mtime);
    ts[1].tv_nsec = 0;
    (void)::futimens(fd.get(), ts);
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(transfer::received_file_mode(m.mode))) != 0)
    fail_removing(fmt::format("setting the mode of {}", temp_full.string()), errno);
  if (::close(fd.release()) != 0) fail_removing(fmt::format("writing {}", temp_full.string()), errno);
  // A folder in the way refuses the move (EISDIR), so no look beforehand.
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    if (err == EISDIR) invalid(fmt::format("{} is a directory", full.string()));
    sys_fail(fmt::format("replacing {}", full.string()), err);
  }
  return m.data.size();
}

}  // namespace

FolderWalk walk_folder(const stdfs::path& root, std::size_t limit, const WalkFilter& filter) {
  FolderWalk w;
  std::vector<std::pair<stdfs::path, std::string>> stack{{root, ""}};
  while (!stack.empty() && !w.truncated) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) sys_fail(fmt::format("reading {}", dir.string()), errno);
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno) ++w.skipped;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!valid_utf8(name)) {
        ++w.skipped;
        continue;
      }
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      // Looked up in the open folder: no walk of the whole path per entry.
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++w.skipped;
        continue;
      }
      bool link = S_ISLNK(st.st_mode);
      if (filter && filter(dir / std::string(name), link)) {
        ++w.skipped;
        continue;
      }
      if (w.entries.size() >= limit) {
        w.truncated = true;
        break;
      }
      TreeEntry t;
      t.path = rel;
      t.modified_ns = ns_of(st.st_mtim);
      if (link) {
        std::string target(4096, '\0');
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
          ++w.skipped;
          continue;
        }
        target.resize(static_cast<std::size_t>(n));
        if (!valid_utf8(target)) {
          ++w.skipped;
          continue;
        }
        t.kind = "symlink";
        t.mode = 0777;
        t.target = std::move(target);
      } else if (S_ISDIR(st.st_mode)) {
        t.kind = "dir";
        t.mode = 0755;
        stack.emplace_back(dir / std::string(name), rel);
      } else {
        t.kind = "file";
        t.mode = 0644;
        t.size = static_cast<std::uint64_t>(st.st_size);
      }
      w.entries.push_back(std::move(t));
    }
  }
  std::stable_sort(w.entries.begin(), w.entries.end(),
                   [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return w;
}

namespace {

// The folders that members lie in, opened from the root without following
// links. Members come grouped by folder, so the last one stays open.
class MemberFolders {
 public:
  MemberFolders(int root_fd, const stdfs::path& root) : folders_(root_fd, root) {}
  int folder_of(const stdfs::path& rel, bool create) {
    return with_archive_errors([&] { return folders_.at(rel, create).dir_fd; });
  }

 private:
  transfer::InsideFolders folders_;
};

// With `times_of_files`, a file's time is the one of the file opened, not
// the entry's. `expected_bytes`: the file data the caller expects, to size
// the archive once.
std::vector<std::uint8_t> write_members(const stdfs::path& root, const std::vector<TreeEntry>& entries,
                                        const ReadCheck& check, bool times_of_files, std::uint64_t expected_bytes,
                                        std::vector<std::uint8_t> out = {}) {
  out.clear();
  {
    std::uint64_t guess = expected_bytes + 2 * kBlock;
    for (const auto& e : entries) guess += 2 * kBlock + (e.path.size() > 100 ? e.path.size() + 2 * kBlock : 0);
    transfer::reserve_huge(out, static_cast<std::size_t>(std::min<std::uint64_t>(guess, 1ull << 30)));
  }
  std::optional<Fd> root_fd;
  std::optional<MemberFolders> folders;
  for (const auto& e : entries) {
    auto rel = safe_relative_path(e.path);
    if (!rel) invalid(fmt::format("unsafe path {}", e.path));
    std::uint64_t mtime = e.modified_ns / 1'000'000'000ull;
    if (e.kind == "dir") {
      std::string name = e.path;
      while (!name.empty() && name.back() == '/') name.pop_back();
      push_entry(out, name + "/", (e.mode & 0777) | 0700, mtime, '5', "", {});
    } else if (e.kind == "symlink") {
      if (!e.target || e.target->empty())
        invalid(fmt::format("paths in archives must have at least one component when setting link name for {}", e.path));
      push_entry(out, e.path, e.mode & 0777, mtime, '2', *e.target, {});
    } else if (e.kind == "file") {
      if (!root_fd) {
        root_fd.emplace(open_folder(root.empty() ? stdfs::path(".") : root));
        folders.emplace(root_fd->get(), root);
      }
      const int dir = folders->folder_of(*rel, false);
      const stdfs::path full = root / *rel;
      Fd fd(::openat(dir, rel->filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) sys_fail(fmt::format("opening {}", full.string()), errno);
      if (check) check(j8::fs::final_path_of_handle(fd.get()));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) sys_fail(fmt::format("cannot stat {}", full.string()), errno);
      if (times_of_files) mtime = ns_of(st.st_mtim) / 1'000'000'000ull;
      push_file(out, e.path, e.mode & 0777, mtime, fd.get(), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)),
                full);
    }
  }
  out.resize(out.size() + 2 * kBlock, 0);
  return out;
}

}  // namespace

std::vector<std::uint8_t> write_bundle(const stdfs::path& root, const std::vector<TreeEntry>& entries,
                                       const ReadCheck& check) {
  return write_members(root, entries, check, false, 0);
}

UnpackSummary extract_bundle(const stdfs::path& dest, std::span<const std::uint8_t> bundle, const WriteCheck& check) {
  auto members = parse_tar(bundle);
  // Every name and every refusal is settled before anything is written.
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  auto rels = with_archive_errors([&] { return transfer::checked_member_paths(dest, names, check); });
  make_dirs(dest);
  Fd root = open_folder(dest);
  MemberFolders folders(root.get(), dest);
  UnpackSummary s;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    switch (transfer::member_kind(m.type)) {
      case transfer::MemberKind::file:
        s.bytes += write_file_entry(folders.folder_of(rels[i], true), rels[i].filename().string(), dest / rels[i], m);
        ++s.files;
        break;
      case transfer::MemberKind::dir: {
        Inside in = open_inside(root.get(), dest, rels[i], true);
        struct stat st {};
        if (::fstatat(in.dir.get(), in.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(st.st_mode)) invalid(fmt::format("refusing to replace the symlink {}", in.full.string()));
          if (!S_ISDIR(st.st_mode)) invalid(fmt::format("{} exists and is not a directory", in.full.string()));
        } else if (::mkdirat(in.dir.get(), in.name.c_str(), 0755) != 0 && errno != EEXIST) {
          sys_fail(fmt::format("creating {}", in.full.string()), errno);
        }
        ++s.dirs;
        break;
      }
      case transfer::MemberKind::never_created:
        ++s.skipped;
        break;
    }
  }
  return s;
}

std::vector<std::string> bundle_member_names(std::span<const std::uint8_t> bundle) {
  std::vector<std::string> out;
  for (auto& m : parse_tar(bundle)) out.push_back(std::move(m.name));
  return out;
}

std::optional<std::vector<TreeEntry>> list_local_tree(const stdfs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) throw j8::Error(fmt::format("{} exists and is not a directory", folder.string()));
  auto w = walk_folder(folder, kTreeLimit, {});
  if (w.truncated)
    throw j8::Error(fmt::format("{} has more than {} entries; copy a narrower folder", folder.string(), kTreeLimit));
  return std::move(w.entries);
}

LocalBundle bundle_local_files(const stdfs::path& root, const std::vector<std::string>& names,
                               std::uint64_t expected_bytes, std::vector<std::uint8_t> reuse) {
  std::vector<TreeEntry> entries;
  entries.reserve(names.size());
  for (const auto& name : names) {
    if (!safe_relative_path(name)) throw j8::Error(fmt::format("unsafe path {}", name));
    entries.push_back(TreeEntry{name, "file", 0, 0, 0644, {}});
  }
  LocalBundle b;
  b.bytes = write_members(root, entries, {}, true, expected_bytes, std::move(reuse));
  b.digest = crypto::hex_encode(crypto::blake3_parallel(b.bytes, 1));
  return b;
}

void unpack_received_bundle(const stdfs::path& dest, std::string_view digest, std::span<const std::uint8_t> bundle) {
  std::error_code ec;
  if (!stdfs::exists(dest, ec)) {
    stdfs::create_directories(dest, ec);
    if (ec) {
      try {
        throw j8::Error(ec.message());
      } catch (...) {
        throw_with_context(fmt::format("cannot create {}", dest.string()));
      }
    }
  }
  if (!digest.empty()) {
    std::string got = crypto::hex_encode(crypto::blake3(bundle));
    bool same = got.size() == digest.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(got[i])) == std::tolower(static_cast<unsigned char>(digest[i]));
    if (!same) throw Integrity("a bundle arrived damaged");
  }
  extract_bundle(dest, bundle, {});
}

}  // namespace j8::copy
