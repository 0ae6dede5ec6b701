/*
 * Reads a proxy's "host:port" out of the text of a registry query. The lookup walks the output
 * line by line, splits each into words and returns the data of the first line that matches. The
 * proxy reader uses it twice, for the switch and for the server, then narrows the server text step
 * by step and checks host and port. A step that fails gives no proxy, and no state is kept between
 * calls.
 */
#include "base/http/reg_proxy.hpp"

#include <algorithm>
#include <vector>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::http {

namespace {

// The words are views into `line`, so they last only as long as the text behind it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    std::size_t at = pos;
    char32_t cp = text::decode_utf8_at(line, pos);
    // Guarantees progress: if decoding left `pos` where it was, the loop would never end.
    if (pos == at) ++pos;
    bool space = text::is_white_space(cp);
    if (!space && start == std::string_view::npos) start = at;
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

bool strip_prefix(std::string_view& s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  s.remove_prefix(p.size());
  return true;
}

// One leading '+' is accepted and zero is refused: "+08080" gives 8080, "0" gives nothing.
std::optional<unsigned> proxy_port(std::string_view p) {
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  // Leading zeros do not count against the 16 bits.
  unsigned n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit so that `n` can't overflow on a long run of them: it is at most 65535
    // before the next multiplication.
    if (n > 65535) return std::nullopt;
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return n;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._:[]").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> proxy_reg_value(std::string_view output, std::string_view name) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    auto w = words(line);
    if (w.empty() || w[0] != name) continue;
    std::string data;
    // A line with a name and type but no data gives an empty string, not nullopt.
    for (std::size_t i = 2; i < w.size(); ++i) data += (data.empty() ? "" : " ") + std::string(w[i]);
    return data;
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_reg_output(std::string_view output) {
  auto enable = proxy_reg_value(output, "ProxyEnable");
  // A missing value compares unequal to both texts, so it counts as switched off.
  if (enable != "1" && enable != "0x1") return std::nullopt;
  auto server = proxy_reg_value(output, "ProxyServer");
  if (!server) return std::nullopt;
  std::string_view s = *server;
  if (s.find('=') != std::string_view::npos) {
    std::optional<std::string_view> https;
    while (true) {
      auto semi = s.find(';');
      std::string_view piece = text::trim_white_space(s.substr(0, semi));
      // The first "https=" entry wins, in lower case only: "http=a:1;https=b:2" gives "b:2".
      if (piece.starts_with("https=")) {
        https = piece.substr(6);
        break;
      }
      if (semi == std::string_view::npos) break;
      s.remove_prefix(semi + 1);
    }
    if (!https) return std::nullopt;
    s = *https;
  }
  s = text::trim_white_space(s);
  while (strip_prefix(s, "http://")) {
  }
  while (strip_prefix(s, "https://")) {
  }
  while (s.ends_with('/')) s.remove_suffix(1);
  // The last colon, since a bracketed IPv6 host has its own: "[::1]:8080" splits into "[::1]" and
  // "8080".
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text::trim_white_space(s.substr(0, colon));
  auto port = proxy_port(text::trim_white_space(s.substr(colon + 1)));
  if (!port || host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), host_char)) {
    return std::nullopt;
  }
  return std::string(host) + ":" + std::to_string(*port);
}

}  // namespace j8::http
