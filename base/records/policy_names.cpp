/*
 * Maps scopes and modes to fixed names, using the enumerator's value as the array index.
 */
#include "base/records/policy_names.hpp"

#include <array>
#include <cstddef>

namespace j8::records {

std::string_view diagnostic_name(Scope s) noexcept {
  // Must follow Scope's declaration order: files_write is 3 and picks "FilesWrite".
  constexpr std::array<std::string_view, 8> kNames = {"View",    "Observe", "Files",  "FilesWrite",
                                                      "Run",     "Control", "Agents", "Admin"};
  return kNames[static_cast<std::size_t>(s)];
}

std::string_view diagnostic_name(Mode m) noexcept {
  // Same rule: local_only is 3, the last entry.
  constexpr std::array<std::string_view, 4> kNames = {"Allow", "Ask", "Deny", "LocalOnly"};
  return kNames[static_cast<std::size_t>(m)];
}

}  // namespace j8::records
