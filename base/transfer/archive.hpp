// Folder archives in the one tar form both ends of a copy speak (GNU tar,
// written and read with libarchive): a folder walked into sorted tree
// entries, a bundle written in memory from such entries, and a bundle
// unpacked into a folder without ever writing outside it. All blocking; run
// on a blocking pool. Refusals throw ArchiveRefusal with their own text;
// system failures throw std::system_error "<context>: <reason>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records/tree_entry.hpp"
#include "base/transfer/archive_members.hpp"

namespace j8::transfer {

struct FolderListing {
  std::vector<records::TreeEntry> entries;  // sorted by path, byte order
  std::uint64_t skipped = 0;
  bool truncated = false;
};

// Answers true to leave the entry `name` of the folder at `folder` out
// (counted as skipped). A folder left out is not listed, so every folder
// between the root and `folder` has passed the filter. Folders are listed
// by several threads, so it may be called from several at once.
using WalkFilter = std::function<bool(const std::filesystem::path& folder, std::string_view name, bool is_link)>;

// What the walk does with a folder below the root it cannot open: leave it
// out (counted as skipped), or fail with "reading <folder>".
enum class UnreadableFolder : std::uint8_t { skip, fail };

// Every entry below `root` (never through links), at most `limit`; names
// that are not UTF-8 are skipped. Each folder is opened from its parent
// without following links; the descriptors held at once grow with the
// depth, not the width, of the tree (times the few threads that list).
FolderListing walk_folder(const std::filesystem::path& root, std::uint64_t limit, const WalkFilter& filter,
                          UnreadableFolder unreadable = UnreadableFolder::skip);

// The same entries as a tree answer lists them (records::append_tree_entry,
// commas between), handed to `write` in pieces of about 256 KiB as the walk
// goes. One folder is listed at a time, depth first, each opened from its
// parent without following links: the walk holds the listings of the
// folders open above the one it lists, not the tree. A folder that cannot
// be opened is left out with its entry. Stops at `limit` entries
// (truncated when there were more). Throws what `write` throws.
struct WalkCount {
  std::uint64_t count = 0;  // entries written
  std::uint64_t skipped = 0;
  bool truncated = false;
};
WalkCount walk_folder_in_order(const std::filesystem::path& root, std::uint64_t limit, const WalkFilter& filter,
                               const std::function<void(std::string_view)>& write,
                               UnreadableFolder unreadable = UnreadableFolder::skip);

// Called with the final path of each file opened for a bundle; throws to refuse.
using ReadCheck = std::function<void(const std::filesystem::path& final_path)>;

struct BundleOptions {
  ReadCheck check;
  // A file's time is the one of the file opened, not its entry's.
  bool times_of_files = false;
  // The file data a bundle may hold: beyond it, "bundle is larger than
  // <max_data_bytes> bytes".
  std::uint64_t max_data_bytes = std::numeric_limits<std::uint64_t>::max();
  // Room reserved for the bundle at once (none: bundle_size_estimate).
  std::uint64_t reserve = 0;
};

// Room for the bundle of `entries`: headers, long names and file data
// padded to blocks, from the sizes the entries give.
std::uint64_t bundle_size_estimate(const std::vector<records::TreeEntry>& entries);

// The bundle of `entries` (paths relative to `root`, opened below it
// without following links), in list order, ended by two zero blocks. Folders
// are written with owner access added, links with their target, files whole
// as read to their end (their header holds the length read); entries of
// another kind are left out. `out` is cleared first; its memory is reused.
void write_bundle(const std::filesystem::path& root, const std::vector<records::TreeEntry>& entries,
                  const BundleOptions& options, std::vector<std::uint8_t>& out);
std::string write_bundle(const std::filesystem::path& root, const std::vector<records::TreeEntry>& entries,
                         const BundleOptions& options = {});

struct UnpackSummary {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t symlinks = 0;  // links are never created
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
};

// Unpacks into the folder open at `dest_fd` (named `dest`; the descriptor
// stays the caller's). Every member name (not UTF-8, absolute, "..", the
// write check) is settled before the first write; names that pass through
// links are refused; links, hard links and devices are never created; each
// file goes to member_temp_name() beside its target, created relative to
// the verified folder, and is renamed into place when complete.
UnpackSummary extract_bundle(int dest_fd, const std::filesystem::path& dest, std::string_view bytes,
                             const WriteCheck& check);
// The same into the existing folder `dest`, itself not a link.
UnpackSummary extract_bundle(const std::filesystem::path& dest, std::string_view bytes, const WriteCheck& check);

// One member of an archive as the reader saw it.
struct TarMember {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' link, 'x' other (hard links among them)
  std::string link;  // a link's target, or the member a hard link names
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
};
// Reads every member's header (data skipped); throws ArchiveRefusal on a
// damaged archive.
void scan_bundle(std::string_view bytes, const std::function<void(const TarMember&)>& each);

}  // namespace j8::transfer
