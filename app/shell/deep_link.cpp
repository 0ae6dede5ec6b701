/*
 * Turns a raw command-line argument into a target inside the app, or refuses it. The link is
 * trimmed and freed of line breaks, then cut in order into scheme, authority and path; user info,
 * port, query and fragment are cut off and do not reach the result. Decoding comes after the
 * cutting, and the decoded id is then checked as UTF-8, so the caller gets plain text and not a
 * URL. The functions share no state.
 */
#include "app/shell/deep_link.hpp"

#include <vector>

namespace j8::app::shell {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; a "%" without two hex digits stays as written, as the
// URL standard's decoder does.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, "A"; in "%4" the size test fails first, so nothing is read
    // past the end.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The code points of valid UTF-8; nothing for invalid text.
std::optional<std::vector<char32_t>> utf8_code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length; 0 stands for a stray continuation byte or one
    // from 0xf8 up.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    // The smallest value each length may carry, which refuses overlong forms: 0xc0 0xaf decodes to
    // 0x2f, below 0x80.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

bool looks_like_deep_link(std::string_view arg) {
  return arg.size() > 8 && (arg.substr(0, 9) == "j8remote:" || arg.substr(0, 9) == "j8stream:");
}

std::optional<std::string> deep_link_target(std::string_view link) {
  // The URL standard strips leading and trailing C0 controls and blanks,
  // and drops tabs and line breaks anywhere.
  while (!link.empty() && static_cast<unsigned char>(link.front()) <= 0x20) link.remove_prefix(1);
  while (!link.empty() && static_cast<unsigned char>(link.back()) <= 0x20) link.remove_suffix(1);
  std::string url;
  for (char c : link) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string scheme;
  // Setting bit 0x20 lowers ASCII letters, "J" 0x4a to "j" 0x6a; the other characters stay.
  for (std::size_t i = 0; i < colon; ++i) scheme += static_cast<char>(url[i] | (is_alpha(url[i]) ? 0x20 : 0));
  if (scheme != "j8remote" && scheme != "j8stream") return std::nullopt;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no host
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the user info, so "a@b@computers" has the host "computers".
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t port_colon = host.find(':');
  if (port_colon != std::string_view::npos) {
    for (char c : host.substr(port_colon + 1)) {
      if (!is_digit(c)) return std::nullopt;
    }
    host = host.substr(0, port_colon);
  }
  if (host != "computers") return std::nullopt;
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  std::vector<std::string_view> segments;
  // Empty segments are skipped: "/a//" gives one segment, and "/" none, which counts as plain
  // "computers".
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) segments.push_back(seg);
    if (slash == std::string_view::npos) break;
    path = path.substr(slash);
  }
  if (segments.empty()) return std::string("computers");
  if (segments.size() > 1) return std::nullopt;
  // Decoded after the split, so "a%2Fb" is one segment and its id holds a slash.
  std::string id = percent_decode(segments[0]);
  auto points = utf8_code_points(id);
  // The limit counts code points, so an id may take up to 256 bytes.
  if (!points || points->empty() || points->size() > 64) return std::nullopt;
  for (char32_t cp : *points) {
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return std::nullopt;
  }
  return "computers/" + id;
}

}  // namespace j8::app::shell
