// IP addresses and socket addresses as the gates and the lookups pass them
// around, without pulling the networking headers into every user.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace j8::daemon {

// An IPv4 address, host order.
struct Ipv4 {
  std::uint32_t value = 0;
  bool operator==(const Ipv4&) const = default;
  std::string text() const;  // dotted decimal
  // Only the four-part dotted decimal form.
  static std::optional<Ipv4> parse(std::string_view text);
  bool in_tailnet_range() const { return (value & 0xFFC00000u) == 0x64400000u; }  // 100.64.0.0/10
};

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static IpAddress from_v4(Ipv4 a);
  static std::optional<IpAddress> parse(std::string_view text);
  std::optional<Ipv4> v4() const;
  // An IPv4-mapped IPv6 address as its IPv4 form, anything else unchanged.
  std::optional<Ipv4> v4_or_mapped() const;
  bool is_loopback() const;
  // Dotted IPv4, canonical compressed IPv6.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::string text() const;  // "1.2.3.4:80", "[::1]:80"
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace j8::daemon
