// The atomic state-file write: a reader sees the old complete file or the new
// complete file, never a part of one.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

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

namespace testing {
// Called with the synced temporary file just before the rename. A non-zero
// result stands for a failed rename. Empty function: no hook. Not thread-safe;
// set it while no state file is being written.
void set_before_rename_hook(std::function<std::error_code(const std::filesystem::path& temp)> hook);
}  // namespace testing

}  // namespace j8::fs
