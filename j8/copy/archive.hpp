// The command line's folder archives, on the shared tar module: its own
// folder listed, its files bundled with their digest, and a received bundle
// checked and unpacked. All blocking; run on the blocking pool. Failures of
// the archive are ArchiveError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error/error.hpp"
#include "base/records/files.hpp"
#include "base/records/tree_entry.hpp"
#include "base/transfer/archive.hpp"

namespace j8::copy {

using TreeEntry = records::TreeEntry;
using transfer::UnpackSummary;
using transfer::WalkFilter;
using transfer::WriteCheck;

// The member-name rules every unpacker shares.
using transfer::check_bundle_name;
using transfer::safe_relative_path;
using transfer::validate_path_component;

// A failure of an archive; `kind` keeps the system error kind
// (invalid_argument, permission_denied, ...).
class ArchiveError : public j8::Error {
 public:
  ArchiveError(std::errc kind, std::string message) : j8::Error(std::move(message)), kind_(kind) {}
  std::errc kind() const { return kind_; }

 private:
  std::errc kind_;
};

// transfer::walk_folder, where a folder that cannot be read fails the walk.
transfer::FolderListing walk_folder(const std::filesystem::path& root, std::size_t limit, const WalkFilter& filter);
// The GNU tar bundle of `entries` below `root`.
std::vector<std::uint8_t> write_bundle(const std::filesystem::path& root, const std::vector<TreeEntry>& entries,
                                       const transfer::ReadCheck& check);
// Unpacks into `dest`, made first when missing (links to it followed).
// Every member name is checked before the first byte is written.
UnpackSummary extract_bundle(const std::filesystem::path& dest, std::span<const std::uint8_t> bundle,
                             const WriteCheck& check);

// `filter` as walk_folder's (a failure it throws ends the walk with it).
std::optional<std::vector<TreeEntry>> list_local_tree(const std::filesystem::path& folder,
                                                      const WalkFilter& filter = {});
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

inline constexpr std::size_t kTreeLimit = records::kTreeEntryLimit;

}  // namespace j8::copy
