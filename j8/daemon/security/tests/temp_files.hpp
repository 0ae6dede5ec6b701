// Temporary folders and small file helpers shared by the security tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/fs/tests/temp_dir.hpp"

namespace j8::daemon::security::testing {

using j8::fs::test::TempDir;

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the file as the stores expect theirs: owner-only.
inline void write(const std::filesystem::path& p, std::string_view s) {
  std::ofstream(p, std::ios::trunc) << s;
  ::chmod(p.c_str(), 0600);
}

}  // namespace j8::daemon::security::testing
