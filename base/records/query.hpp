// Reads a URL query string into a record through its member table: pairs
// split at "&" and the first "=", form-decoded ("+" is a blank, percent
// escapes are bytes, invalid UTF-8 becomes U+FFFD); keys match member names
// exactly; unknown keys are skipped; a repeated member, a bad value or a
// missing required member fails the whole read.
//
// Member types: std::optional of std::string, bool ("true"/"false"),
// std::uint16_t, std::uint32_t, std::uint64_t (decimal digits, one leading
// "+" allowed) or float (decimal, "inf", "infinity", "nan"); a plain
// std::string member is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/record.hpp"

namespace j8::records {

// what() is "<member>: <message>" for a bad value, the message alone for a
// repeated or missing member.
class QueryError : public j8::Error {
 public:
  QueryError(std::string member, std::string message);
  const std::string& member() const noexcept { return member_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string member_;
  std::string message_;
};

// "Failed to deserialize query string: <what()>": the plain-text 400 body.
std::string query_refusal_text(const QueryError& e);
// bad_request "invalid query string: Failed to deserialize query string: ...".
ApiError query_api_error(const QueryError& e);

// The decoded pairs in order; empty pairs are skipped. Never fails.
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view raw);
std::string form_decode(std::string_view text);

namespace query_detail {
// Value conversions; each throws QueryError with an empty member.
std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max);
bool parse_bool(std::string_view text);
float parse_f32(std::string_view text);

template <class M>
struct Convert;
template <>
struct Convert<std::string> {
  static std::string from(std::string&& v) { return std::move(v); }
};
template <>
struct Convert<bool> {
  static bool from(std::string&& v) { return parse_bool(v); }
};
template <>
struct Convert<float> {
  static float from(std::string&& v) { return parse_f32(v); }
};
template <class U>
  requires(std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>)
struct Convert<U> {
  static U from(std::string&& v) { return static_cast<U>(parse_unsigned(v, std::numeric_limits<U>::max())); }
};
template <class M>
struct Convert<std::optional<M>> {
  static std::optional<M> from(std::string&& v) { return Convert<M>::from(std::move(v)); }
};

[[noreturn]] void fail_duplicate(std::string_view name);
[[noreturn]] void fail_missing(std::string_view name);
}  // namespace query_detail

template <json::RecordType T>
T read_query(std::string_view raw) {
  T out{};
  std::uint64_t seen = 0;
  for (auto& [key, value] : decode_query_pairs(raw)) {
    std::size_t i = 0;
    json::for_each_member<T>([&](const auto& f) {
      const std::size_t index = i++;
      if (key != f.name.view()) return;  // no aliases in query strings
      if (seen & (std::uint64_t{1} << index)) query_detail::fail_duplicate(f.name);
      seen |= std::uint64_t{1} << index;
      using M = typename std::remove_cvref_t<decltype(f)>::value_type;
      try {
        out.*(f.ptr) = query_detail::Convert<M>::from(std::move(value));
      } catch (const QueryError& e) {
        throw QueryError(std::string(f.name), e.message());
      }
    });
  }
  std::size_t i = 0;
  json::for_each_member<T>([&](const auto& f) {
    const std::size_t index = i++;
    if (!(seen & (std::uint64_t{1} << index)) && !f.may_be_absent()) query_detail::fail_missing(f.name);
  });
  return out;
}

}  // namespace j8::records
