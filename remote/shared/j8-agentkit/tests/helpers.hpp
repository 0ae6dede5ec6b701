// A temporary folder for one test, and small file helpers.
#pragma once

#include <filesystem>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

#include "base/fs/tests/temp_dir.hpp"

namespace j8::agentkit::testing {

// Base's fresh folder, with the joins these tests write most.
class TempDir : public ::j8::fs::test::TempDir {
 public:
  std::filesystem::path operator/(std::string_view rel) const { return path() / std::filesystem::path(rel); }
};

inline void write_file(const std::filesystem::path& p, std::string_view text, bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (executable) std::filesystem::permissions(p, std::filesystem::perms(0755));
}

// Alive and not a zombie (a container's first process may never reap it).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace j8::agentkit::testing
