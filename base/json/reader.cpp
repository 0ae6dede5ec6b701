#include "base/json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::json {

std::string_view syntax_text(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::eof_list: return "EOF while parsing a list";
    case SyntaxCode::eof_object: return "EOF while parsing an object";
    case SyntaxCode::eof_string: return "EOF while parsing a string";
    case SyntaxCode::eof_value: return "EOF while parsing a value";
    case SyntaxCode::expected_colon: return "expected `:`";
    case SyntaxCode::expected_list_comma_or_end: return "expected `,` or `]`";
    case SyntaxCode::expected_object_comma_or_end: return "expected `,` or `}`";
    case SyntaxCode::expected_ident: return "expected ident";
    case SyntaxCode::expected_value: return "expected value";
    case SyntaxCode::invalid_escape: return "invalid escape";
    case SyntaxCode::invalid_number: return "invalid number";
    case SyntaxCode::number_out_of_range: return "number out of range";
    case SyntaxCode::invalid_unicode: return "invalid unicode code point";
    case SyntaxCode::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::key_must_be_string: return "key must be a string";
    case SyntaxCode::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case SyntaxCode::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case SyntaxCode::trailing_comma: return "trailing comma";
    case SyntaxCode::trailing_characters: return "trailing characters";
    case SyntaxCode::recursion_limit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

Found Number::found() const {
  switch (kind) {
    case Kind::u64: return Found::unsigned_int(u);
    case Kind::i64: return Found::signed_int(i);
    default: return Found::floating(f);
  }
}

void Reader::position(std::size_t offset, std::size_t& line, std::size_t& column) const {
  std::size_t start_of_line = 0;
  for (std::size_t i = offset; i > 0; --i) {
    if (begin_[i - 1] == '\n') {
      start_of_line = i;
      break;
    }
  }
  line = 1 + static_cast<std::size_t>(std::count(begin_, begin_ + start_of_line, '\n'));
  column = offset - start_of_line;
}

void Reader::fail(SyntaxCode code) const {
  std::size_t line, column;
  position(offset(), line, column);
  throw ReadError(ReadErrorKind::syntax, std::string(syntax_text(code)), line, column);
}

void Reader::fail_peek(SyntaxCode code) const {
  std::size_t line, column;
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  position(std::min(size, offset() + 1), line, column);
  throw ReadError(ReadErrorKind::syntax, std::string(syntax_text(code)), line, column);
}

void Reader::fail_data(std::string message) const {
  std::size_t line, column;
  position(offset(), line, column);
  throw ReadError(ReadErrorKind::data, std::move(message), line, column);
}

void Reader::invalid_type(std::string_view expected) {
  int c = p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  Found found;
  switch (c) {
    case 'n':
      eat();
      read_ident("ull");
      found = Found::null();
      break;
    case 't':
      eat();
      read_ident("rue");
      found = Found::boolean(true);
      break;
    case 'f':
      eat();
      read_ident("alse");
      found = Found::boolean(false);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      found = read_number().found();
      break;
    case '"':
      found = Found::string(read_string(scratch_));
      break;
    case '[': found = Found::sequence(); break;
    case '{': found = Found::map(); break;
    default: fail_peek(SyntaxCode::expected_value);
  }
  fail_data(invalid_type_text(found, expected));
}

void Reader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) fail(SyntaxCode::eof_value);
    char c = *p_++;
    if (c != expected) fail(SyntaxCode::expected_ident);
  }
}

namespace {

// Bytes that end the plain run of a string.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = true;
  t['\\'] = true;
  for (int i = 0x80; i < 0x100; ++i) t[i] = true;
  return t;
}();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Long texts (messages of megabytes) 64 bytes a step where the processor
// has AVX2, which the build's baseline does not assume; the rest as below.
[[gnu::target("avx2")]] const char* plain_run_end_avx2(const char* q, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  // No lambda: it would not take the function's target.
  while (end - q >= 64) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    __m256i mv = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                                 _mm256_cmpgt_epi8(space, v));
    __m256i mw = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)),
                                 _mm256_cmpgt_epi8(space, w));
    std::uint64_t m = static_cast<std::uint32_t>(_mm256_movemask_epi8(mv)) |
                      (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(mw))} << 32);
    if (m) return q + std::countr_zero(m);
    q += 64;
  }
  return q;
}
const bool have_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

