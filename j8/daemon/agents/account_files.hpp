// The file-system steps the account store shares between its reading and
// its changes.
#pragma once

#include <filesystem>
#include <string>

namespace j8::daemon::agents {

// The path resolved through the file system (links followed), or the path
// unchanged when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& p);

// Moves a state file that did not read aside and says where, as the tail of
// a log line: "; the file was moved to <path>" or "; the file could not be
// moved aside (<why>)".
std::string set_aside_note(const std::filesystem::path& file);

// Whether `id` may name a login home folder under accounts/: 1 to 64
// lowercase ASCII letters, digits or "-".
bool is_home_folder_id(std::string_view id);

}  // namespace j8::daemon::agents
