/*
 * Finds a name's position in a list by exact, case-sensitive comparison; the first match wins.
 */
#include "base/records/state_files.hpp"

namespace j8::records {

std::optional<std::size_t> match_member_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace j8::records