#if defined(__SSE2__)
namespace {
// A bit for each of the 16 bytes at `at` that ends a plain run.
[[gnu::always_inline]] inline unsigned stops16(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Signed: the bytes from 0x80 up are negative, below 0x20 as the
  // control characters are.
  const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                 _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
// The same for 32 bytes.
[[gnu::always_inline]] inline unsigned stops32(const char* at) { return stops16(at) | (stops16(at + 16) << 16); }
}  // namespace
#endif

// Message texts are most of what is read: they are scanned 32 bytes at a
// time where the processor allows (64 with AVX2), the rest 8 at a time.
const char* plain_run_end(const char* q, const char* end) {
#if defined(__SSE2__)
  // Most strings are short (names, ids, times): their end is found here,
  // without the call into the wide scan.
  if (end - q >= 32) {
    if (unsigned m = stops32(q)) return q + std::countr_zero(m);
    q += 32;
  }
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (have_avx2 && end - q >= 64) {
    q = plain_run_end_avx2(q, end);
    if (end - q >= 64) return q;
  }
#endif
#if defined(__SSE2__)
  while (end - q >= 32) {
    if (unsigned m = stops32(q)) return q + std::countr_zero(m);
    q += 32;
  }
  if (end - q >= 16) {
    if (unsigned m = stops16(q)) return q + std::countr_zero(m);
    q += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto zero = [&](std::uint64_t y) { return (y - ones) & ~y; };
    while (end - q >= 8) {
      std::uint64_t x;
      std::memcpy(&x, q, 8);
      // A byte's high bit ends up set where it is '"' or '\\', below 0x20,
      // or from 0x80 up; a borrow only marks bytes above a true stop, so
      // the lowest mark is exact.
      std::uint64_t m = (zero(x ^ (ones * '"')) | zero(x ^ (ones * '\\')) | ((x - ones * 0x20) & ~x) | x) & highs;
      if (m) return q + (std::countr_zero(m) >> 3);
      q += 8;
    }
  }
  while (q != end && !kStringStop[static_cast<unsigned char>(*q)]) ++q;
  return q;
}

namespace {

StringChar string_fault(SyntaxCode code, std::ptrdiff_t end) { return {0, 0, code, end}; }

// Four hex digits at q[at], each checked as it is read.
bool hex4_at(const char* q, std::ptrdiff_t at, std::uint32_t& n, StringChar& fault) {
  n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = text::hex_digit_value(q[at + i]);
    if (h < 0) {
      fault = string_fault(SyntaxCode::invalid_escape, at + i + 1);
      return false;
    }
    n = (n << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

StringChar escape_at(const char* q, std::ptrdiff_t left) {
  if (left < 2) return {-1};
  switch (q[1]) {
    case '"': case '\\': case '/': return {2, static_cast<char32_t>(q[1])};
    case 'b': return {2, U'\b'};
    case 'f': return {2, U'\f'};
    case 'n': return {2, U'\n'};
    case 'r': return {2, U'\r'};
    case 't': return {2, U'\t'};
    case 'u': break;
    default: return string_fault(SyntaxCode::invalid_escape, 2);
  }
  StringChar fault;
  std::uint32_t n = 0;
  if (left < 6) return {-1};
  if (!hex4_at(q, 2, n, fault)) return fault;
  if (n >= 0xDC00 && n <= 0xDFFF) return string_fault(SyntaxCode::lone_leading_surrogate, 6);
  if (n < 0xD800 || n > 0xDBFF) return {6, n};
  if (left < 7) return {-1};
  if (q[6] != '\\') return string_fault(SyntaxCode::unexpected_end_of_hex_escape, 7);
  if (left < 8) return {-1};
  if (q[7] != 'u') return string_fault(SyntaxCode::unexpected_end_of_hex_escape, 8);
  std::uint32_t n2 = 0;
  if (left < 12) return {-1};
  if (!hex4_at(q, 8, n2, fault)) return fault;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return string_fault(SyntaxCode::lone_leading_surrogate, 12);
  return {12, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000};
}

StringChar utf8_at(const char* q, std::ptrdiff_t left) {
  auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(q[i]); };
  unsigned char c = b(0);
  int len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return string_fault(SyntaxCode::invalid_unicode, 1);
  }
  if (left < len) return {-1};
  for (int i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return string_fault(SyntaxCode::invalid_unicode, i + 1);
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return string_fault(SyntaxCode::invalid_unicode, len);
  return {len, cp};
}

}  // namespace

StringChar string_char_at(const char* q, const char* end) {
  return *q == '\\' ? escape_at(q, end - q) : utf8_at(q, end - q);
}

void Reader::check_string_char(const StringChar& c, const char* q) {
  if (c.length < 0) {
    p_ = end_;
    fail(SyntaxCode::eof_string);
  }
  if (c.length == 0) {
    p_ = q + c.fault_end;
    fail(c.fault);
  }
}

// One UTF-8 sequence starting at a byte >= 0x80; q is advanced past it.
void Reader::validate_utf8(const char*& q) {
  const StringChar c = utf8_at(q, end_ - q);
  check_string_char(c, q);
  q += c.length;
}

// plain_run_end with its first step inline: the reader's keys and most of
// its values end within it, and the call took a tenth of a transcript's
// reading.
[[gnu::always_inline]] inline const char* run_end(const char* q, const char* end) {
#if defined(__SSE2__)
  if (end - q >= 32) {
    if (unsigned m = stops32(q)) return q + std::countr_zero(m);
    return plain_run_end(q + 32, end);
  }
#endif
  return plain_run_end(q, end);
}

std::string_view Reader::read_string(std::string& scratch) {
  ++p_;  // opening quote
  const char* start = p_;
  const char* q = p_;
  bool copied = false;
  for (;;) {
    q = run_end(q, end_);
    if (q == end_) {
      p_ = end_;
      fail(SyntaxCode::eof_string);
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      if (!copied) return {start, static_cast<std::size_t>(q - start)};
      scratch.append(start, q);
      return scratch;
    }
    if (c >= 0x80) {
      validate_utf8(q);
      continue;
    }
    if (c == '\\') {
      if (!copied) {
        scratch.clear();
        copied = true;
      }
      scratch.append(start, q);
      p_ = q + 1;
      read_escape(scratch);
      q = start = p_;
      continue;
    }
    p_ = q + 1;
    fail(SyntaxCode::control_character);
  }
}

void Reader::read_escape(std::string& out) {
  const char* q = p_ - 1;  // the backslash
  const StringChar c = escape_at(q, end_ - q);
  check_string_char(c, q);
  p_ = q + c.length;
  text::append_utf8(out, c.cp);
}

// The fraction and exponent after the integer digits, then the double of
// the whole literal [start, p_).
double Reader::read_float_tail(const char* start, bool positive) {
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) {
      if (p_ != end_) fail_peek(SyntaxCode::invalid_number);
      fail_peek(SyntaxCode::eof_value);
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail(SyntaxCode::eof_value);
    char c = *p_++;
    if (c < '0' || c > '9') fail(SyntaxCode::invalid_number);
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(start, p_, v);
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small becomes zero (or the nearest subnormal).
    std::string copy(start, p_);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) fail(SyntaxCode::number_out_of_range);
  } else if (ec != std::errc()) {
    fail(SyntaxCode::invalid_number);
  }
  (void)positive;
  return v;
}

