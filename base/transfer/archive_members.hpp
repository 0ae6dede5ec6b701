// The rules for the members of a folder archive, shared by every side that
// unpacks one (the daemon's untar and the command line's received bundles):
// which names may be unpacked, which kinds of member are ever created, and
// how a member's folders are opened below the destination without leaving
// it. All blocking; no archive format here, callers bring their own reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs/fd.hpp"

namespace j8::transfer {

// Why a member (or a path inside the destination) is refused. The code is
// the kind the callers map to their answer (invalid_argument,
// permission_denied, illegal_byte_sequence); what() is the message.
class ArchiveRefusal : public std::system_error {
 public:
  ArchiveRefusal(std::errc kind, std::string text)
      : std::system_error(std::make_error_code(kind)), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  std::errc kind() const { return static_cast<std::errc>(code().value()); }

 private:
  std::string text_;
};

// The text as a clean relative path ("/" or "\" between components, "."
// dropped), or none: empty, NUL, rooted, a drive or UNC prefix, "..", or
// nothing left.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// "only plain names are accepted inside a bundle" when a component of `rel`
// is a root, a prefix or ".."; "." is passed over.
std::optional<std::string> plain_names_refusal(const std::filesystem::path& rel);
// The reason one plain name is refused where names must also suit Windows
// (alternate data streams, a trailing dot or blank, reserved device names).
std::optional<std::string> validate_path_component(std::string_view name);
// plain_names_refusal, then validate_path_component for each component.
std::optional<std::string> check_bundle_name(const std::filesystem::path& rel);

// What an unpacker does with a member of a given tar type flag: files and
// folders are written; links, hard links, devices, FIFOs and anything
// unknown are never created (counted as skipped).
enum class MemberKind : std::uint8_t { file, dir, never_created };
MemberKind member_kind(char tar_type);

// Nothing, or the reason `target` (dest / member path) may not be written.
using WriteCheck = std::function<std::optional<std::string>(const std::filesystem::path& target)>;

// The relative path one member name unpacks to. Throws ArchiveRefusal: a
// name that is not UTF-8, "the archive contains an unsafe path: <name>",
// or "refusing to write <target>: <reason>" when the check refuses.
std::filesystem::path checked_member_path(const std::filesystem::path& dest, std::string_view name,
                                          const WriteCheck& check);

// A file member's data must arrive in one piece from offset 0; a block at
// another offset means a sparse member, which is refused.
void check_member_offset(std::uint64_t offset, std::uint64_t written);

// The folders of `rel` below the folder open at `root_fd` (named `root`),
// opened one by one without following links (and created when `create`);
// the last component is not looked at. Throws ArchiveRefusal "unsafe path",
// "refusing to go through the symlink <p>", "<p> is not a directory", or a
// std::system_error from the walk.
struct InsideTarget {
  int dir_fd = -1;  // owned by the caller
  std::string name;
  std::filesystem::path full;
};
InsideTarget open_inside(int root_fd, const std::filesystem::path& root, const std::filesystem::path& rel,
                         bool create);

// A fresh name for a member's data while it is written beside its target,
// ".j8put-<pid>-<n>.tmp", unique within this process.
std::string member_temp_name();

// open_inside for a run of members that come grouped by folder: the folder
// of the last one stays open, so each folder is walked to once. The folder
// descriptors it gives stay its own.
class InsideFolders {
 public:
  InsideFolders(int root_fd, std::filesystem::path root) : root_fd_(root_fd), root_(std::move(root)) {}
  // As open_inside, but dir_fd belongs to this object and lives until the
  // next call or its end.
  InsideTarget at(const std::filesystem::path& rel, bool create);

 private:
  int root_fd_;
  std::filesystem::path root_;
  j8::fs::Fd last_;
  std::filesystem::path parent_;
};

}  // namespace j8::transfer
