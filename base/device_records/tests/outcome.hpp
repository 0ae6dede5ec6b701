// Test helpers: the outcome of a read as one text (the record written back
// compactly, or the failure text), and independent JSON peers.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"

namespace drt {

namespace js = j8::json;

struct Case {
  std::string text;
  std::string expected;
};

// Read from text: the record written back compactly, or the failure text.
template <class T>
std::string text_outcome(std::string_view text) {
  try {
    return js::to_json(js::from_json<T>(text));
  } catch (const js::ReadError& e) {
    return e.what();
  }
}

// Read from the parsed value of `text`.
template <class T>
std::string value_outcome(std::string_view text) {
  try {
    return js::to_json(js::from_value<T>(js::parse_value(text)));
  } catch (const js::ReadError& e) {
    return e.what();
  }
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command line built from fixed parts and temporary paths only;
// gives its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

using j8::fs::test::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Python's json reads `text` and writes it back compactly in member order
// (separators without blanks, non-ASCII kept).
inline std::string python_compact(const std::filesystem::path& file) {
  return run("/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
             "separators=(\",\",\":\"), ensure_ascii=False))' " +
             file.string());
}

// jq reads the file and writes it back compactly.
inline std::string jq_compact(const std::filesystem::path& file) {
  std::string out = run("jq -c . " + file.string());
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Python writes `compact` indented by four spaces, for our readers to read.
inline std::string python_indented(const std::filesystem::path& file) {
  return run("/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
             "indent=4))' " +
             file.string());
}

}  // namespace drt
