// Which `j8` the app runs (sign-in, joining, set-up): one answer for every
// module.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace j8::app {

// What the shell's locator answers (a j8 whose digest it checked); without a
// locator (the modules' tests), J8_PROGRAM when set, else the `j8` beside the
// app's own program or the copy the app's set-up placed; none when there is
// none.
std::optional<std::filesystem::path> j8_program();

// The shell's way of finding a j8 it may run; set once at start.
void set_j8_locator(std::function<std::optional<std::filesystem::path>()> locate);

// The copy the app's set-up placed for this account; none until the set-up
// fills this in.
std::optional<std::filesystem::path> placed_j8_program();

}  // namespace j8::app
