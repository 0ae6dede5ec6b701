// The atomic state-file write: a reader sees the old complete file or the new
// complete file, never a part of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <system_error>

#include "base/fs/fd.hpp"

namespace j8::fs {

// Writes `bytes` (the caller's record, already serialised) to a new
// ".j8tmp-XXXXXX" file beside `path`, created 0600 and never through a link,
// syncs it, renames it over `path` and syncs the folder. The folder is made
// with ensure_private_dir first. On a failure the temporary file is removed,
// `path` is left as it was, and j8::Error is thrown: "state file has no
// parent directory", "creating temp file in <folder>" (with the cause),
// "writing state file" (cause: the error at the temporary file's path),
// "syncing state file" (cause: the system error) or
// "replacing <path>: <system error>". Two writers of one file do not corrupt
// it; the last rename wins.
void write_state_file(const std::filesystem::path& path, std::string_view bytes);
// The same write into a folder that exists and belongs to the person (a
// download's folder, say): the folder's own access is left as it is.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The same write for a file that must not exist yet (a new private key): it
// never replaces what is at `path` and gives false, with nothing written,
// when something is there. The folder must exist; its access is left as it
// is. Throws as write_file_atomically does, or "creating <path>: <system
// error>".
bool write_new_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Whether a symbolic link in place of a state file is followed or refused.
enum class Links { refuse, follow };

// Throws j8::Error unless `path` is a regular file or does not exist: a FIFO,
// a device or a folder would block or mislead its reader ("<path> is not a
// regular file (it is a FIFO)"), and a link is refused unless followed ("<path>
// is a symbolic link; J8 does not follow links for this file").
void check_state_file_kind(const std::filesystem::path& path, Links links = Links::refuse);

// A state file opened for reading by open_state_file: a regular file, whose
// descriptor (blocking, close-on-exec) closes with this object. Reads through
// one object may run concurrently.
class StateFileReader {
 public:
  int fd() const noexcept { return fd_.get(); }
  // The size when it was opened.
  std::uint64_t size() const noexcept { return size_; }
  // Up to `max_bytes` from `offset` on, fewer where the file ends first.
  // Throws j8::Error "cannot read <path>" with the system error.
  std::string read_at(std::uint64_t offset, std::uint64_t max_bytes) const;

 private:
  friend std::optional<StateFileReader> open_state_file(const std::filesystem::path&, Links);
  StateFileReader(int fd, std::uint64_t size, std::filesystem::path path);
  Fd fd_;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// Every reader of a file in the data folder opens it here, so that a FIFO,
// a device or a folder put in its place never blocks or misleads it: the
// file is opened without waiting for a writer (and without following a link
// unless `links` says so), and the opened file itself is checked as
// check_state_file_kind says. Nothing when it does not exist; throws j8::Error
// for what it refuses and "cannot read <path>" with the system error.
std::optional<StateFileReader> open_state_file(const std::filesystem::path& path, Links links = Links::refuse);

// The whole of a state file through open_state_file, or nothing when it does
// not exist. Also throws for a file larger than `max_bytes`.
std::optional<std::string> read_state_file(const std::filesystem::path& path, Links links = Links::refuse,
                                           std::uint64_t max_bytes = 64ull << 20);

// Renames a state file that does not read to "<name>.corrupt" beside it
// (".corrupt.1", ... when earlier copies are there; never over one), so that
// the next save cannot destroy what the person had: the new path, or why it
// stayed.
std::variant<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file);

namespace testing {
// Called with the synced temporary file just before the rename. A non-zero
// result stands for a failed rename. Empty function: no hook. Not thread-safe;
// set it while no state file is being written.
void set_before_rename_hook(std::function<std::error_code(const std::filesystem::path& temp)> hook);
}  // namespace testing

}  // namespace j8::fs
