#include "j8/daemon/road/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace j8::daemon {

std::string Ipv4::text() const {
  // Every request's audit record names its caller's address: written by
  // hand, a tenth of a formatted write's cost.
  char buf[15];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned n = (value >> shift) & 0xFF;
    if (n >= 100) *p++ = static_cast<char>('0' + n / 100);
    // Tests n and not the digit, so an inner zero is kept: 105 gives 1, then 105 / 10 % 10 = 0,
    // then 5.
    if (n >= 10) *p++ = static_cast<char>('0' + n / 10 % 10);
    *p++ = static_cast<char>('0' + n % 10);
    if (shift) *p++ = '.';
  }
  return std::string(buf, p);
}

std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    std::uint32_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) n = n * 10 + (text[i++] - '0');
    // At most three digits are read, so n stays below 1000 and cannot overflow; a fourth digit
    // fails the check for a dot or for the end.
    if (i == start || n > 255) return std::nullopt;
    if (i - start > 1 && text[start] == '0') return std::nullopt;  // no octal-looking parts
    out = (out << 8) | n;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return Ipv4{out};
}

IpAddress IpAddress::from_v4(Ipv4 a) {
  IpAddress r;
  r.bytes[0] = a.value >> 24;
  r.bytes[1] = (a.value >> 16) & 0xFF;
  r.bytes[2] = (a.value >> 8) & 0xFF;
  r.bytes[3] = a.value & 0xFF;
  return r;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = Ipv4::parse(text)) return from_v4(*v4);
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddress r;
  r.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), r.bytes.data()) != 1) return std::nullopt;
  return r;
}

std::optional<Ipv4> IpAddress::v4() const {
  if (v6) return std::nullopt;
  return Ipv4{(std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
              bytes[3]};
}

std::optional<Ipv4> IpAddress::v4_or_mapped() const {
  if (!v6) return v4();
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes.data(), kMapped, 12) != 0) return std::nullopt;
  return Ipv4{(std::uint32_t(bytes[12]) << 24) | (std::uint32_t(bytes[13]) << 16) |
              (std::uint32_t(bytes[14]) << 8) | bytes[15]};
}

bool IpAddress::is_loopback() const {
  if (auto a = v4_or_mapped()) return (a->value >> 24) == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kOne;
}

std::string IpAddress::text() const {
  if (!v6) return v4()->text();
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::text() const {
  // The brackets keep the port's colon apart from those of the address.
  if (ip.v6) return fmt::format("[{}]:{}", ip.text(), port);
  return fmt::format("{}:{}", ip.text(), port);
}

}  // namespace j8::daemon
