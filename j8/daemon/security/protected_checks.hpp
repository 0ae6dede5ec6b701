// The error a refused read of a protected place raises: the files handlers
// and the bundle writer pass it on as an I/O error.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace j8::daemon::security {

// A refused read, as the I/O error file readers pass on: permission denied,
// with the text "protected path: <reason>".
class ProtectedPathError : public std::system_error {
 public:
  explicit ProtectedPathError(std::string_view reason);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace j8::daemon::security
