// Files for tests: whole-file reads, seeded random contents, and b3sum's
// digest of a file as the outside judge.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// n bytes that depend only on the seed, from SplitMix64: the tests' files are tens of MiB and the tests build without
// optimisation, where std::mt19937_64 made up a sixteenth of the copy tests'
// CPU.
inline void write_random(const std::filesystem::path& p, std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  char* out = s.data();
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t v = x;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
    v ^= v >> 31;
    std::memcpy(out + i, &v, n - i < 8 ? n - i : 8);
  }
  std::ofstream(p, std::ios::binary) << s;
}

inline std::string b3sum(const std::filesystem::path& p) {
  return j8::process::run_capture({"b3sum", "--no-names", p.string()}).out.substr(0, 64);
}

}  // namespace j8::test_files
