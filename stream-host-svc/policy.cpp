#include "stream-host-svc/policy.hpp"

#include <linux/capability.h>

#include <algorithm>
#include <boost/json.hpp>
#include <arpa/inet.h>
#include <charconv>

#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::streamhost {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lines at line feeds, a carriage return before one dropped; a last line
// without a line feed counts (an empty text gives no line).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    auto start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A decimal unsigned number with one optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool plain_identifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out = 0;
  for (int part = 0; part < 4; ++part) {
    auto dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = text.substr(0, dot);
    if (octet.empty() || octet.size() > 3 || !all_digits(octet) || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : octet) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return out;
}

std::string format_ipv4(Ipv4 a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

bool in_tailnet_range(Ipv4 a) { return (a & 0xffc00000u) == 0x64400000u; }
bool in_lan_range(Ipv4 a) {
  return (a >> 24) == 10 || (a & 0xfff00000u) == 0xac100000u || (a & 0xffff0000u) == 0xc0a80000u;
}

// ---- access lists ----

namespace {

struct Ace {
  std::string_view text;  // without its "("
  std::vector<std::string_view> parts;
};

std::vector<Ace> dacl_entries(std::string_view dacl_from_paren) {
  std::vector<Ace> out;
  while (!dacl_from_paren.empty()) {
    auto close = dacl_from_paren.find(')');
    auto piece = dacl_from_paren.substr(0, close);
    dacl_from_paren.remove_prefix(close == std::string_view::npos ? dacl_from_paren.size() : close + 1);
    while (!piece.empty() && piece.front() == '(') piece.remove_prefix(1);
    if (piece.empty()) continue;
    Ace ace{piece, {}};
    std::string_view rest = piece;
    while (true) {
      auto semi = rest.find(';');
      ace.parts.push_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    out.push_back(std::move(ace));
  }
  return out;
}

bool applies_allow(const Ace& ace) {
  auto type = ace.parts[0];
  if (type != "A" && type != "OA" && type != "XA" && type != "ZA") return false;
  auto flags = ace.parts[1];
  for (std::size_t i = 0; i + 1 < flags.size() + 1 && i + 2 <= flags.size(); i += 2) {
    if (flags.substr(i, 2) == "IO") return false;
  }
  return true;
}

// The DACL text from its first "(", or the failure.
std::variant<std::string_view, std::string> dacl_body(std::string_view sddl) {
  auto d = sddl.find("D:");
  if (d == std::string_view::npos) return std::string("no DACL (everyone would have full access)");
  auto dacl = sddl.substr(d + 2);
  dacl = dacl.substr(0, dacl.find("S:"));
  auto paren = dacl.find('(');
  if (paren == std::string_view::npos) return std::string("empty DACL");
  if (dacl.substr(0, paren).find("NO_ACCESS_CONTROL") != std::string_view::npos)
    return std::string("NULL DACL (everyone has full access)");
  return dacl.substr(paren);
}

}  // namespace

Failure check_owner_and_writers(std::string_view sddl, bool allow_service_sid, std::string_view service_sid) {
  auto o = sddl.find("O:");
  if (o == std::string_view::npos) return "no owner in the security descriptor";
  auto owner = sddl.substr(o + 2);
  std::size_t end = owner.size();
  for (std::string_view tag : {"G:", "D:", "S:"}) end = std::min(end, owner.find(tag));
  owner = owner.substr(0, end);
  bool service = allow_service_sid && !service_sid.empty() && owner == service_sid;
  if (owner != "SY" && owner != "BA" && !service) return fmt::format("owned by {}, not SYSTEM or Administrators", owner);
  auto body = dacl_body(sddl);
  if (auto* f = std::get_if<std::string>(&body)) return *f;
  for (const auto& ace : dacl_entries(std::get<std::string_view>(body))) {
    if (ace.parts.size() < 6) return fmt::format("unparseable ACE ({})", ace.text);
    if (!applies_allow(ace)) continue;
    auto sid = ace.parts[5];
    if (sid == "SY" || sid == "BA" || (allow_service_sid && !service_sid.empty() && sid == service_sid)) continue;
    auto rights = ace.parts[2];
    bool change = false;
    if (rights.starts_with("0x")) {
      auto hex = rights.substr(2);
      if (!hex.empty() && hex.front() == '+') hex.remove_prefix(1);
      std::uint64_t v = 0;
      bool ok = !hex.empty();
      for (char c : hex) {
        int d = text::hex_digit_value(c);
        if (d < 0) { ok = false; break; }
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xffffffffu) { ok = false; break; }
      }
      if (!ok) return fmt::format("unparseable rights {}", rights);
      change = (v & 0x500D0156u) != 0;
    } else {
      bool ascii = std::all_of(rights.begin(), rights.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii || rights.size() % 2 != 0) return fmt::format("unparseable rights {}", rights);
      static constexpr std::string_view read_codes[] = {"GR", "GX", "RC", "CC", "SW", "WP", "LO", "FR", "FX"};
      for (std::size_t i = 0; i < rights.size(); i += 2) {
        auto code = rights.substr(i, 2);
        if (std::find(std::begin(read_codes), std::end(read_codes), code) == std::end(read_codes)) change = true;
      }
    }
    if (change && sid != "CO" && sid != "OW") return fmt::format("{} can change it (rights {})", sid, rights);
  }
  return std::nullopt;
}

Failure check_no_other_access(std::string_view sddl) {
  auto body = dacl_body(sddl);
  if (auto* f = std::get_if<std::string>(&body)) return f->starts_with("no DACL") ? std::string("no DACL") : *f;
  for (const auto& ace : dacl_entries(std::get<std::string_view>(body))) {
    if (ace.parts.size() < 6 || !applies_allow(ace)) continue;
    auto sid = ace.parts[5];
    if (sid != "SY" && sid != "BA")
      return fmt::format("{} has access (rights {}); only SYSTEM and Administrators may", sid, ace.parts[2]);
  }
  return std::nullopt;
}

Failure check_sddl(std::string_view sddl, AccessRule rule, std::string_view service_sid) {
  if (auto f = check_owner_and_writers(sddl, rule == AccessRule::AdminOrServiceWritable, service_sid)) return f;
  if (rule == AccessRule::AdminOnly) return check_no_other_access(sddl);
  return std::nullopt;
}

// ---- the host's configuration ----

std::vector<ConfEntry> parse_conf_lines(std::string_view text) {
  std::vector<ConfEntry> out;
  for (auto raw : split_lines(text)) {
    auto line = text::trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.push_back({text::ascii_lowercase(text::trim_white_space(line.substr(0, eq))), std::string(text::trim_white_space(line.substr(eq + 1)))});
  }
  return out;
}

Failure check_sunshine_conf(std::string_view text) {
  auto disabled = [](const std::string& v) { return v == "0" || v == "off" || v == "false" || v == "disabled"; };
  for (const auto& e : parse_conf_lines(text)) {
    auto v = text::ascii_lowercase(e.value);
    const auto& k = e.key;
    if (k == "upnp" || k == "mdns_publish") {
      if (!disabled(v)) return k + " must be disabled";
    } else if (k == "address_family") {
      if (v != "ipv4") return "address_family must be ipv4";
    } else if (k == "origin_web_ui_allowed") {
      if (v != "pc") return "origin_web_ui_allowed must be pc";
    } else if (k == "bind_address") {
      auto a = e.value.size() <= 15 ? parse_ipv4(e.value) : std::nullopt;
      if (!a || !(in_tailnet_range(*a) || in_lan_range(*a)))
        return "bind_address must be this machine's tailnet or private LAN address, never 0.0.0.0, loopback or a public address";
    } else if (k == "file_apps" || k == "file_state" || k == "credentials_file") {
      return "sunshine.conf may not move the state, credentials or app list elsewhere";
    } else if (k == "pkey" || k == "cert" || k == "log_path" || k == "global_prep_cmd" || k == "sunshine_name_cmd") {
      return "sunshine.conf may not set " + k;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> reported_conf_settings(std::string_view text) {
  static constexpr std::string_view keys[] = {"upnp", "port", "mdns_publish", "bind_address", "address_family", "origin_web_ui_allowed"};
  std::map<std::string, std::string> out;
  for (auto& e : parse_conf_lines(text)) {
    if (std::find(std::begin(keys), std::end(keys), e.key) != std::end(keys)) out[e.key] = e.value;
  }
  return out;
}

ConfBind conf_bind_address(std::string_view text, BindMode mode) {
  const ConfEntry* last = nullptr;
  auto entries = parse_conf_lines(text);
  for (const auto& e : entries)
    if (e.key == "bind_address") last = &e;
  if (!last || last->value.size() > 15) return {};
  auto a = parse_ipv4(last->value);
  if (!a) return {};
  return {mode == BindMode::Tailnet ? in_tailnet_range(*a) : in_lan_range(*a), a};
}

std::string set_conf_bind_address(std::string_view text, Ipv4 address) {
  std::string out;
  for (auto line : split_lines(text)) {
    auto rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\v' || rest.front() == '\f' || rest.front() == '\r')) rest.remove_prefix(1);
    if (rest.size() >= 12 && text::ascii_iequals(rest.substr(0, 12), "bind_address")) {
      auto after = rest.substr(12);
      while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
      if (!after.empty() && after.front() == '=') continue;
    }
    out.append(line).append("\r\n");
  }
  out += "bind_address = " + format_ipv4(address) + "\r\n";
  return out;
}

std::variant<BindMode, std::string> parse_bind_mode(std::optional<std::string_view> text) {
  if (!text) return BindMode::Tailnet;
  auto v = text::ascii_lowercase(text::trim_white_space(*text));
  if (v == "tailnet") return BindMode::Tailnet;
  if (v == "direct") return BindMode::Direct;
  std::string quoted;
  json::append_string(quoted, text::to_valid_utf8(v));
  return "bind-mode must be tailnet or direct, not " + quoted;
}

Failure check_apps_json(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return "apps.json is not valid JSON";
  if (!v.is_object()) return "apps.json is not an object";
  const auto& top = v.get_object();
  for (const auto& m : top)
    if (m.key() != "env" && m.key() != "apps") return R"(apps.json: only "env" and "apps" are allowed at the top level)";
  if (auto* env = top.if_contains("env"); env && !(env->is_object() && env->get_object().empty())) return R"(apps.json: "env" must be empty)";
  auto* apps = top.if_contains("apps");
  if (!apps || !apps->is_array()) return R"(apps.json: no "apps" list)";
  auto plain = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
      if (is_control(text::decode_utf8_at(s, i))) return false;
    return true;
  };
  for (const auto& app : apps->get_array()) {
    if (!app.is_object()) return "apps.json: an app is not an object";
    std::vector<std::string_view> names;
    for (const auto& m : app.get_object()) names.push_back(m.key());
    std::sort(names.begin(), names.end());
    for (auto n : names)
      if (n != "name" && n != "image-path")
        return fmt::format(R"(apps.json: "{}" is not allowed (apps run as SYSTEM; no commands, prep/detached commands, elevation or working directory))", n);
    auto* name = app.get_object().if_contains("name");
    if (!name || !name->is_string() || name->get_string().empty() || !plain(name->get_string())) return "apps.json: every app needs a plain name";
    if (auto* image = app.get_object().if_contains("image-path"); image && (!image->is_string() || !plain(image->get_string())))
      return "apps.json: bad image-path";
  }
  return std::nullopt;
}

bool has_web_credentials(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  for (auto key : {"username", "password", "salt"}) {
    auto* m = v.get_object().if_contains(key);
    if (!m || !m->is_string() || m->get_string().empty()) return false;
  }
  return true;
}

bool has_broker_credential(std::string_view text) { return text::trim_white_space(text).size() >= 16; }

std::optional<std::vector<std::uint8_t>> pem_certificate_der(std::string_view text) {
  static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  auto body = text.substr(b + begin.size());
  auto e = body.find(end);
  if (e == std::string_view::npos) return std::nullopt;
  body = body.substr(0, e);
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::uint16_t host_web_port(std::string_view conf_text) {
  std::uint16_t port = 47989;
  for (const auto& e : parse_conf_lines(conf_text)) {
    if (e.key != "port") continue;
    auto v = parse_unsigned(e.value, 65534);
    port = v && *v > 0 ? static_cast<std::uint16_t>(*v) : 47989;
  }
  return static_cast<std::uint16_t>(port + 1);
}

// ---- names ----

std::string clean_device_name(std::string_view text) {
  auto dropped = [](char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x061c || c == 0xfeff;
  };
  std::string taken;
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < 48) {
    auto c = text::decode_utf8_at(text, i);
    if (dropped(c)) continue;
    text::append_utf8(taken, c);
    ++count;
  }
  auto trimmed = text::trim_white_space(taken);
  return trimmed.empty() ? std::string("(unnamed device)") : std::string(trimmed);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// ---- LAN firewall ----

std::vector<LanRule> lan_firewall_plan(std::string_view program, Ipv4 bind, std::span<const Ipv4> sources) {
  std::vector<Ipv4> sorted(sources.begin(), sources.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string remote;
  for (auto a : sorted) remote += (remote.empty() ? "" : ",") + format_ipv4(a);
  if (remote.empty()) remote = "LocalSubnet";
  auto prog = text::to_valid_utf8(program);
  return {{remote, prog, "V8 Edavid Ariz LAN TCP", "TCP", "47984,47989,48010", bind},
          {remote, prog, "V8 Edavid Ariz LAN UDP", "UDP", "47998-48002", bind}};
}

std::vector<Ipv4> read_firewall_sources(std::string_view text) {
  std::vector<Ipv4> out;
  if (!text::is_valid_utf8(text)) return out;
  for (auto raw : split_lines(text)) {
    auto line = text::trim_white_space(raw);
    if (line.empty() || line.size() >= 16 || line.front() == '#') continue;
    auto a = parse_ipv4(line);
    if (a && in_lan_range(*a)) out.push_back(*a);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string firewall_sources_file(std::span<const Ipv4> sources) {
  std::string out = "# roster device addresses allowed to reach the stream ports (written by the V8 Edavid Ariz service)\r\n";
  for (auto a : sources) out += format_ipv4(a) + "\r\n";
  return out;
}

std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string firewall_plan_script(std::string_view program, Ipv4 bind, std::span<const Ipv4> sources) {
  auto group = powershell_quote(firewall_group);
  std::string out = "Get-NetFirewallRule -Group " + group + " -ErrorAction SilentlyContinue | Remove-NetFirewallRule\r\n";
  for (const auto& r : lan_firewall_plan(program, bind, sources)) {
    out += fmt::format(
        "New-NetFirewallRule -DisplayName {} -Group {} -Direction Inbound -Action Allow -Profile Private -Protocol {} "
        "-LocalPort {} -LocalAddress {} -RemoteAddress {} -Program {} -Enabled True\r\n",
        powershell_quote(r.name), group, r.protocol, r.local_ports, format_ipv4(r.local_address), r.remote_addresses,
        powershell_quote(r.program));
  }
  return out;
}

std::vector<std::string> netsh_add_args(const LanRule& r) {
  return {"advfirewall", "firewall", "add", "rule", "name=" + r.name, "dir=in", "action=allow", "program=" + r.program,
          "protocol=" + r.protocol, "localport=" + r.local_ports, "localip=" + format_ipv4(r.local_address),
          "remoteip=" + r.remote_addresses, "profile=private", "enable=yes"};
}

// ---- network listings ----

std::variant<LanAddress, std::string> pick_lan_address(std::string_view listing) {
  struct Route { std::string index; std::uint64_t metric; };
  struct Addr { std::string index; Ipv4 address; int prefix; };
  std::vector<Route> routes;
  std::vector<Addr> addrs;
  for (auto line : split_lines(listing)) {
    auto f = fields(line);
    if (f.size() == 3 && f[0] == "R" && all_digits(f[1])) {
      if (auto m = parse_unsigned(f[2], 0xffffffffu)) routes.push_back({std::string(f[1]), *m});
    } else if (f.size() == 4 && f[0] == "A" && all_digits(f[1])) {
      auto a = parse_ipv4(f[2]);
      auto p = parse_unsigned(f[3], 32);
      if (a && p) addrs.push_back({std::string(f[1]), *a, static_cast<int>(*p)});
    }
  }
  if (routes.empty()) return std::string("no default route, so no active network interface to bind to");
  const Route* best = &routes[0];
  for (const auto& r : routes)
    if (r.metric < best->metric) best = &r;
  std::vector<LanAddress> candidates;
  for (const auto& a : addrs) {
    if (a.index != best->index) continue;
    auto v = a.address;
    if (v == 0 || (v >> 24) == 127 || (v >> 16) == 0xa9fe || (v >> 28) == 0xe || v == 0xffffffffu || in_tailnet_range(v)) continue;
    if (!in_lan_range(v)) return fmt::format("the active interface {} has the public address {}; not starting on it", best->index, format_ipv4(v));
    if (a.prefix >= 8) candidates.push_back({v, a.prefix});
  }
  if (candidates.empty()) return fmt::format("the active interface {} has no private (RFC1918) IPv4 address", best->index);
  if (candidates.size() > 1) return fmt::format("the active interface {} has several private addresses; refusing to guess", best->index);
  return candidates[0];
}

std::optional<Ipv4> parse_tailnet_ip_output(std::string_view text) {
  for (auto raw : split_lines(text)) {
    auto line = text::trim_white_space(raw);
    if (line.size() >= 16) continue;
    auto a = parse_ipv4(line);
    if (!a) continue;
    return in_tailnet_range(*a) ? a : std::nullopt;
  }
  return std::nullopt;
}

// ---- silent pairing ----

namespace {

// The IPv4 form of an IPv6 address: mapped, or compatible but not :: or ::1.
std::optional<Ipv4> ipv4_form(const std::array<std::uint8_t, 16>& a) {
  bool zero80 = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; });
  Ipv4 last = (Ipv4(a[12]) << 24) | (Ipv4(a[13]) << 16) | (Ipv4(a[14]) << 8) | a[15];
  if (zero80 && a[10] == 0xff && a[11] == 0xff) return last;
  if (zero80 && a[10] == 0 && a[11] == 0 && last > 1) return last;
  return std::nullopt;
}

struct PeerAddress {
  std::optional<Ipv4> v4;
  std::array<std::uint8_t, 16> v6{};
};

std::optional<PeerAddress> parse_peer(std::string_view raw) {
  auto text = std::string(text::trim_white_space(raw));
  if (text.empty() || text.size() > 64) return std::nullopt;
  auto v6 = [](const std::string& s) -> std::optional<PeerAddress> {
    PeerAddress p;
    if (::inet_pton(AF_INET6, s.c_str(), p.v6.data()) != 1) return std::nullopt;
    p.v4 = ipv4_form(p.v6);
    return p;
  };
  // A socket address: a.b.c.d:port or [v6]:port.
  auto colon = text.rfind(':');
  if (colon != std::string::npos && colon + 1 < text.size() &&
      std::all_of(text.begin() + static_cast<long>(colon) + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      text.size() - colon - 1 <= 5 && std::stoul(text.substr(colon + 1)) <= 65535) {
    auto host = text.substr(0, colon);
    if (auto a = parse_ipv4(host)) return PeerAddress{a, {}};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      if (auto p = v6(host.substr(1, host.size() - 2))) return p;
    }
  }
  auto start = text.find_first_not_of('[');
  if (start == std::string::npos) return std::nullopt;
  text = text.substr(start);
  while (!text.empty() && text.back() == ']') text.pop_back();
  text = text.substr(0, text.find('%'));
  if (auto a = parse_ipv4(text)) return PeerAddress{a, {}};
  return v6(text);
}

}  // namespace

std::optional<std::string> silent_pairing_refusal(const SilentPairingFacts& f) {
  if (f.unique_id.empty() || !f.flag_account || *f.flag_account != f.account_id || f.client_id != f.unique_id)
    return "flag/account/client mismatch";
  if (!f.bind_address) return "no bind address known";
  if (auto* e = std::get_if<std::string>(&f.addresses)) return "cannot list this computer's addresses: " + *e;
  const auto& own = std::get<std::vector<InterfaceAddress>>(f.addresses);
  auto peer = parse_peer(f.raw_address);
  if (!peer) return "peer address is empty or unparseable";
  auto own_v4 = [&](Ipv4 a) {
    return std::any_of(own.begin(), own.end(), [&](const InterfaceAddress& i) {
      auto form = i.v4 ? i.v4 : ipv4_form(i.v6);
      return form && *form == a;
    });
  };
  if (!peer->v4) {
    bool mine = std::any_of(own.begin(), own.end(), [&](const InterfaceAddress& i) { return !i.v4 && !ipv4_form(i.v6) && i.v6 == peer->v6; });
    return mine ? "peer address is one of this computer's own addresses" : "peer address is not IPv4";
  }
  auto p = *peer->v4;
  if (own_v4(p)) return "peer address is one of this computer's own addresses";
  if ((p >> 24) == 127 || (p >> 16) == 0xa9fe || (p >> 28) == 0xe || p == 0 || p == 0xffffffffu)
    return "peer address is loopback, link-local or not a unicast address";
  auto bind = *f.bind_address;
  if (!in_lan_range(p) || !in_lan_range(bind)) return "peer or bind address is not private";
  std::optional<int> prefix;
  for (const auto& i : own) {
    auto form = i.v4 ? i.v4 : ipv4_form(i.v6);
    if (form && *form == bind) {
      prefix = i.prefix;
      break;
    }
  }
  if (!prefix) return "the bind address is not on any interface of this computer";
  if (*prefix < 8 || *prefix > 31) return "bind address has an unusable prefix length";
  Ipv4 mask = ~Ipv4(0) << (32 - *prefix);
  if ((p & mask) != (bind & mask)) return "peer address is not on the bind address's subnet";
  if ((p & ~mask) == 0 || (p & ~mask) == ~mask) return "peer address is the subnet's network or broadcast address";
  return std::nullopt;
}

std::variant<HostPairingRequest, HostPairingLookup> find_host_pairing(std::string_view body, std::string_view pairing_id) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return HostPairingLookup::NotJson;
  auto* o = v.if_object();
  if (!o || !o->contains("pairings") || !o->at("pairings").is_array()) return HostPairingLookup::NotFound;
  for (const auto& e : o->at("pairings").get_array()) {
    auto* eo = e.if_object();
    if (!eo || !eo->contains("id") || !eo->at("id").is_string() || eo->at("id").get_string() != pairing_id) continue;
    auto text_of = [&](std::string_view key) -> std::string {
      auto* m = eo->if_contains(key);
      return m && m->is_string() ? std::string(m->get_string()) : std::string();
    };
    // "devicename" when present at all, else "name".
    auto device = eo->contains("devicename") ? text_of("devicename") : text_of("name");
    return HostPairingRequest{clean_device_name(device), text_of("uniqueid"), text_of("address")};
  }
  return HostPairingLookup::NotFound;
}

std::string confirmation_code(std::span<const std::uint8_t, 4> b) {
  std::uint32_t v = b[0] | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
  return fmt::format("{:04}", v % 10000);
}

// ---- broker lines ----

std::variant<BrokerRequest, std::string> parse_broker_request(std::string_view line) {
  auto text = text::to_valid_utf8(line);
  auto trimmed = text::trim_white_space(text);
  if (trimmed.size() > 4096) return std::string("request too long");
  boost::system::error_code ec;
  auto v = boost::json::parse(trimmed, ec);
  if (ec) return std::string("not JSON");
  if (!v.is_object()) return std::string("not an object");
  const auto& o = v.get_object();
  auto* op = o.if_contains("op");
  if (!op || !op->is_string()) return std::string("no op");
  struct OpInfo { std::string_view name; BrokerOp op; std::vector<std::string_view> allowed; };
  static const OpInfo ops[] = {
      {"conf", BrokerOp::Conf, {}},
      {"status", BrokerOp::Status, {}},
      {"pin_list", BrokerOp::PinList, {}},
      {"pair_begin", BrokerOp::PairBegin, {"pairing_id", "name", "silent", "account_id", "client_id"}},
      {"pair_finish", BrokerOp::PairFinish, {"token", "pin"}},
      {"clients_list", BrokerOp::ClientsList, {}},
      {"clients_unpair", BrokerOp::ClientsUnpair, {"uuid"}},
      {"app_close", BrokerOp::AppClose, {}},
      {"stream_flag", BrokerOp::StreamFlag, {"account_id"}},
      {"firewall_allow", BrokerOp::FirewallAllow, {"sources"}},
  };
  const OpInfo* info = nullptr;
  for (const auto& i : ops)
    if (op->get_string() == i.name) info = &i;
  if (!info) return std::string("unknown op");
  for (const auto& m : o)
    if (m.key() != "op" && std::find(info->allowed.begin(), info->allowed.end(), m.key()) == info->allowed.end())
      return std::string("unexpected field");
  BrokerRequest r;
  r.op = info->op;
  auto str = [&](std::string_view key) -> const boost::json::string* {
    auto* m = o.if_contains(key);
    return m && m->is_string() ? &m->get_string() : nullptr;
  };
  switch (r.op) {
    case BrokerOp::PairBegin: {
      auto* id = str("pairing_id");
      if (!id) return std::string("no pairing_id");
      if (!plain_identifier(*id)) return std::string("bad pairing_id");
      r.pairing_id = *id;
      if (auto* name = str("name")) {
        std::string_view n = *name;
        bool ok = !n.empty() && text::count_chars(n) <= 64;
        std::size_t i = 0;
        while (ok && i < n.size()) ok = !is_control(text::decode_utf8_at(n, i));
        if (!ok) return std::string("bad name");
        r.name = std::string(n);
      }
      if (auto* s = o.if_contains("silent")) {
        if (!s->is_bool()) return std::string("bad silent");
        r.silent = s->get_bool();
      }
      if (r.silent) {
        auto* acc = str("account_id");
        if (!acc) return std::string("no account_id");
        auto* cli = str("client_id");
        if (!cli) return std::string("no client_id");
        if (!plain_identifier(*acc) || !plain_identifier(*cli)) return std::string("bad account_id or client_id");
        r.account_id = *acc;
        r.client_id = *cli;
        r.has_account = true;
      } else if (o.contains("account_id") || o.contains("client_id")) {
        return std::string("account_id and client_id are only for silent");
      }
      break;
    }
    case BrokerOp::PairFinish: {
      auto* token = str("token");
      if (!token) return std::string("no token");
      auto* pin = str("pin");
      if (!pin) return std::string("no pin");
      std::string_view t = *token, p = *pin;
      if (t.size() != 32 || !std::all_of(t.begin(), t.end(), [](char c) { return text::hex_digit_value(c) >= 0; }))
        return std::string("bad token");
      if (p.size() != 4 || !all_digits(p)) return std::string("pin must be 4 digits");
      r.token = t;
      r.pin = p;
      break;
    }
    case BrokerOp::ClientsUnpair: {
      auto* uuid = str("uuid");
      if (!uuid) return std::string("no uuid");
      std::string_view u = *uuid;
      if (u.empty() || u.size() > 64 || !std::all_of(u.begin(), u.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
          }))
        return std::string("bad uuid");
      r.uuid = u;
      break;
    }
    case BrokerOp::StreamFlag:
      if (auto* m = o.if_contains("account_id")) {
        if (!m->is_string() || !plain_identifier(m->get_string())) return std::string("bad account_id");
        r.account_id = m->get_string();
        r.has_account = true;
      }
      break;
    case BrokerOp::FirewallAllow: {
      auto* s = o.if_contains("sources");
      if (!s || !s->is_array()) return std::string("no sources");
      const auto& arr = s->get_array();
      if (arr.empty() || arr.size() > 64) return std::string("sources must hold 1 to 64 addresses");
      for (const auto& e : arr) {
        if (!e.is_string()) return std::string("sources must be strings");
        auto a = parse_ipv4(e.get_string());
        if (!a) return std::string("bad source address");
        if (!in_lan_range(*a)) return std::string("sources must be private (RFC1918) addresses");
        r.sources.push_back(*a);
      }
      std::sort(r.sources.begin(), r.sources.end());
      r.sources.erase(std::unique(r.sources.begin(), r.sources.end()), r.sources.end());
      break;
    }
    default:
      break;
  }
  return r;
}

std::string write_sorted_json(const boost::json::value& v) {
  std::string out;
  if (v.is_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& m : v.get_object()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, members[i]->key());
      out += ':';
      out += write_sorted_json(members[i]->value());
    }
    return out + '}';
  }
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      out += write_sorted_json(e);
    }
    return out + ']';
  }
  return json::write_compact(v);
}

