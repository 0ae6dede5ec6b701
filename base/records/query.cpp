/*
 * Turns a raw query string into decoded text pairs and converts single values to integers,
 * booleans and floats. Splitting works on the still encoded text and decoding follows for each key
 * and value, so an escaped "&" or "=" stays inside its value. The converters throw QueryError
 * without a member name; read_query catches that and throws again with the name added. No state is
 * kept between calls.
 */
#include "base/records/query.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::records {

namespace {
std::string compose(const std::string& member, const std::string& message) {
  return member.empty() ? message : member + ": " + message;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal float literal: digits with an optional point (digits on at least
// one side) and an optional exponent with at least one digit.
bool is_decimal_literal(std::string_view s) {
  // One index walks the text once; each part moves it on, and the text is a literal only if it
  // ends up at the end.
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass and "." fails.
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after its optional sign: "1e" and "1e+" fail.
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Left-over text fails: "1.2.3" stops at the second point.
  return i == s.size();
}
}  // namespace

// The base is initialised before the members, so compose reads both strings before they are moved
// from.
QueryError::QueryError(std::string member, std::string message)
    : j8::Error(compose(member, message)), member_(std::move(member)), message_(std::move(message)) {}

std::string query_refusal_text(const QueryError& e) {
  return std::string("Failed to deserialize query string: ") + e.what();
}

ApiError query_api_error(const QueryError& e) { return ApiError::bad_request("invalid query string: " + query_refusal_text(e)); }

std::string form_decode(std::string_view encoded) {
  std::string plus(encoded);
  std::replace(plus.begin(), plus.end(), '+', ' ');  // before decoding: "%2B" stays a plus sign
  // Escapes decode to bytes, so the UTF-8 repair has to come last: "%C3%A9" is one character only
  // once both bytes are there.
  return text::to_valid_utf8(text::percent_decode(plus));
}

std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Moves past the "&"; without one the rest becomes empty and the loop ends after this pair.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Only the first "=" splits, so "a=b=c" gives "b=c"; a bare "a" gives an empty value, the same
    // as "a=".
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out.emplace_back(form_decode(key), form_decode(value));
  }
  return out;
}

namespace query_detail {

std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) throw QueryError({}, "cannot parse integer from empty string");
  std::string_view digits = text;
  // In a URL this sign has to arrive as "%2B": form_decode turns a bare "+" into a blank, which
  // fails as a digit.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) throw QueryError({}, "invalid digit found in string");
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) throw QueryError({}, "invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With max 65535 and v = 6553, digit 5 passes
    // (65530 / 10 = 6553) and digit 6 throws (65529 / 10 = 6552).
    if (v > (max - d) / 10) throw QueryError({}, "number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

bool parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  // Matching is exact, so "True", "1" and the empty value of a bare key end up here.
  throw QueryError({}, "provided string was not `true` or `false`");
}

float parse_f32(std::string_view text) {
  if (text.empty()) throw QueryError({}, "cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (text::ascii_iequals(body, "inf") || text::ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (text::ascii_iequals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // The sign is already gone, so this also refuses a second one, as in "--1", which from_chars
  // would accept.
  if (!is_decimal_literal(body)) throw QueryError({}, "invalid float literal");
  float v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    double d = 0;
    std::from_chars(body.data(), body.data() + body.size(), d);
    bool huge = d == 0 ? false : std::fabs(d) > 1.0;
    if (std::isinf(d)) huge = true;
    v = huge ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    throw QueryError({}, "invalid float literal");
  }
  return negative ? -v : v;
}

// read_query calls this outside its try block, so the message keeps no member prefix.
void fail_duplicate(std::string_view name) {
  throw QueryError({}, "duplicate field `" + std::string(name) + "`");
}
// Reached only after the pairs have been read, so a bad value is reported ahead of a missing
// member.
void fail_missing(std::string_view name) { throw QueryError({}, "missing field `" + std::string(name) + "`"); }

}  // namespace query_detail
}  // namespace j8::records
