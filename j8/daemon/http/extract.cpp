#include "j8/daemon/http/extract.hpp"

#include "base/text/ascii.hpp"

namespace j8::daemon::http {
namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::string_view v = *value;
  std::string_view essence = text::trim_ascii(v.substr(0, v.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), sub = essence.substr(slash + 1);
  if (type.empty() || sub.empty()) return false;
  for (char c : type) {
    if (!is_token_char(c)) return false;
  }
  for (char c : sub) {
    if (!is_token_char(c)) return false;
  }
  if (!text::ascii_iequals(type, "application")) return false;
  if (text::ascii_iequals(sub, "json")) return true;
  return sub.size() > 5 && text::ascii_iequals(sub.substr(sub.size() - 5), "+json");
}

std::uint64_t body_limit_for(const RouteEntry* route) noexcept {
  if (route && route->body_limit) return std::min(*route->body_limit, kAppBodyLimit);
  return kAppBodyLimit;
}

ApiError content_type_refusal() {
  return ApiError::bad_request(
      "invalid JSON body: Expected request with `Content-Type: application/json`");
}

ApiError buffer_refusal(const std::exception& e) {
  return ApiError::bad_request(std::string("invalid JSON body: Failed to buffer the request body: ") +
                               e.what());
}

ApiError json_refusal(const json::ReadError& e) {
  std::string m = "invalid JSON body: ";
  m += e.is_data() ? "Failed to deserialize the JSON body into the target type: "
                   : "Failed to parse the request body as JSON: ";
  m += e.with_path();
  return ApiError::bad_request(std::move(m));
}

}  // namespace j8::daemon::http
