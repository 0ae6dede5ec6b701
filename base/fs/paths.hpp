// Small path helpers: the file behind a descriptor, a caller's working
// folder, and the plain form of a Windows verbatim path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace j8::fs {

// The path of the file or folder open as `fd`, with every link resolved.
// Throws std::filesystem::filesystem_error with the system error.
std::filesystem::path final_path_of_handle(int fd);

// Where `path` really is, links followed: opened without creating anything
// (folders too), asked with final_path_of_handle, closed. Blocking; run off
// the request threads. Throws std::filesystem::filesystem_error with the
// open's or the query's system error.
std::filesystem::path final_path(const std::filesystem::path& path);

// The canonical absolute form of a working folder a caller names (every link
// resolved). Throws j8::ApiError "cannot resolve <path>: <system error>"
// (not_found for a missing folder, forbidden when denied, else as
// io_error_to_api_error maps it). The caller checks the path's form first and
// runs this off the request threads; it blocks on the file system.
std::filesystem::path resolve_working_folder(const std::filesystem::path& folder);

}  // namespace j8::fs
