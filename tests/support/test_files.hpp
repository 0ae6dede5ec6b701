// Files for tests: whole-file reads, seeded random contents, and b3sum's
// digest of a file as the outside judge.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/process/process.hpp"

namespace j8::test_files {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// n bytes that depend only on the seed.
inline void write_random(const std::filesystem::path& p, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  std::ofstream(p, std::ios::binary) << s;
}

inline std::string b3sum(const std::filesystem::path& p) {
  return j8::process::run_capture({"b3sum", "--no-names", p.string()}).out.substr(0, 64);
}

}  // namespace j8::test_files
