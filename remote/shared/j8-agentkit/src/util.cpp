/*
 * Turns loosely written text and JSON values into versions, times, paths and trimmed strings, and
 * builds the forms in which paths are shown and compared. Readers that can fail say so with an
 * empty optional or a null pointer. record_timestamp_ms tries parse_rfc3339_ms before it reads a
 * text as a plain integer, and path_within_folder compares what normalize_path_key gives for both
 * sides. No changing state is shared; the one static is the locale that lower_unicode creates on
 * first use.
 */
#include "remote/shared/j8-agentkit/src/util.hpp"

#include <locale.h>
#include <wctype.h>

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::agentkit {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The pointer leads into `v`, so it is good only while `v` lives and is not modified.
const boost::json::value* json_member(const boost::json::value& v, std::string_view name) {
  const auto* o = v.if_object();
  return o ? o->if_contains(name) : nullptr;
}

// Parts compare as numbers, not text: 1.10 is above 1.9, and 1.2 equals 1.2.0.
int compare_parts(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool Version::at_least(std::string_view other) const {
  auto v = parse_version(trim(other));
  return v && compare_parts(parts, v->parts) >= 0;
}

std::optional<Version> parse_version(std::string_view t) {
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n) {
    // A number may not begin inside a word or after a dot, so the "1.2" in "x1.2" is passed over.
    bool boundary = i == 0 || !(is_alnum(t[i - 1]) || t[i - 1] == '.');
    std::size_t start = i;
    if (!boundary) {
      ++i;
      continue;
    }
    if ((t[i] == 'v' || t[i] == 'V') && i + 1 < n && is_digit(t[i + 1])) {
      start = i + 1;
    } else if (!is_digit(t[i])) {
      ++i;
      continue;
    }
    Version v;
    std::size_t p = start, end = start;
    while (true) {
      std::size_t q = p;
      while (q < n && is_digit(t[q])) ++q;
      end = q;
      // Eighteen digits at most keep `value` below 10^18, well inside 64 bits, so the sum needs no
      // overflow check.
      if (q - p > 18) break;  // a run too long for a part ends the reading
      std::uint64_t value = 0;
      for (std::size_t k = p; k < q; ++k) value = value * 10 + static_cast<std::uint64_t>(t[k] - '0');
      v.parts.push_back(value);
      // A dot joins two parts only when a digit follows it, so "1.2." at the end of a sentence
      // still reads as 1.2.
      if (q + 1 < n && t[q] == '.' && is_digit(t[q + 1])) {
        p = q + 1;
        continue;
      }
      break;
    }
    if (v.parts.size() < 2) {
      // A lone number is no version, and the search goes on behind it: "build 7, 1.4" gives 1.4.
      // Both branches move `i` forward, which the outer loop needs to end.
      i = v.parts.empty() ? i + 1 : end;
      continue;
    }
    v.text = std::string(t.substr(start, end - start));
    if (end < n && (t[end] == '+' || t[end] == '-')) {
      std::size_t q = end + 1;
      while (q < n && (is_alnum(t[q]) || t[q] == '-' || t[q] == '.')) ++q;
      // Punctuation at the end is cut from the suffix, so "1.2.3-rc." gives the suffix "rc" and
      // the text "1.2.3-rc".
      std::string_view suffix = t.substr(end + 1, q - end - 1);
      while (!suffix.empty() && (suffix.back() == '-' || suffix.back() == '.')) suffix.remove_suffix(1);
      if (!suffix.empty()) {
        v.suffix = std::string(suffix);
        v.text += t[end];
        v.text += suffix;
      }
    }
    return v;
  }
  return std::nullopt;
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and "", and an
// empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `<=` lets the empty piece after a final newline through; after the last piece `start` is size
  // + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // Most texts start and end with a visible ASCII character: nothing to cut.
  auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
  return j8::text::trim_white_space(text);
}

std::string lower_unicode(std::string_view text) {
  // A locale of its own makes the result independent of the process locale. It is created once and
  // kept; if that fails, non-ASCII characters pass through without being lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++pos;
      continue;
    }
    // This call has to move `pos` past the character, as nothing else on this branch does.
    char32_t cp = j8::text::decode_utf8_at(text, pos);
    if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    j8::text::append_utf8(out, cp);
  }
  return out;
}

// Double quotes are stripped before single ones, so "'~/x'" inside double quotes loses both kinds,
// while double quotes inside single ones stay.
std::filesystem::path expand_home(std::string_view text, const std::filesystem::path& home) {
  std::string_view s = trim(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  if (s.size() >= 2) {
    for (std::string_view prefix : {"~/", "$HOME/", "${HOME}/", "~\\", "%USERPROFILE%\\"}) {
      if (s.starts_with(prefix)) return home / std::filesystem::path(s.substr(prefix.size()));
    }
  }
  if (s == "~" || s == "$HOME" || s == "${HOME}" || s == "%USERPROFILE%") return home;
  return std::filesystem::path(s);
}

std::string tilde_path(const std::filesystem::path& path, const std::filesystem::path& home) {
  auto p = path.begin(), h = home.begin();
  for (; h != home.end(); ++h, ++p) {
    // A `home` written as "/home/u/" ends in an empty component, which would match nothing in
    // "/home/u/x"; stopping here lets both spellings of `home` work.
    if (h->empty() && std::next(h) == home.end()) break;  // a trailing separator
    // Whole components are compared, so "/home/user/x" is not under "/home/u" and comes back in
    // full.
    if (p == path.end() || *p != *h) return j8::text::to_valid_utf8(path.string());
  }
  std::string rest;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += p->string();
  }
  rest = j8::text::to_valid_utf8(rest);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return rest.empty() ? "~" : "~/" + rest;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  return std::string(j8::text::first_chars(text, n));
}

