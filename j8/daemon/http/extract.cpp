#include "j8/daemon/http/extract.hpp"


#include "j8/daemon/http/text.hpp"

namespace j8::daemon::http {
namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (i + len <= s.size() && valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string plus;
  plus.reserve(s.size());
  for (char c : s) plus.push_back(c == '+' ? ' ' : c);
  return lossy_utf8(percent_decode(plus));
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::string_view v = *value;
  std::string_view essence = trim_ascii(v.substr(0, v.find(';')));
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
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(sub, "json")) return true;
  return sub.size() > 5 && ascii_iequals(sub.substr(sub.size() - 5), "+json");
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

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

std::string query_failure_text(const std::exception& e) {
  // Query failures have no position: the reader's message alone.
  if (const auto* r = dynamic_cast<const json::ReadError*>(&e)) {
    return "Failed to deserialize query string: " + r->message();
  }
  return std::string("Failed to deserialize query string: ") + e.what();
}

namespace detail {

boost::json::value query_bool(const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  throw json::DataError("provided string was not `true` or `false`");
}

boost::json::value query_unsigned(const std::string& v) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty()) throw json::DataError("cannot parse integer from empty string");
  if (ec == std::errc::result_out_of_range) throw json::DataError("number too large to fit in target type");
  if (ec != std::errc() || p != v.data() + v.size()) throw json::DataError("invalid digit found in string");
  return n;
}

boost::json::value query_signed(const std::string& v) {
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty()) throw json::DataError("cannot parse integer from empty string");
  if (ec == std::errc::result_out_of_range) throw json::DataError("number too large to fit in target type");
  if (ec != std::errc() || p != v.data() + v.size()) throw json::DataError("invalid digit found in string");
  return n;
}

boost::json::value query_float(const std::string& v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
    throw json::DataError("invalid float literal");
  }
  return d;
}

}  // namespace detail
}  // namespace j8::daemon::http
