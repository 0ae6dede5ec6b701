// Temporary folders and small file helpers shared by the security tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace j8::daemon::security::testing {

// A fresh folder under `base`, removed with everything in it afterwards.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& base = "/tmp") {
    std::string tmpl = base + "/j8-sec-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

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
