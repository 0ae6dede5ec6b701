// Folder archives: a folder walked into a sorted list of entries, a tar
// bundle (GNU form, in memory) written from such a list, and a bundle
// unpacked into a folder without ever writing outside it. All blocking; run
// on the blocking pool. The daemon's checks come in as hooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error/error.hpp"
#include "base/records/tree_entry.hpp"
#include "base/transfer/archive_members.hpp"

namespace j8::copy {

using TreeEntry = records::TreeEntry;

struct FolderWalk {
  std::vector<TreeEntry> entries;  // sorted by path, byte order
  std::uint64_t skipped = 0;
  bool truncated = false;
};

struct UnpackSummary {
  std::uint64_t files = 0, dirs = 0, symlinks = 0, skipped = 0, bytes = 0;
};

// A failure of this module; `kind` keeps the system error kind that the
// daemon maps to its answer (invalid_argument, permission_denied, ...).
class ArchiveError : public j8::Error {
 public:
  ArchiveError(std::errc kind, std::string message) : j8::Error(std::move(message)), kind_(kind) {}
  std::errc kind() const { return kind_; }

 private:
  std::errc kind_;
};

// Hooks: the walk filter answers true to leave an entry out; the read check
// throws to refuse a file's final path; the write check gives a refusal
// reason for a target.
using WalkFilter = std::function<bool(const std::filesystem::path& full, bool is_link)>;
using ReadCheck = std::function<void(const std::filesystem::path& final_path)>;
using WriteCheck = transfer::WriteCheck;

// The member-name rules every unpacker shares.
using transfer::check_bundle_name;
using transfer::safe_relative_path;
using transfer::validate_path_component;

FolderWalk walk_folder(const std::filesystem::path& root, std::size_t limit, const WalkFilter& filter);
std::vector<std::uint8_t> write_bundle(const std::filesystem::path& root, const std::vector<TreeEntry>& entries,
                                       const ReadCheck& check);
// Every member name is checked before the first byte is written.
UnpackSummary extract_bundle(const std::filesystem::path& dest, std::span<const std::uint8_t> bundle,
                             const WriteCheck& check);

// The member names of a bundle, read without writing anything; throws
// ArchiveError on a damaged archive.
std::vector<std::string> bundle_member_names(std::span<const std::uint8_t> bundle);

// The command line's jobs.
std::optional<std::vector<TreeEntry>> list_local_tree(const std::filesystem::path& folder);
struct LocalBundle {
  std::vector<std::uint8_t> bytes;
  std::string digest;  // lower-case hex BLAKE3
};
// `expected_bytes`: what the files held when listed (sizes the archive once);
// `reuse`: memory to build it in (its contents are dropped).
LocalBundle bundle_local_files(const std::filesystem::path& root, const std::vector<std::string>& names,
                               std::uint64_t expected_bytes = 0, std::vector<std::uint8_t> reuse = {});
// Integrity "a bundle arrived damaged" on a digest mismatch (empty: none).
void unpack_received_bundle(const std::filesystem::path& dest, std::string_view digest,
                            std::span<const std::uint8_t> bundle);

inline constexpr std::size_t kTreeLimit = 500'000;

}  // namespace j8::copy

