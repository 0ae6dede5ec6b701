// Text forms of policy enums and of two client-side errors.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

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

// A daemon's answer outside 200..299.
class ApiFailure : public std::runtime_error {
 public:
  ApiFailure(std::string device, std::uint16_t status, std::string code, std::string message,
             boost::json::object extra = {});
  std::string device;
  std::uint16_t status;
  std::string code;  // the body's "error", else "http_error"
  std::string message;
  boost::json::object extra;
};
// "<device> refused (<code>): <message> (HTTP <status>)"
std::string api_failure_text(std::string_view device, std::uint16_t status, std::string_view code,
                             std::string_view message);

// A transferred file that failed its integrity check.
class Integrity : public std::runtime_error {
 public:
  explicit Integrity(const std::string& what);
};
// "integrity check failed: <text>"
std::string integrity_text(std::string_view what);

}  // namespace j8::cli
