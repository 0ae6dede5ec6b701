// Which `j8` the app runs (sign-in, joining, set-up): one answer for every
// module.
#pragma once

#include <filesystem>
#include <optional>

namespace j8::app {

// J8_PROGRAM when set (tests), else the `j8` beside the app's own program,
// else the copy the app's set-up placed; none when there is none.
std::optional<std::filesystem::path> j8_program();

// The copy the app's set-up placed for this account; none until the set-up
// fills this in.
std::optional<std::filesystem::path> placed_j8_program();

}  // namespace j8::app