Number Reader::read_number() {
  const char* start = p_;
  bool positive = true;
  if (*p_ == '-') {
    ++p_;
    positive = false;
  }
  if (p_ == end_) fail(SyntaxCode::invalid_number);
  char c = *p_++;
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    if (p_ != end_ && *p_ >= '0' && *p_ <= '9') fail_peek(SyntaxCode::invalid_number);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Checked by the multiplication and addition themselves: a division
      // per digit was most of the time of reading a 19-digit time.
      if (!overflow && (__builtin_mul_overflow(sig, 10u, &sig) || __builtin_add_overflow(sig, d, &sig)))
        overflow = true;
      ++p_;
    }
  } else {
    fail(SyntaxCode::invalid_number);
  }
  bool is_float = overflow || (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'));
  Number n{Number::Kind::u64};
  if (is_float) {
    n.kind = Number::Kind::f64;
    n.f = read_float_tail(start, positive);
  } else if (positive) {
    n.u = sig;
  } else {
    // "-0" and values below the signed 64-bit range are kept as doubles.
    auto neg = static_cast<std::int64_t>(0 - sig);
    if (neg >= 0) {
      n.kind = Number::Kind::f64;
      n.f = -static_cast<double>(sig);
    } else {
      n.kind = Number::Kind::i64;
      n.i = neg;
    }
  }
  return n;
}

std::string_view Reader::read_integer128(bool is_signed) {
  const char* start = p_;
  if (is_signed && p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_) fail(SyntaxCode::invalid_number);
  char c = *p_++;
  if (c == '0') {
    if (p_ != end_ && *p_ >= '0' && *p_ <= '9') fail_peek(SyntaxCode::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    fail(SyntaxCode::invalid_number);
  }
  return {start, static_cast<std::size_t>(p_ - start)};
}

bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c < 0) fail_peek(SyntaxCode::eof_list);
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_peek(SyntaxCode::expected_list_comma_or_end);
  eat();
  c = peek_ws();
  if (c == ']') fail_peek(SyntaxCode::trailing_comma);
  if (c < 0) fail_peek(SyntaxCode::eof_value);
  return true;
}

