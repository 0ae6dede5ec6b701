// One written form for every path before it is compared with the protected
// places: the canonical form (even for paths not yet created) and the
// comparison key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace j8::protect {

// The file's modification time; nothing when it cannot be read.
std::optional<std::filesystem::file_time_type> mtime_of(const std::filesystem::path& p);

struct LoosePath {
  std::filesystem::path path;        // canonical, with the missing components appended again
  std::vector<std::string> missing;  // the components that did not exist, last component first
};

// Canonicalises the longest existing ancestor (links resolved) and appends
// the rest. Never fails: when nothing exists the path comes back as given.
LoosePath canonicalize_loose(const std::filesystem::path& path);

// The same for a path about to be written by a move over its last name: the
// folder canonicalised as above and the last name appended as given, so a
// link there is judged as the link it is (the move replaces it, it does not
// write where it points).
LoosePath canonicalize_destination(const std::filesystem::path& path);

// The two forms above for many paths that share folders (a table of
// protected places): each existing ancestor is looked at once, by one lstat,
// and only a link among them is resolved by the system. Not for concurrent
// use; what it learnt holds only while the tree does not change.
class Canonicalizer {
 public:
  LoosePath loose(const std::filesystem::path& path);
  LoosePath destination(const std::filesystem::path& path);

 private:
  std::optional<std::string> resolve(const std::string& path);
  std::unordered_map<std::string, std::optional<std::string>> seen_;
};

// Forward slashes, no verbatim prefix, no trailing slash, case folded
// (full Unicode: "ß" -> "ss").
std::string path_compare_key(std::string_view path);

}  // namespace j8::protect
