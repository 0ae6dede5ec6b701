// The per-user data directory: $XDG_CONFIG_HOME/J8, or ~/.config/J8.
#pragma once

#include <filesystem>

namespace j8::fs {

// The data directory's path; nothing is created or checked. Throws
// j8::Error("could not determine the user data directory") when neither an
// absolute $XDG_CONFIG_HOME nor a home folder is known.
std::filesystem::path data_dir();

// data_dir() after creating it private (ensure_private_dir) and checking it
// (check_private_path). A refused folder throws
// "refusing to use the J8 data directory <path>: <reason>".
std::filesystem::path ensure_data_dir();

}  // namespace j8::fs
