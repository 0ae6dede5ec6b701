/*
 * Holds the non-template half of record reading and writing: number range checks, 128-bit
 * conversions, failure wording and the parse of a free value. The templates in record.hpp call
 * these helpers with the limits and expectation text of the target type. Text and tree input share
 * the checks: a Reader pointer sends a failure through that Reader, while null leads to fail_tree,
 * which throws a data ReadError itself. Tree numbers are first turned into a Number, so
 * check_number sees one form for both inputs.
 */
#include "base/json/record.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace j8::json {

boost::json::value parse_value(std::string_view text) {
  Reader r(text);
  boost::json::value v = r.read_value();
  // Without this call the text "1 2" would give 1 and leave the rest unread.
  r.finish();
  return v;
}

namespace detail {

// The sizes cut names into consecutive runs and must not add up to more than its length. Names b,
// a, c with sizes 2, 1 give a, b, c: only the first two are sorted. The result borrows the
// callers' characters.
std::vector<std::string_view> sorted_groups(std::span<const std::string_view> names,
                                            std::span<const std::size_t> group_sizes) {
  std::vector<std::string_view> out(names.begin(), names.end());
  std::size_t at = 0;
  for (std::size_t n : group_sizes) {
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

void fail_tree(std::string message) { throw ReadError(ReadErrorKind::data, std::move(message)); }

Found found_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Found::null();
    case boost::json::kind::bool_: return Found::boolean(v.get_bool());
    case boost::json::kind::int64: {
      std::int64_t i = v.get_int64();
      // Zero and up is reported as unsigned, as the text reader's Number does, so both inputs name
      // the same value alike.
      return i >= 0 ? Found::unsigned_int(static_cast<std::uint64_t>(i)) : Found::signed_int(i);
    }
    case boost::json::kind::uint64: return Found::unsigned_int(v.get_uint64());
    case boost::json::kind::double_: return Found::floating(v.get_double());
    case boost::json::kind::string: return Found::string(std::string_view(v.get_string().data(), v.get_string().size()));
    case boost::json::kind::array: return Found::sequence();
    case boost::json::kind::object: return Found::map();
  }
  return Found::null();
}

void invalid_type_tree(const boost::json::value& v, std::string_view expected) {
  fail_tree(invalid_type_text(found_of(v), expected));
}

std::string_view int_name(bool is_signed, std::size_t bytes) {
  switch (bytes) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

// Returns only when n fits. For u8 (hi 255), 300 and -1 are invalid values, while a double such as
// 1.5 is an invalid type whatever its size.
void check_number(const Number& n, bool is_signed, std::size_t, std::int64_t lo, std::uint64_t hi,
                  std::string_view exp, const Reader* r) {
  std::string message;
  switch (n.kind) {
    case Number::Kind::f64: message = invalid_type_text(n.found(), exp); break;
    case Number::Kind::u64:
      if (n.u <= hi) return;
      message = invalid_value_text(n.found(), exp);
      break;
    case Number::Kind::i64:
      if (is_signed && n.i >= lo) return;
      message = invalid_value_text(n.found(), exp);
      break;
  }
  if (r) r->fail_data(std::move(message));
  fail_tree(std::move(message));
}

Number tree_number(const boost::json::value& v, std::string_view exp) {
  Number n{Number::Kind::u64};
  switch (v.kind()) {
    case boost::json::kind::int64:
      if (v.get_int64() >= 0) {
        n.u = static_cast<std::uint64_t>(v.get_int64());
      } else {
        n.kind = Number::Kind::i64;
        n.i = v.get_int64();
      }
      return n;
    case boost::json::kind::uint64: n.u = v.get_uint64(); return n;
    case boost::json::kind::double_:
      n.kind = Number::Kind::f64;
      n.f = v.get_double();
      return n;
    default: invalid_type_tree(v, exp);
  }
}

unsigned __int128 parse_u128(Reader& r, std::string_view digits) {
  unsigned __int128 v = 0;
  constexpr auto kMax = ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    auto d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With a maximum of
    // 255 and v at 25, digit 5 passes (25 > 25 is false) and digit 6 fails (25 > 24).
    if (v > (kMax - d) / 10) r.fail(SyntaxCode::number_out_of_range);
    v = v * 10 + d;
  }
  return v;
}

__int128 parse_i128(Reader& r, std::string_view digits) {
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  constexpr auto kMaxPositive = (static_cast<unsigned __int128>(1) << 127) - 1;
  // The negative side reaches one further: 2^127 is accepted after a minus and refused without it.
  unsigned __int128 limit = negative ? kMaxPositive + 1 : kMaxPositive;
  unsigned __int128 v = 0;
  for (char c : digits) {
    auto d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) r.fail(SyntaxCode::number_out_of_range);
    v = v * 10 + d;
  }
  // Negates while still unsigned, because the magnitude 2^127 has no positive __int128 to negate.
  if (negative) return static_cast<__int128>(static_cast<unsigned __int128>(0) - v);
  return static_cast<__int128>(v);
}

boost::json::value u128_value(unsigned __int128 v) {
  if (v > std::numeric_limits<std::uint64_t>::max()) throw j8::Error("number out of range");
  auto u = static_cast<std::uint64_t>(v);
  // Up to 2^63 - 1 the tree holds the int64 kind, and uint64 only above that.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  return u;
}

boost::json::value i128_value(__int128 v) {
  if (v >= 0) return u128_value(static_cast<unsigned __int128>(v));
  if (v < std::numeric_limits<std::int64_t>::min()) throw j8::Error("number out of range");
  return static_cast<std::int64_t>(v);
}

std::string length_expectation(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace detail
}  // namespace j8::json
