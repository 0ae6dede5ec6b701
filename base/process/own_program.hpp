// The file this program was started from, read once: after an update renames
// a new build over it, the kernel's link for this process names the old inode
// (a "<path> (deleted)" or the moved-aside name), never the installed program.
#pragma once

#include <filesystem>
#include <string_view>

namespace j8::process {

inline constexpr std::string_view kDeletedMark = " (deleted)";

// The program's path as it was when first asked (main asks once it knows a
// command will run), made canonical where it can be. Throws j8::Error when the
// system did not say, or when the file was already gone at that moment.
std::filesystem::path own_program();

// True for a path in the form the kernel gives a program whose file was
// removed (a file may also be named so: callers look whether it exists).
bool names_removed_file(const std::filesystem::path& p);

}  // namespace j8::process
