// "Private" files and folders: not a symbolic link, owned by this account (or
// root), and no other account may write to them: no group or other write
// bits and no POSIX ACL entry granting write to anyone else. Read access for
// others is allowed. Nothing is cached; every call looks afresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace j8::fs {

// Nothing when the path is private, else the reason ("it is a symbolic
// link", "it belongs to another account", "other accounts may write to it",
// "cannot inspect it (<system error>)", ...). Callers print it after the path
// and a colon. Never throws.
std::optional<std::string> check_private_path(const std::filesystem::path& path);

// As check_private_path, except that a path that does not exist passes.
std::optional<std::string> check_private_path_if_exists(const std::filesystem::path& path);

// Creates the folder and its missing parents, then restricts the folder to
// this account (restrict_to_this_account with inherit). Throws
// j8::Error("creating <path>") with the cause when it cannot be created; a
// failed restriction is only logged as a warning.
void ensure_private_dir(const std::filesystem::path& path);

// Sets the mode to 0700 (folders) or 0600 (files) and removes any POSIX
// access ACL; with `inherit`, a folder also loses its default ACL, so that
// nothing created inside inherits grants for other accounts. Does not follow
// a symbolic link. The owner is not changed. Nothing, or the reason.
std::optional<std::string> restrict_to_this_account(const std::filesystem::path& path, bool inherit);

// The same for an open file or folder.
std::optional<std::string> restrict_fd_to_this_account(int fd, const std::filesystem::path& path, bool inherit);

// Decides on the bytes of a "system.posix_acl_access" attribute (a 4-byte
// version 2, then 8-byte entries {u16 tag, u16 perm, u32 id}, little-endian):
// nothing when no entry lets an account other than `self` write, else the
// reason. The owner's own entry and the mask are not grants to others.
std::optional<std::string> check_posix_acl(std::span<const std::uint8_t> xattr, uid_t self);

}  // namespace j8::fs
