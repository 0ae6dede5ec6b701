// The per-path checks the files handlers and the bundle writer run against
// the protected places. `exempt` is set for callers the protected-path rules
// do not apply to (the person at this machine); the approval gate decides.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "j8/daemon/security/protected_paths.hpp"

namespace j8::daemon::security {

// Nothing when `path` may be used, else the reason (a noun phrase). With
// `full_read` the whole read check runs; otherwise only the name rules
// (environment files, key bundles, keystores, ...).
std::optional<std::string> protected_check(const ProtectedPaths& list, bool exempt, const std::filesystem::path& path,
                                           bool full_read);

// The destination rules' check of one plain name: nothing, or its message.
using ComponentCheck = std::optional<std::string> (*)(std::string_view name);

// Nothing when `member` may be written as part of a bundle unpacked into
// `target`, else the refusal message (a forbidden ApiError's message).
// Names are checked whatever `exempt` says; `component_check` may be null.
std::optional<std::string> bundle_member_check(const std::filesystem::path& target, const ProtectedPaths& list,
                                               bool exempt, const std::filesystem::path& member,
                                               ComponentCheck component_check);

// A refused read, as the I/O error file readers pass on: permission denied,
// with the text "protected path: <reason>".
class ProtectedPathError : public std::system_error {
 public:
  explicit ProtectedPathError(std::string_view reason);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Nothing when the read may go ahead (or `exempt`), else the error.
std::optional<ProtectedPathError> protected_read_error(const ProtectedPaths& list, bool exempt,
                                                       const std::filesystem::path& path);

}  // namespace j8::daemon::security
