#include "j8/cli/shared/lan.hpp"

namespace j8::cli {

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Decimal with an optional leading '+', within max.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

std::uint32_t mask_of(unsigned prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xffffffffu;
  return 0xffffffffu << (32 - prefix);
}

bool same_network(std::string_view ip_a, unsigned prefix_a, std::string_view ip_b, unsigned prefix_b) {
  auto a = parse_ipv4(ip_a);
  auto b = parse_ipv4(ip_b);
  if (!a || !b) return false;
  std::uint32_t ma = mask_of(prefix_a);
  std::uint32_t mb = mask_of(prefix_b);
  return ma == mb && (*a & ma) == (*b & mb);
}

unsigned effective_prefix(std::optional<std::uint8_t> p) { return p ? std::min<unsigned>(*p, 32) : 24; }

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t out = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part == 3 ? text.size() : text.find('.', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view p = text.substr(start, end - start);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    start = end + 1;
  }
  return out;
}

std::optional<InterfaceAddress> parse_ip_addr_line(std::string_view line) {
  auto w = words(line);
  if (w.size() < 4 || w[2] != "inet") return std::nullopt;
  std::size_t slash = w[3].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view iface = w[1].substr(0, w[1].find('@'));
  if (iface == "lo") return std::nullopt;
  for (std::size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "scope" && w[i + 1] == "host") return std::nullopt;
  auto addr = parse_ipv4(w[3].substr(0, slash));
  if (!addr) return std::nullopt;
  auto prefix = parse_unsigned(w[3].substr(slash + 1), 255);
  if (!prefix || *prefix > 32) return std::nullopt;
  return InterfaceAddress{std::string(iface), *addr, static_cast<std::uint8_t>(*prefix)};
}

std::optional<DefaultRoute> parse_default_route_line(std::string_view line) {
  auto w = words(line);
  if (w.empty() || w[0] != "default") return std::nullopt;
  std::optional<std::string_view> dev;
  std::uint32_t metric = 0;
  bool metric_seen = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "dev" && !dev) {
      if (i + 1 >= w.size()) return std::nullopt;
      dev = w[i + 1];
    } else if (w[i] == "metric" && !metric_seen) {
      metric_seen = true;
      if (i + 1 < w.size())
        if (auto m = parse_unsigned(w[i + 1], 0xffffffffu)) metric = static_cast<std::uint32_t>(*m);
    }
  }
  if (!dev) return std::nullopt;
  return DefaultRoute{std::string(*dev), metric};
}

bool shares_lan_subnet(const std::vector<device_records::LanEntry>& a,
                       const std::vector<device_records::LanEntry>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (same_network(x.ip, effective_prefix(x.prefix), y.ip, effective_prefix(y.prefix))) return true;
  return false;
}

bool same_subnet(const RememberedAddress& a, const RememberedAddress& b) {
  return same_network(a.ip, effective_prefix(a.prefix), b.ip, effective_prefix(b.prefix));
}

std::vector<std::string> machines_sharing_subnet(const std::map<std::string, std::vector<RememberedAddress>>& machines,
                                                 std::string_view name) {
  std::vector<std::string> out;
  auto self = machines.find(std::string(name));
  if (self == machines.end()) return out;
  for (const auto& [other, addrs] : machines) {
    if (other == self->first) continue;
    bool match = false;
    for (const auto& x : self->second)
      for (const auto& y : addrs) match = match || same_subnet(x, y);
    if (match) out.push_back(other);
  }
  return out;
}

}  // namespace j8::cli
