// One entry of a files tree listing, as a folder copy reads it back from the
// listing it received (a parsed JSON array of entries).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace j8::records {

// Object form, or an array of the six values in member order that holds at
// least `path` and `kind`. Null is refused for the numbers.
struct TreeEntry {
  std::string path;
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  std::uint32_t mode = 0;
  std::optional<std::string> target;
  bool operator==(const TreeEntry&) const = default;
};

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::TreeEntry> {
  using T = j8::records::TreeEntry;
  static constexpr std::string_view name = "TreeEntry";
  static constexpr auto members =
      std::make_tuple(field("path", &T::path), field("kind", &T::kind), field("size", &T::size, defaulted),
                      field("modified_ns", &T::modified_ns, defaulted), field("mode", &T::mode, defaulted),
                      field("target", &T::target, defaulted, skip_none));
};
