#include "base/http/request_target.hpp"

#include "base/text/ascii.hpp"

namespace j8::http {

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && text::ascii_iequals(target.substr(0, scheme.size()), scheme)) {
      rest = target.substr(scheme.size());
      break;
    }
  }
  if (rest.data() == nullptr) return std::nullopt;
  std::size_t end = rest.find_first_of("/?#");
  AbsoluteTarget t;
  t.authority = std::string(rest.substr(0, end));
  if (end == std::string_view::npos) {
    t.origin_form = "/";
  } else {
    std::string_view tail = rest.substr(end);
    tail = tail.substr(0, tail.find('#'));
    t.origin_form = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  }
  return t;
}

}  // namespace j8::http