std::optional<std::string> first_nonempty_line(std::string_view text, std::size_t n) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    if (!line.empty()) return truncate_chars(line, n);
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Days from 1970-01-01 to a civil date, negative before it. Years are counted from March so that a
// leap day falls at the end, and 400-year eras have 146097 days each. For 1970-01-01: y = 1969,
// era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years; January of year 0 gets
  // here as -1 and must land in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The callers ask for at most four digits, so `v` cannot overflow.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

constexpr std::int64_t kSecondsThreshold = 100'000'000'000;

// Tells seconds from milliseconds by size alone: 1700000000 is below the threshold and becomes
// 1700000000000, while 1700000000000 stays as it is. The limits themselves count as milliseconds,
// and the range test also keeps the multiplication from overflowing.
std::int64_t seconds_rule(std::int64_t v) {
  if (v > -kSecondsThreshold && v < kSecondsThreshold) return v * 1000;
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  std::string_view s = trim(text);
  // Nineteen characters is the length of "2024-01-02T03:04:05"; this check makes the fixed indexes
  // below valid.
  if (s.size() < 19) return std::nullopt;
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits after the third are read over without rounding: ".1239" gives 123.
      if (pos - first < 3) ms = ms * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == first) return std::nullopt;
    // Short fractions are scaled up to milliseconds: ".5" leaves ms = 5, and two rounds make it
    // 500.
    for (std::size_t k = pos - first; k < 3; ++k) ms *= 10;
  }
  // Stays 0 when the text ends without a zone, so such a time is read as UTC.
  std::int64_t offset = 0;
  if (pos < s.size()) {
    char z = s[pos];
    if (z == 'Z' || z == 'z') {
      if (pos + 1 != s.size()) return std::nullopt;
    } else if (z == '+' || z == '-') {
      auto oh = digits(s, pos + 1, 2);
      if (!oh) return std::nullopt;
      std::size_t at = pos + 3;
      if (at < s.size() && s[at] == ':') ++at;
      auto om = digits(s, at, 2);
      if (!om) return std::nullopt;
      offset = (z == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    } else {
      return std::nullopt;
    }
  }
  std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), 1) + (*day - 1);
  // The offset is subtracted to get UTC: 1970-01-02T00:00:00+01:00 is 86400 - 3600 = 82800
  // seconds.
  std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return secs * 1000 + ms;
}

std::optional<std::int64_t> record_timestamp_ms(const boost::json::value& value) {
  if (value.is_int64()) return seconds_rule(value.get_int64());
  if (value.is_uint64()) {
    std::uint64_t u = value.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : seconds_rule(static_cast<std::int64_t>(u));
  }
  if (value.is_double()) {
    double d = value.get_double();
    std::int64_t v;
    // NaN and values outside the 64-bit range are settled before the cast, which would be
    // undefined for them. The bounds are 2^63 and -2^63 as doubles.
    if (std::isnan(d)) {
      v = 0;
    } else if (d >= 9.2233720368547758e18) {
      v = std::numeric_limits<std::int64_t>::max();
    } else if (d <= -9.2233720368547758e18) {
      v = std::numeric_limits<std::int64_t>::min();
    } else {
      v = static_cast<std::int64_t>(std::trunc(d));
    }
    return seconds_rule(v);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_string();
  // Dates go first; a text of digits fails there on its length or its separators and goes on to
  // the integer reading below.
  if (auto ms = parse_rfc3339_ms(s)) return ms;
  s = trim(s);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    int d = c - '0';
    // Negative numbers are built downwards, because the smallest 64-bit value has no positive
    // counterpart. Each limit is tested before the multiplication, so a text that would overflow
    // gives nothing rather than a wrapped number.
    if (negative) {
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return seconds_rule(v);
}

std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  std::filesystem::path root = path.root_path();
  std::vector<std::filesystem::path> kept;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a kept name but not another "..": "a/../../b" becomes "../b". Under a root
      // there is nothing above, so "/../x" becomes "/x".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (root.empty()) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::filesystem::path out = root;
  for (const auto& k : kept) out /= k;
  return out;
}

std::string normalize_path_key(const std::filesystem::path& path, bool lowercase) {
  std::string key = j8::text::to_valid_utf8(path.string());
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return lowercase ? lower_unicode(key) : key;
}

// Compares text only and does not resolve "..", so paths that may hold it need normalize_lexically
// first.
bool path_within_folder(const std::filesystem::path& path, const std::filesystem::path& folder, bool lowercase) {
  std::string p = normalize_path_key(path, lowercase), f = normalize_path_key(folder, lowercase);
  if (p == f) return true;
  // The closing slash keeps "/a/bc" from counting as inside "/a/b"; the root "/" already ends in
  // one and gets no second.
  if (f.empty() || f.back() != '/') f += '/';
  return p.starts_with(f);
}

std::vector<ModelChoice> claude_model_aliases() {
  return {{"default", "claude/aliases", "Default (recommended)", true},
          {"sonnet", "claude/aliases", "Sonnet", false},
          {"opus", "claude/aliases", "Opus", false},
          {"haiku", "claude/aliases", "Haiku", false}};
}

std::optional<std::string> read_record_text(const boost::json::value& record, std::string_view name) {
  if (!record.is_object()) return std::nullopt;
  const auto* v = record.get_object().if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim(v->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_claude_transcript_name(std::string_view name) { return name.ends_with(".jsonl"); }

bool is_codex_rollout_name(std::string_view name) {
  return name.size() >= 8 && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

}  // namespace j8::agentkit