bool Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c < 0) fail_peek(SyntaxCode::eof_object);
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') fail_peek(SyntaxCode::key_must_be_string);
    return true;
  }
  if (c != ',') fail_peek(SyntaxCode::expected_object_comma_or_end);
  eat();
  c = peek_ws();
  if (c == '"') return true;
  if (c == '}') fail_peek(SyntaxCode::trailing_comma);
  if (c < 0) fail_peek(SyntaxCode::eof_value);
  fail_peek(SyntaxCode::key_must_be_string);
}

void Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) fail_peek(SyntaxCode::eof_object);
  fail_peek(SyntaxCode::expected_colon);
}

void Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') fail_peek(SyntaxCode::trailing_comma);
    fail_peek(SyntaxCode::trailing_characters);
  }
  if (c < 0) fail_peek(SyntaxCode::eof_list);
  fail_peek(SyntaxCode::trailing_characters);
}

void Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') fail_peek(SyntaxCode::trailing_comma);
  if (c < 0) fail_peek(SyntaxCode::eof_object);
  fail_peek(SyntaxCode::trailing_characters);
}

// Iterative, and outside the nesting count: a skipped member may nest as
// deep as the body is long without using the stack. Each open container is
// one byte on `open` (object or array), so the cost is a byte per level.
void Reader::skip_value() {
  std::string open;
  for (;;) {
    // One value starts here.
    int c = peek_ws();
    switch (c) {
      case -1: fail_peek(SyntaxCode::eof_value);
      case 'n': eat(); read_ident("ull"); break;
      case 't': eat(); read_ident("rue"); break;
      case 'f': eat(); read_ident("alse"); break;
      case '"': read_string(scratch_); break;
      case '[':
      case '{': {
        eat();
        bool first = true;
        bool more = c == '[' ? next_element(first) : next_key(first);
        if (more) {
          open.push_back(static_cast<char>(c));
          if (c == '{') {
            read_string(scratch_);
            colon();
          }
          continue;
        }
        if (c == '[') {
          end_seq();
        } else {
          end_map();
        }
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          read_number();
          break;
        }
        fail_peek(SyntaxCode::expected_value);
    }
    // The value ended: close every container that ends with it, then go on
    // with the next element or member of the innermost one left.
    for (;;) {
      if (open.empty()) return;
      bool first = false;
      if (open.back() == '[') {
        if (next_element(first)) break;
        end_seq();
      } else {
        if (next_key(first)) {
          read_string(scratch_);
          colon();
          break;
        }
        end_map();
      }
      open.pop_back();
    }
  }
}

boost::json::value Reader::read_value() { return read_value_in({}); }
boost::json::value Reader::read_value(boost::json::storage_ptr sp) { return read_value_in(std::move(sp)); }

boost::json::value Reader::read_value_in(boost::json::storage_ptr sp) {
  int c = peek_ws();
  switch (c) {
    case -1: fail_peek(SyntaxCode::eof_value);
    case 'n': eat(); read_ident("ull"); return boost::json::value(nullptr, sp);
    case 't': eat(); read_ident("rue"); return boost::json::value(true, sp);
    case 'f': eat(); read_ident("alse"); return boost::json::value(false, sp);
    case '"': return boost::json::value(boost::json::string(read_string(scratch_), sp));
    case '[': {
      enter();
      eat();
      boost::json::array a(sp);
      bool first = true;
      while (next_element(first)) a.push_back(read_value_in(sp));
      end_seq();
      leave();
      return boost::json::value(std::move(a));
    }
    case '{': {
      enter();
      eat();
      boost::json::object o(sp);
      bool first = true;
      std::string key;
      while (next_key(first)) {
        std::string_view k = read_string(key);
        std::string owned(k);
        colon();
        // A repeated key replaces the earlier value where it stands.
        o.insert_or_assign(owned, read_value_in(sp));
      }
      end_map();
      leave();
      return boost::json::value(std::move(o));
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = read_number();
        switch (n.kind) {
          case Number::Kind::u64:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              return boost::json::value(static_cast<std::int64_t>(n.u), sp);
            }
            return boost::json::value(n.u, sp);
          case Number::Kind::i64: return boost::json::value(n.i, sp);
          case Number::Kind::f64: return boost::json::value(n.f, sp);
        }
      }
      fail_peek(SyntaxCode::expected_value);
  }
}

void Reader::finish() {
  if (peek_ws() >= 0) fail_peek(SyntaxCode::trailing_characters);
}

}  // namespace j8::json
