// Request targets in absolute form ("http://host:port/path?query"), which
// HTTP/1.1 servers must accept: routed by their path, with the authority
// standing in for the Host field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace j8::http {

struct AbsoluteTarget {
  std::string authority;    // "host:port" as sent
  std::string origin_form;  // "/path?query"; "/" when the path is empty
};

// The parts of an "http://" or "https://" target (scheme in any case);
// nothing for any other form.
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

}  // namespace j8::http
