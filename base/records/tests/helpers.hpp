// Table helpers: a text read as T gives either the record written back
// compactly or "error: " and the failure's message (without the position).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace j8::records::testing {

template <class T>
std::string outcome(std::string_view text) {
  try {
    return json::to_json(json::from_json<T>(text));
  } catch (const json::ReadError& e) {
    return "error: " + e.message();
  }
}

// The same through a parsed value tree.
template <class T>
std::string tree_outcome(std::string_view text) {
  try {
    return json::to_json(json::from_value<T>(boost::json::parse(text)));
  } catch (const json::ReadError& e) {
    return "error: " + e.message();
  }
}

template <class T>
std::string path_of_failure(std::string_view text) {
  try {
    json::from_json<T>(text);
  } catch (const json::ReadError& e) {
    return e.path();
  }
  return "(read)";
}

// Runs a shell command line, feeding `input` to it; its standard output.
inline std::string run_filter(const std::string& command, const std::string& input) {
  std::string in_path = ::testing::TempDir() + "/records_filter_in.json";
  if (FILE* f = std::fopen(in_path.c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  std::string out;
  if (FILE* p = ::popen((command + " < " + in_path).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace j8::records::testing
