/*
 * Judges a request by its headers and peer address, and cuts its query down to what the record may
 * keep. The checks return the refusal text, or nothing when the request passes.
 * check_request_origin asks browser_refusal first and only then puts each Host field through
 * check_host_value. Names are compared with ASCII letters folded by lower, so the locale plays no
 * part.
 */
#include "j8/daemon/road/origin.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::core {
namespace {

// Texts shown in a reason are cut at 80 bytes.
std::string shown(std::string_view s) {
  if (s.size() <= 80) return std::string(s);
  return std::string(text::cut_at_char_boundary(s, 80)) + "...";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lower_name(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Takes the host out of the value and compares it with our names; nothing means a match.
// "[::1]:7313" gives "::1", and "Desk.:7313" gives "desk" once the closing dot and the capitals
// are gone. The port must be digits but is not compared with the one we listen on.
std::optional<std::string> check_host_value(std::string_view value, const std::vector<std::string>& host_names,
                                            std::optional<Ipv4> tailnet_address) {
  // Runs before the value is quoted in a reason, so control characters and non-ASCII bytes do not
  // reach the refusal text. The byte is unsigned because a signed char above 0x7F would compare as
  // negative.
  for (unsigned char c : value) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return "the Host header is not text";
  }
  std::string_view v = text::trim_white_space(value);
  std::string_view host;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    host = close == std::string_view::npos ? v.substr(1) : v.substr(1, close - 1);
  } else if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
    auto port = v.substr(colon + 1);
    bool digits = !port.empty();
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fmt::format("unexpected Host header {}", shown(v));
    host = v.substr(0, colon);
  } else {
    host = v;
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h = lower_name(host);
  if (tailnet_address && h == tailnet_address->text()) return std::nullopt;
  for (const auto& name : host_names) {
    if (iequals(h, name)) return std::nullopt;
  }
  return fmt::format("the request is addressed to {}, not to this machine (DNS rebinding?)", shown(h));
}

// Keeps empty pieces: "a&&b" gives three and an empty query gives one, so joining the pieces with
// "&" restores the query. The views point into `q` and must not outlive it.
std::vector<std::string_view> split_amp(std::string_view q) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto amp = q.find('&', start);
    out.push_back(q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> browser_refusal(const http::Headers& headers) {
  if (headers.get("origin")) return std::string("requests made by web pages are refused (Origin header present)");
  for (const auto& [name, value] : headers.fields()) {
    std::string n = lower_name(name);
    if (n.size() >= 10 && n.starts_with("sec-fetch-")) {
      return fmt::format("requests made by web browsers are refused ({} header present)", n);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_request_origin(const http::Headers& headers, const std::vector<std::string>& host_names,
                                                std::optional<Ipv4> tailnet_address) {
  if (auto r = browser_refusal(headers)) return r;
  for (const auto& [name, value] : headers.fields()) {
    if (!iequals(name, "host")) continue;
    if (auto r = check_host_value(value, host_names, tailnet_address)) return r;
  }
  return std::nullopt;
}

// With a tailnet address only that address is local, so loopback is not; without one, loopback is
// what counts.
bool is_local_peer(std::optional<Ipv4> tailnet_address, const IpAddress& peer) {
  if (tailnet_address) return !peer.v6 && peer.v4() == tailnet_address;
  return peer.is_loopback();
}

// The path decides how much is kept: parameter names alone, everything but the value of `q`, or
// the whole query. The cut at 300 bytes comes last, after values have been removed.
std::string request_args_text(std::string_view path, std::string_view query) {
  std::string out;
  if (path.starts_with("/v1/code/")) {
    for (auto piece : split_amp(query)) {
      if (piece.empty()) continue;
      if (!out.empty()) out += '&';
      out += piece.substr(0, piece.find('='));
    }
  } else if (path.starts_with("/v1/import/") || path.starts_with("/v1/acp/") || path.starts_with("/v1/usage/")) {
    auto pieces = split_amp(query);
    bool has_q = false;
    for (auto p : pieces) has_q = has_q || p == "q" || p.starts_with("q=");
    if (!has_q) {
      out = query;
    } else {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += '&';
        auto p = pieces[i];
        out += (p == "q" || p.starts_with("q=")) ? std::string_view("q=(search text not logged)") : p;
      }
    }
  } else {
    out = query;
  }
  if (out.size() > 300) out = std::string(text::cut_at_char_boundary(out, 300)) + "...";
  return out;
}

}  // namespace j8::daemon::core