std::string broker_answer(unsigned status, const boost::json::value& body) {
  return "{\"body\":" + write_sorted_json(body) + ",\"status\":" + std::to_string(status) + "}";
}

std::string broker_error_answer(unsigned status, std::string_view message) {
  return broker_answer(status, boost::json::object{{"error", message}});
}

std::string relay_host_answer(const std::optional<HostAnswer>& answer) {
  if (!answer) return broker_error_answer(503, "the host's web API did not answer");
  if (answer->body.size() > 2'000'000) return broker_answer(502, nullptr);
  boost::system::error_code ec;
  auto v = boost::json::parse(answer->body, ec);
  return broker_answer(answer->status, ec ? boost::json::value(nullptr) : v);
}


// ---- supervision ----

Backoff backoff_after(PassEnd end, std::chrono::milliseconds delay, std::chrono::milliseconds ran) {
  using std::chrono::milliseconds;
  const milliseconds longest{60000};
  auto doubled = std::min(delay * 2, longest);
  switch (end) {
    case PassEnd::ChecksFailed: return {milliseconds(10000), delay};
    case PassEnd::NoConsole: return {milliseconds(2000), delay};
    case PassEnd::StartFailed: return {delay, doubled};
    case PassEnd::HostEnded:
      if (ran > milliseconds(30000)) return {milliseconds(2000), kFirstRestartDelay};
      return {doubled, doubled};
    case PassEnd::SessionChanged: return {milliseconds(1000), kFirstRestartDelay};
    case PassEnd::Panicked: return {milliseconds(5000), kFirstRestartDelay};
  }
  return {delay, delay};
}

std::vector<int> host_dropped_capabilities() {
  // Acting as the system, debugging others, loading drivers, taking owner-
  // ship, impersonation, tokens, the audit and security policy, firmware.
  // The two that pass file permissions stay: root reaches the console
  // user's runtime folder and display only through them.
  return {CAP_SETPCAP, CAP_SYS_PTRACE, CAP_SYS_MODULE, CAP_CHOWN,         CAP_FOWNER,  CAP_SETUID,
          CAP_SETGID,  CAP_SETFCAP,    CAP_AUDIT_CONTROL, CAP_MAC_ADMIN, CAP_MAC_OVERRIDE, CAP_SYS_RAWIO};
}

}  // namespace j8::streamhost
