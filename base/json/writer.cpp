/*
 * Turns numbers, strings and boost::json trees into JSON text appended to a caller's string.
 * Writer::value walks a tree by recursion and passes each leaf to the scalar method for its kind,
 * while commas, line breaks and indentation come from the element, key and close methods in the
 * header. write_compact and write_pretty differ only in the flag they give the Writer, so both
 * share the same number and string forms.
 */
#include "base/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "base/text/quote.hpp"

namespace j8::json {

void append_double(std::string& out, double v) {
  // Zero is settled first because -0.0 == 0 holds; only signbit tells the two apart.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out as ryu (and so serde_json)
  // lays them out: plain decimal while the exponent stays small.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // std::from_chars accepts a minus sign but not a plus, so the plus that to_chars writes is
  // stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int length = static_cast<int>(digits.size());
  // For 80.0 the scientific text is 8e+01: digits "8", exp10 1, k 1, kk 2, so one zero and ".0"
  // are added. For 2.5 the digits are "25", k is -1 and kk is 1, which puts the point after the
  // first digit.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.0001 kk is -3, giving three zeros between the point and the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_double(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

void append_u128(std::string& out, unsigned __int128 v) {
  char buf[40];
  char* p = buf + sizeof buf;
  // The digits are filled in from the end of the buffer; do-while makes zero produce "0" instead
  // of nothing.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

void append_i128(std::string& out, __int128 v) {
  if (v < 0) {
    out += '-';
    // Negating in unsigned arithmetic also works for the minimum, where -v would overflow.
    append_u128(out, static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v));
  } else {
    append_u128(out, static_cast<unsigned __int128>(v));
  }
}

void append_string(std::string& out, std::string_view s) { text::append_json_string(out, s); }

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::u64(std::uint64_t v) { append_u64(out_, v); }

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  // JSON has no text for NaN or infinity, and append_double expects digits and an exponent to take
  // apart.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  append_double(out_, v);
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); return;
    case boost::json::kind::bool_: boolean(v.get_bool()); return;
    case boost::json::kind::int64: i64(v.get_int64()); return;
    case boost::json::kind::uint64: u64(v.get_uint64()); return;
    case boost::json::kind::double_: f64(v.get_double()); return;
    case boost::json::kind::string: string(std::string_view(v.get_string().data(), v.get_string().size())); return;
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) {
        element();
        value(e);
      }
      end_array();
      return;
    case boost::json::kind::object:
      begin_object();
      for (const auto& kv : v.get_object()) {
        // key() calls element() itself, so unlike the array branch this one must not call it, or a
        // second comma would appear.
        key(std::string_view(kv.key().data(), kv.key().size()));
        value(kv.value());
      }
      end_object();
      return;
  }
}

std::string write_compact(const boost::json::value& v) {
  std::string out;
  Writer w(out, false);
  w.value(v);
  return out;
}

std::string write_pretty(const boost::json::value& v) {
  std::string out;
  Writer w(out, true);
  w.value(v);
  return out;
}

}  // namespace j8::json
