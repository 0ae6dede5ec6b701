// Reading the daemon's audit log as a test sees it: one JSON object a line.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace j8::e2e {

inline std::vector<boost::json::object> audit_records(const std::filesystem::path& p) {
  std::vector<boost::json::object> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its newline is a record the daemon is still writing.
    if (in.eof()) break;
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

// A string member's text, or "" when it is absent or not a string.
inline std::string str(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace j8::e2e
