// Folder archives: a folder walked into sorted tree entries, a GNU tar
// bundle written in memory from such entries, and a received bundle
// unpacked without ever writing outside its folder. All blocking; failures
// are std::system_error (FsError with its own text where one is given).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records/tree_entry.hpp"
#include "base/transfer/archive_members.hpp"

namespace j8::daemon::files {

struct FolderWalk {
  std::vector<records::TreeEntry> entries;  // sorted by path, byte order
  std::uint64_t skipped = 0;
  bool truncated = false;
};

// Answers true to leave an entry out (counted as skipped).
using WalkFilter = std::function<bool(const std::filesystem::path& full, bool is_link)>;

// Every entry below `root` (never through links), at most `limit`.
FolderWalk walk_folder(const std::filesystem::path& root, std::uint64_t limit, const WalkFilter& filter);

// The text as a clean relative path ("." dropped), or none: empty, NUL,
// absolute, or "..".
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// Why a name may not stand in a bundle the daemon writes or unpacks.
std::optional<std::string> check_bundle_name(const std::filesystem::path& rel);

// The folders of a member below the root are opened one by one without
// following links (transfer::open_inside, through transfer::InsideFolders).
using transfer::InsideTarget;

// Called with the final path of each file opened for the bundle; throws to refuse.
using ReadCheck = std::function<void(const std::filesystem::path& final_path)>;
// The bundle's bytes: GNU tar, entries in list order, two zero blocks.
std::string write_bundle(const std::filesystem::path& root, const std::vector<records::TreeEntry>& entries,
                         const ReadCheck& check);

struct UnpackSummary {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t symlinks = 0;  // links are never created
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
};

// Nothing, or the reason the target may not be written.
using transfer::WriteCheck;

// Unpacks into `dest` (an existing folder). Every member name (absolute,
// "..", the write check) is settled before the first write; names that pass
// through links are refused; links and devices are never created; each
// file goes to a ".j8put-<pid>-<n>.tmp" beside its target, created relative
// to the verified folder, and is renamed into place when complete.
UnpackSummary extract_bundle(const std::filesystem::path& dest, std::string_view bytes, const WriteCheck& check);
// The same into the folder already open at `dest_fd` (named `dest`).
UnpackSummary extract_bundle(int dest_fd, const std::filesystem::path& dest, std::string_view bytes,
                             const WriteCheck& check);

// One member of an archive as the reader saw it.
struct TarMember {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' link, 'x' other
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
};
// Reads every member's header (data skipped); throws FsError on a damaged
// archive. The fuzzing entry point of the reader.
void scan_bundle(std::string_view bytes, const std::function<void(const TarMember&)>& each);

}  // namespace j8::daemon::files
