/*
 * Settles which archive member names may become files, and opens the folder each one goes into.
 * Name checks work on text alone: checked_member_path turns a raw archive name into a relative
 * path and asks the caller's write check about the target, while check_bundle_name judges a path
 * by plain-name and Windows rules. Opening then walks from a root descriptor one component at a
 * time, so a path is resolved folder by folder rather than as one string. InsideFolders keeps the
 * last folder opened, so a run of members in the same folder costs one walk.
 */
#include "base/transfer/archive_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "base/error/errno.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/open_flags.hpp"

namespace j8::transfer {

namespace stdfs = std::filesystem;

namespace {


using OwnedFd = j8::fs::Fd;

}  // namespace

// Splits at both slash kinds and rebuilds the path from the parts, dropping empty and "." ones:
// "a//./b\c" gives a/b/c. A ".." is refused even where it would stay inside, as in "a/../b". Text
// that leaves no part, such as ".", gives nullopt too.
std::optional<stdfs::path> safe_relative_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.front() == '/' || text.front() == '\\') return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;  // a drive prefix
  stdfs::path out;
  std::size_t i = 0;
  // The bound includes the size itself, so the part after a trailing slash is seen as empty and
  // dropped; i = j + 1 then ends the loop.
  while (i <= text.size()) {
    std::size_t j = text.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    i = j + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns the reason for refusal, or nullopt when the path passes. A trailing slash is refused,
// because iterating "a/" yields an empty last component.
std::optional<std::string> plain_names_refusal(const stdfs::path& rel) {
  if (rel.has_root_path()) return std::string("only plain names are accepted inside a bundle");
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s == ".") continue;
    if (s.empty() || s == ".." || s.find('/') != std::string::npos)
      return std::string("only plain names are accepted inside a bundle");
  }
  return std::nullopt;
}

std::optional<std::string> validate_path_component(std::string_view name) {
  if (name.find(':') != std::string_view::npos)
    return "a ':' in a name means an NTFS alternate data stream; such names are not accepted";
  if (name != "." && name != ".." && !name.empty() && (name.back() == ' ' || name.back() == '.'))
    return "names ending in '.' or a space are not accepted (Windows would drop it and write another file)";
  // The device name is what stands before the first dot, less trailing spaces, compared in upper
  // case: "nul .tar.gz" becomes "NUL" and is refused, while "null" passes.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::string up;
  for (char c : stem) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  static const char* fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  bool reserved =
      std::find_if(std::begin(fixed), std::end(fixed), [&](const char* f) { return up == f; }) != std::end(fixed);
  for (std::string_view base : {"COM", "LPT"}) {
    if (up.size() == 4 && up.compare(0, 3, base) == 0 && up[3] >= '1' && up[3] <= '9') reserved = true;
    // COM or LPT followed by a superscript one, two or three.
    for (std::string_view sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"})
      if (up.size() == 3 + sup.size() && up.compare(0, 3, base) == 0 && up.compare(3, sup.size(), sup) == 0)
        reserved = true;
  }
  if (reserved)
    return "Windows device names (CON, NUL, AUX, PRN, COM1-9, LPT1-9) are not accepted as file or folder names";
  return std::nullopt;
}

std::optional<std::string> check_bundle_name(const stdfs::path& rel) {
  if (auto r = plain_names_refusal(rel)) return r;
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s == ".") continue;
    if (auto r = validate_path_component(s)) return r;
  }
  return std::nullopt;
}

// Hard links ('1') and symlinks ('2') fall to the default with devices and unknown types, so a new
// type is not created until it is listed here.
MemberKind member_kind(char tar_type) {
  switch (tar_type) {
    case '0':
    case '\0':
    case '7':  // contiguous file, a plain file to every reader
      return MemberKind::file;
    case '5':
      return MemberKind::dir;
    default:
      return MemberKind::never_created;
  }
}

