#pragma once

#include <fcntl.h>

namespace j8::fs {

// Opens a folder for the *at() calls, never through a link at its name.
inline constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace j8::fs
