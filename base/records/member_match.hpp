// Member-name matching of any record: the position of the member a name
// read from JSON names (exact, case-sensitive; aliases count), or none for
// a member the reader skips.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json/record.hpp"

namespace j8::records {

template <json::RecordType T>
std::optional<std::size_t> member_index(std::string_view name) {
  std::optional<std::size_t> found;
  std::size_t i = 0;
  json::for_each_member<T>([&](const auto& f) {
    if (!found && f.matches(name)) found = i;
    ++i;
  });
  return found;
}

}  // namespace j8::records
