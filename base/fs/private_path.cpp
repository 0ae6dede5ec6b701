/*
 * Decides whether accounts other than this one or root could write to a path, and takes such
 * access away. The check goes from lstat's type, owner and mode bits to the raw ACL attribute, and
 * the first problem found comes back as text. Restricting works on an open descriptor, so that the
 * mode change and the ACL removal reach the same object. ensure_private_dir creates a folder and
 * then restricts it by that route.
 */
#include "base/fs/private_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/error/errno.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"

namespace j8::fs {
namespace {

constexpr const char* acl_access_attr = "system.posix_acl_access";
constexpr const char* acl_default_attr = "system.posix_acl_default";

// Tags and the write bit of the kernel's POSIX ACL attribute.
constexpr std::uint16_t acl_user_obj = 0x01;
constexpr std::uint16_t acl_user = 0x02;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_group = 0x08;
constexpr std::uint16_t acl_mask = 0x10;
constexpr std::uint16_t acl_other = 0x20;
constexpr std::uint16_t acl_write = 0x02;
constexpr std::uint32_t acl_version = 2;

// Built byte by byte, so the result does not depend on the host's byte order or on alignment: 02
// 00 reads as 2.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// Either the object has no such attribute or its file system does not support it; in both cases
// the mode bits alone decide.
bool no_acl_error(int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; }

// Reads the access ACL without following a link; nullopt when there is none.
std::optional<std::string> check_acl_of(const std::filesystem::path& path) {
  std::vector<std::uint8_t> buf(256);
  while (true) {
    const ssize_t n = ::lgetxattr(path.c_str(), acl_access_attr, buf.data(), buf.size());
    if (n >= 0) {
      // Cut to the bytes received, or the parser would take the buffer's unused tail for entries.
      buf.resize(static_cast<std::size_t>(n));
      return check_posix_acl(buf, ::geteuid());
    }
    if (no_acl_error(errno)) return std::nullopt;
    if (errno != ERANGE) return fmt::format("cannot read its access list (error {})", errno);
    // ERANGE means the buffer is too small. A null buffer of size 0 asks for the length, and the
    // 64 spare bytes leave room for a list that grows before the next try: a need of 300 gives
    // 364.
    const ssize_t need = ::lgetxattr(path.c_str(), acl_access_attr, nullptr, 0);
    if (need < 0) return fmt::format("cannot read its access list (error {})", errno);
    buf.resize(static_cast<std::size_t>(need) + 64);
  }
}

}  // namespace

std::optional<std::string> check_posix_acl(std::span<const std::uint8_t> xattr, uid_t self) {
  if (xattr.size() < 4) return "its access list header is cut short";
  const std::uint32_t version = le32(xattr.data());
  if (version != acl_version) return fmt::format("its access list has an unknown revision ({})", version);
  // After the 4-byte header come whole 8-byte entries: 28 bytes hold three, while 30 leave a
  // remainder of 2 and are refused.
  if ((xattr.size() - 4) % 8 != 0) return "its access list size is wrong";
  // Remembered instead of returned at once, so that an unsupported entry further on is still found
  // and gives its own reason.
  bool others_may_write = false;
  for (std::size_t off = 4; off < xattr.size(); off += 8) {
    const std::uint16_t tag = le16(&xattr[off]);
    const std::uint16_t perm = le16(&xattr[off + 2]);
    const std::uint32_t id = le32(&xattr[off + 4]);
    switch (tag) {
      case acl_user_obj:
      case acl_mask:
        break;
      case acl_user:
        // With self 1000, a write entry for id 1000 passes and one for id 1001 counts as a grant
        // to others.
        if ((perm & acl_write) != 0 && id != self) others_may_write = true;
        break;
      // The mask may hide a named entry's write bit today, but a chmod
      // widens it again: an entry that names write is not trusted.
      case acl_group_obj:
      case acl_group:
      case acl_other:
        if ((perm & acl_write) != 0) others_may_write = true;
        break;
      default:
        return fmt::format("its access list has an entry of an unsupported type ({}); not trusting it", tag);
    }
  }
  if (others_may_write) return "other accounts may write to it";
  return std::nullopt;
}

std::optional<std::string> check_private_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fmt::format("cannot inspect it ({})", os_error_text(last_os_error()));
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "it belongs to another account";
  // Where an ACL exists, the group bits show its mask and not the named entries, so clear bits
  // here do not settle the matter and the list is still read.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other accounts may write to it";
  return check_acl_of(path);
}

std::optional<std::string> check_private_path_if_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Only ENOENT passes. Another failure, such as a denied search, falls through to
  // check_private_path, which repeats the lstat and reports it.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  return check_private_path(path);
}

std::optional<std::string> restrict_fd_to_this_account(int fd, const std::filesystem::path& path, bool inherit) {
  // Reads errno when called, so each use must come before anything that could change it.
  const auto failed = [&] { return fmt::format("cannot set the access list on {} (error {})", path.string(), errno); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed();
  const bool dir = S_ISDIR(st.st_mode);
  // On an object with an ACL, the group bits set here become its mask, so named entries lose their
  // effect even before the list is removed.
  if (::fchmod(fd, dir ? 0700 : 0600) != 0) return failed();
  if (::fremovexattr(fd, acl_access_attr) != 0 && !no_acl_error(errno)) return failed();
  if (dir && inherit && ::fremovexattr(fd, acl_default_attr) != 0 && !no_acl_error(errno)) return failed();
  return std::nullopt;
}

// O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
std::optional<std::string> restrict_to_this_account(const std::filesystem::path& path, bool inherit) {
  // O_NOFOLLOW: a link planted in place of the folder must not lend its
  // target our permissions change.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fmt::format("cannot set the access list on {} (error {})", path.string(), errno);
  auto reason = restrict_fd_to_this_account(fd, path, inherit);
  ::close(fd);
  return reason;
}

void ensure_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder that already exists is no error here, so it too goes on to be restricted below.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    with_context(fmt::format("creating {}", path.string()), [&] { throw Error(os_error_text(ec)); });
  }
  // A sticky folder (/tmp, /var/tmp) is shared by design: a state file put
  // there is private by its own mode, and making the folder private would
  // lock every other account out of it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return;
  if (auto reason = restrict_to_this_account(path, true))
    log::warn("j8::daemon::paths", "could not restrict {} to this account: {}", path.string(), *reason);
}

}  // namespace j8::fs
