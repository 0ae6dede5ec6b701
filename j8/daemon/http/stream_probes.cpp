#include "j8/daemon/http/stream_probes.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/text/ascii.hpp"

namespace j8::daemon::http {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Unsigned decimal with an optional leading '+', the whole text.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> local_port(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parse_unsigned<std::uint16_t>(address.substr(colon + 1));
}

bool is_streaming_port(std::uint16_t p) {
  return std::find(std::begin(kStreamingPorts), std::end(kStreamingPorts), p) != std::end(kStreamingPorts);
}

std::optional<std::string> string_id(const boost::json::value& request) {
  if (const auto* o = request.if_object()) {
    if (const auto* id = o->if_contains("id"); id && id->is_string()) return std::string(id->get_string());
  }
  return std::nullopt;
}

std::string cut_id(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  // Only on a character boundary.
  if ((static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return std::string(id);
  return std::string(id.substr(0, 8));
}

}  // namespace

SessionState streaming_session_state(std::string_view lines) {
  bool any = false, active = false;
  for_each_line(lines, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 5) return;
    if (auto p = local_port(f[4]); p && is_streaming_port(*p)) any = true;
    if (f[0].starts_with("udp") && f[4].ends_with(":47998")) active = true;
  });
  if (!any) return SessionState::undetermined;
  return active ? SessionState::active : SessionState::inactive;
}

bool streaming_ports_bound_to(std::string_view lines, std::string_view address) {
  bool seen = false, only = true;
  for_each_line(lines, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 5) return;
    auto p = local_port(f[4]);
    if (!p || !is_streaming_port(*p)) return;
    seen = true;
    auto host = f[4].substr(0, f[4].rfind(':'));
    if (host != address && host != "127.0.0.1") only = false;
  });
  return seen && only;
}

std::optional<std::string> host_version_from_banner(std::string_view banner) {
  auto line = text::trim_ascii(banner.substr(0, banner.find('\n')));
  constexpr std::string_view kName = "V8 Edavid Ariz";
  if (!line.starts_with(kName)) return std::nullopt;
  auto rest = text::trim_ascii(line.substr(kName.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

bool min_version_ok(std::string_view version) {
  auto v = text::trim_ascii(version);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto major = parse_unsigned<std::uint32_t>(v.substr(0, dot));
  auto rest = v.substr(dot + 1);
  auto minor = parse_unsigned<std::uint32_t>(rest.substr(0, rest.find('.')));
  if (!major || !minor) return false;
  return *major > 2026 || (*major == 2026 && *minor >= 914);
}

bool upnp_off(const std::map<std::string, std::string>& config) {
  auto it = config.find("upnp");
  if (it == config.end()) return true;
  for (std::string_view off : {"0", "off", "false", "disabled"}) {
    if (it->second == off) return true;
  }
  return false;
}

std::optional<std::string> pending_pairing_id(const boost::json::value& input,
                                              std::optional<std::string_view> client_id) {
  static const boost::json::array kEmpty;
  const boost::json::array* list = &kEmpty;
  if (const auto* o = input.if_object()) {
    if (const auto* p = o->if_contains("pairings"); p && p->is_array()) list = &p->get_array();
  }
  bool any_uniqueid = std::any_of(list->begin(), list->end(), [](const auto& r) {
    return r.is_object() && r.get_object().contains("uniqueid");
  });
  if (client_id && any_uniqueid) {
    std::vector<const boost::json::value*> matching;
    for (const auto& r : *list) {
      const auto* u = r.is_object() ? r.get_object().if_contains("uniqueid") : nullptr;
      if (u && u->is_string() && u->get_string() == *client_id) matching.push_back(&r);
    }
    if (matching.empty()) return std::nullopt;
    if (matching.size() == 1) return string_id(*matching.front());
    throw ApiError::conflict(fmt::format(
        "{} pairing requests on this stream host carry the client id {}, so J8 did not use the PIN; pair again",
        matching.size(), cut_id(*client_id)));
  }
  if (list->empty()) return std::nullopt;
  if (list->size() == 1) return string_id(list->front());
  throw ApiError::conflict(fmt::format(
      "{} pairing requests are waiting on this stream host at once, so J8 cannot tell which one is yours and "
      "did not use the PIN; restart the stream host to clear them (or wait for them to expire) and pair again",
      list->size()));
}

}  // namespace j8::daemon::http
