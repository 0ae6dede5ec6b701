// Bytes held in an anonymous in-memory file, sealed so that nothing can
// change, grow or shrink it: a sender may hand its pages to the kernel by
// reference (sendfile) and know they stay as they were.
#pragma once

#include <string_view>

#include "base/fs/fd.hpp"

namespace j8::fs {

// The file of `bytes`, read from offset 0; no descriptor where one cannot
// be made.
Fd sealed_memory_file(std::string_view bytes);

}  // namespace j8::fs
