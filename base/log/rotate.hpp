// Size-based rotation of a log file with one predecessor.
#pragma once

#include <cstdint>
#include <filesystem>

namespace j8::log {

// Moves <path> to <path>.1, replacing an older <path>.1. A missing <path> is
// left alone. Throws j8::Error("rotating <path>") with the system error as
// its cause. A process that still has <path> open keeps writing to <path>.1.
void rotate_once(const std::filesystem::path& path);

// rotate_once when <path> holds at least max_bytes; true when it rotated.
bool rotate_if_larger(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace j8::log