// The order matters: the name must be valid UTF-8 before it is put into an error text, and the
// write check sees the cleaned path below dest, not the raw name. An empty check allows every
// target.
stdfs::path checked_member_path(const stdfs::path& dest, std::string_view name, const WriteCheck& check) {
  if (!text::is_valid_utf8(name))
    throw ArchiveRefusal(std::errc::illegal_byte_sequence, "the archive contains a name that is not valid UTF-8");
  auto rel = safe_relative_path(name);
  if (!rel) throw ArchiveRefusal(std::errc::invalid_argument, fmt::format("the archive contains an unsafe path: {}", name));
  if (check) {
    stdfs::path target = dest / *rel;
    if (auto reason = check(target))
      throw ArchiveRefusal(std::errc::permission_denied, fmt::format("refusing to write {}: {}", target.string(), *reason));
  }
  return std::move(*rel);
}

// Data must arrive without gaps: a block at offset 4096 when 0 bytes are written means a hole, and
// is refused.
void check_member_offset(std::uint64_t offset, std::uint64_t written) {
  if (offset != written) throw ArchiveRefusal(std::errc::invalid_argument, "the archive holds a sparse file");
}

// Opens the parent folder of rel and returns it with the last name, which itself is neither opened
// nor created. The caller owns the returned dir_fd; root_fd stays open and untouched. Folders made
// before a later failure are left in place.
InsideTarget open_inside(int root_fd, const stdfs::path& root, const stdfs::path& rel, bool create) {
  std::vector<std::string> parts;
  // All parts are checked before the first mkdirat, so an unsafe path creates nothing.
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos)
      throw ArchiveRefusal(std::errc::invalid_argument, "unsafe path");
    parts.push_back(std::move(s));
  }
  if (parts.empty() || rel.has_root_path()) throw ArchiveRefusal(std::errc::invalid_argument, "unsafe path");
  InsideTarget t;
  t.name = parts.back();
  parts.pop_back();
  // The walk closes each folder as it moves to the next, so it starts from a duplicate and not
  // from the caller's descriptor.
  OwnedFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) throw_last_errno(root.string());
  stdfs::path so_far = root;
  for (const auto& part : parts) {
    so_far /= part;
    int next = ::openat(dir.get(), part.c_str(), j8::fs::kFolderOpenFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because someone else may create the folder between the two calls; the
      // openat below decides whether what is there can be used.
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) throw_last_errno("creating " + so_far.string());
      next = ::openat(dir.get(), part.c_str(), j8::fs::kFolderOpenFlags);
    }
    if (next < 0) {
      // fstatat overwrites errno, so the error of the open is kept. The stat only picks a clearer
      // message; the open has already failed whatever it finds.
      int err = errno;
      struct stat st {};
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          throw ArchiveRefusal(std::errc::invalid_argument,
                               fmt::format("refusing to go through the symlink {}", so_far.string()));
        if (!S_ISDIR(st.st_mode))
          throw ArchiveRefusal(std::errc::invalid_argument, fmt::format("{} is not a directory", so_far.string()));
      }
      errno = err;
      throw_last_errno(so_far.string());
    }
    dir.reset(next);
  }
  t.full = so_far / t.name;
  t.dir_fd = dir.release();
  return t;
}

// The pid separates processes and the atomic counter separates calls within one, so threads get
// different names, such as .j8put-4242-0.tmp and then .j8put-4242-1.tmp.
std::string member_temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  // getpid is a system call each time; one bundle's thousands of members
  // all need a name.
  static const pid_t pid = ::getpid();
  return fmt::format(".j8put-{}-{}.tmp", pid, counter.fetch_add(1));
}

// The returned dir_fd is borrowed from last_, unlike that of open_inside: the caller must not
// close it, and it is valid until a call for another parent replaces it. When the parent repeats,
// create has no effect, since the folder is already open.
InsideTarget InsideFolders::at(const stdfs::path& rel, bool create) {
  stdfs::path parent = rel.parent_path();
  if (!last_ || parent != parent_ || rel.has_root_path()) {
    InsideTarget t = open_inside(root_fd_, root_, rel, create);
    // Reached only when open_inside succeeded; if it throws, last_ and parent_ still describe the
    // previous folder together.
    last_.reset(t.dir_fd);
    parent_ = std::move(parent);
    return t;
  }
  // The folder was checked when it was opened; the name is checked as
  // open_inside checks every part.
  std::string name = rel.filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw ArchiveRefusal(std::errc::invalid_argument, "unsafe path");
  InsideTarget t;
  t.dir_fd = last_.get();
  t.full = root_ / rel;
  t.name = std::move(name);
  return t;
}

}  // namespace j8::transfer
