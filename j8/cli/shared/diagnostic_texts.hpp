// Text forms of policy enums.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace j8::cli {

// Diagnostic names by declaration number (view=0 ... admin=7; allow=0 ...
// local-only=3).
inline constexpr std::array<std::string_view, 8> kScopeDiagnosticNames = {
    "View", "Observe", "Files", "FilesWrite", "Run", "Control", "Agents", "Admin"};
inline constexpr std::array<std::string_view, 4> kModeDiagnosticNames = {"Allow", "Ask", "Deny", "LocalOnly"};

template <class Scope>
std::string_view scope_diagnostic_name(Scope s) {
  return kScopeDiagnosticNames.at(static_cast<std::size_t>(s));
}
template <class Mode>
std::string_view mode_diagnostic_name(Mode m) {
  return kModeDiagnosticNames.at(static_cast<std::size_t>(m));
}

}  // namespace j8::cli
