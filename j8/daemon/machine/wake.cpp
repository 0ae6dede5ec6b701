#include "remote/shared/j8-connect/lan_addresses.hpp"
#include "j8/daemon/machine/wake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"

namespace j8::daemon::machine {
namespace {

constexpr std::size_t kMaxTargets = 16;
constexpr std::uint16_t kWakePort = 9;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parts of `t` split at any of `seps`, each `width` long, `count` of them.
bool has_shape(std::string_view t, std::string_view seps, std::size_t width, std::size_t count) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || seps.find(t[i]) != std::string_view::npos) {
      if (i - start != width) return false;
      ++parts;
      start = i + 1;
    }
  }
  return parts == count;
}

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

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// One send from `t`: the failing step's error, or nothing.
std::optional<std::string> send_from(const WakeTarget& t, const std::array<std::uint8_t, 102>& packet) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_text(errno);
  std::optional<std::string> err;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(t.address);
  int on = 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kWakePort);
  to.sin_addr.s_addr = htonl(t.broadcast);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    err = os_text(errno);
  } else if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    err = os_text(errno);
  } else if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    err = os_text(errno);
  }
  ::close(fd);
  return err;
}

}  // namespace

std::variant<MacBytes, std::string> parse_mac(std::string_view text) {
  std::string_view t = text::trim_ascii(text, text::kCSpace);
  std::string digits;
  for (char c : t) {
    if (c != ':' && c != '-' && c != '.') digits += c;
  }
  bool ok = digits.size() == 12 && std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; });
  ok = ok && ((t.size() == 12) || (t.size() == 14 && has_shape(t, ".", 4, 3)) ||
              (t.size() == 17 && has_shape(t, ":-", 2, 6)));
  if (!ok) {
    return text::debug_quoted(text) + " is not a MAC address (expected 6 hex bytes like aa:bb:cc:dd:ee:ff)";
  }
  MacBytes m{};
  for (std::size_t i = 0; i < 6; ++i) m[i] = std::uint8_t(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  bool zeros = std::all_of(m.begin(), m.end(), [](auto b) { return b == 0x00; });
  bool ones = std::all_of(m.begin(), m.end(), [](auto b) { return b == 0xFF; });
  if (zeros || ones) return std::string("that MAC address (all zeros or all ones) cannot be woken");
  return m;
}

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
  std::array<std::uint8_t, 102> packet{};
  for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  for (std::size_t r = 0; r < 16; ++r) std::copy(m.begin(), m.end(), packet.begin() + 6 + 6 * r);
  WakeAnswer answer;
  answer.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
  for (const auto& t : targets) {
    if (auto err = send_from(t, packet)) {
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
