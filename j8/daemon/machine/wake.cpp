#include "remote/shared/j8-connect/lan_addresses.hpp"
#include "j8/daemon/machine/wake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"

namespace j8::daemon::machine {
namespace {

constexpr std::size_t kMaxTargets = 16;
constexpr std::uint16_t kWakePort = 9;

std::optional<std::uint32_t> parse_ipv4(std::string_view t) {
  if (t.empty() || t.size() > 15) return std::nullopt;
  in_addr a{};
  std::string s(t);
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (a & mask) == net;
}

}  // namespace

std::vector<WakeTarget> wake_targets(const std::vector<device_records::LanEntry>& entries,
                                     std::optional<std::uint32_t> broadcast) {
  std::vector<WakeTarget> out;
  for (const auto& e : entries) {
    if (out.size() >= kMaxTargets) break;
    auto a = parse_ipv4(e.ip);
    if (!a || j8::connect::is_virtual_interface_name(e.iface)) continue;
    if (in_net(*a, 0x7F000000, 8) || *a == 0 || in_net(*a, 0xA9FE0000, 16) || in_net(*a, 0x64400000, 10)) continue;
    int prefix = e.prefix ? std::min<int>(*e.prefix, 32) : 32;
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    WakeTarget t{e.iface, *a, broadcast ? *broadcast : (*a | ~mask)};
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

WakeAnswer send_wake_on_lan(std::string_view mac, const std::optional<std::string>& broadcast,
                            const std::vector<device_records::LanEntry>& interfaces) {
  auto parsed = parse_mac(mac);
  if (auto* refusal = std::get_if<std::string>(&parsed)) throw ApiError::bad_request(*refusal);
  const MacBytes& m = std::get<MacBytes>(parsed);
  std::optional<std::uint32_t> to;
  if (broadcast) {
    auto a = parse_ipv4(text::trim_ascii(*broadcast, text::kCSpace));
    if (!a) throw ApiError::bad_request("broadcast must be an IPv4 address (got " + text::debug_quoted(*broadcast) + ")");
    if (!(in_net(*a, 0x0A000000, 8) || in_net(*a, 0xAC100000, 12) || in_net(*a, 0xC0A80000, 16) || *a == 0xFFFFFFFF)) {
      throw ApiError::bad_request("broadcast must be a private-range address or 255.255.255.255");
    }
    to = *a;
  }
  auto targets = wake_targets(interfaces, to);
  if (targets.empty()) {
    throw ApiError::unavailable("this machine has no LAN interface to send a Wake-on-LAN packet from");
  }
  const platform::MagicPacket packet = platform::magic_packet(m);
  WakeAnswer answer;
  answer.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
  for (const auto& t : targets) {
    if (auto err = platform::send_magic_packet(packet, t.address, t.broadcast, kWakePort)) {
      answer.failed.push_back({t.iface, *err});
    } else {
      answer.sent.push_back({t.iface, ipv4_text(t.address), ipv4_text(t.broadcast)});
    }
  }
  if (answer.sent.empty()) {
    throw ApiError::internal("could not send the Wake-on-LAN packet: " + answer.failed.front().error);
  }
  return answer;
}

std::string wake_note(const WakeAnswer& a) { return fmt::format("wol {} via {} interface(s)", a.mac, a.sent.size()); }

}  // namespace j8::daemon::machine
