#pragma once
// Runs the system Python (which has the standard library's unicodedata and
// codecs) as an independent peer and returns what it prints.

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace j8::text::testing {

inline std::string run_python(const std::string& script, const std::string& input_file = {}) {
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  if (!input_file.empty()) command += " < '" + input_file + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start /usr/bin/python3");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("python3 failed: " + out);
  return out;
}

// Lower-case hex of bytes: how inputs and answers cross to the peer.
inline std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// Runs `script` with `inputs` on its standard input, one per line as hex
// (an empty input is an empty line), and returns what it prints.
inline std::string run_python_on_hex_lines(const std::string& script, const std::vector<std::string>& inputs,
                                           const std::string& file_name) {
  const std::string path = ::testing::TempDir() + file_name;
  {
    std::ofstream f(path);
    for (const auto& s : inputs) f << to_hex(s) << '\n';
  }
  return run_python(script, path);
}

}  // namespace j8::text::testing
