// The Claude Code stand-in the probe and check tests run.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace j8::daemon::usage::test {

inline std::filesystem::path fake_claude() {
  if (const char* src = std::getenv("J8_SOURCE_DIR")) {
    return std::filesystem::path(src) / "j8/daemon/usage/tests/data/fake_claude.py";
  }
  return std::filesystem::absolute("tests/data/fake_claude.py");
}

}  // namespace j8::daemon::usage::test
