/*
 * Turns the text of a MAC address into six bytes, builds the magic packet from them and sends it
 * as one UDP datagram. Each step works only on what it is handed and keeps no state between calls.
 * Bad input and failed system calls come back as readable text.
 */
#include "platform/wake_on_lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"

namespace j8::platform {
namespace {

// Parts of `t` split at any of `seps`, each `width` long, `count` of them.
bool has_shape(std::string_view t, std::string_view seps, std::size_t width, std::size_t count) {
  std::size_t parts = 0;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is measured too. "aabb.ccdd.eeff" with width
  // 4 closes parts at i = 4, 9 and 14, so 3 parts.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || seps.find(t[i]) != std::string_view::npos) {
      if (i - start != width) return false;
      ++parts;
      start = i + 1;
    }
  }
  return parts == count;
}

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::variant<MacBytes, std::string> parse_mac(std::string_view text) {
  std::string_view t = text::trim_ascii(text, text::kCSpace);
  std::string digits;
  for (char c : t) {
    if (c != ':' && c != '-' && c != '.') digits += c;
  }
  bool ok = digits.size() == 12 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return text::hex_digit_value(c) >= 0; });
  // The digits were collected wherever separators stood, so the layout is checked on the trimmed
  // text: 12 bare digits, 12 plus 2 dots, or 12 plus 5 colons or dashes, which may be mixed.
  ok = ok && ((t.size() == 12) || (t.size() == 14 && has_shape(t, ".", 4, 3)) ||
              (t.size() == 17 && has_shape(t, ":-", 2, 6)));
  if (!ok) {
    return text::debug_quoted(text) + " is not a MAC address (expected 6 hex bytes like aa:bb:cc:dd:ee:ff)";
  }
  MacBytes m{};
  for (std::size_t i = 0; i < 6; ++i) {
    m[i] = std::uint8_t(text::hex_digit_value(digits[2 * i]) * 16 + text::hex_digit_value(digits[2 * i + 1]));
  }
  bool zeros = std::all_of(m.begin(), m.end(), [](auto b) { return b == 0x00; });
  bool ones = std::all_of(m.begin(), m.end(), [](auto b) { return b == 0xFF; });
  if (zeros || ones) return std::string("that MAC address (all zeros or all ones) cannot be woken");
  return m;
}

MagicPacket magic_packet(const MacBytes& mac) {
  MagicPacket packet{};
  std::fill(packet.begin(), packet.begin() + 6, std::uint8_t{0xFF});
  // Copy r starts at byte 6 + 6 * r; the last one, r = 15, fills bytes 96 to 101.
  for (std::size_t r = 0; r < 16; ++r) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + 6 * r);
  return packet;
}

std::optional<std::string> send_magic_packet(const MagicPacket& packet, std::uint32_t local, std::uint32_t to,
                                             std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_text(errno);
  std::optional<std::string> err;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Addresses arrive in host byte order. The port stays 0, so the system picks one.
  from.sin_addr.s_addr = htonl(local);
  int on = 1;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(port);
  dest.sin_addr.s_addr = htonl(to);
  // Linux refuses a broadcast destination without SO_BROADCAST, so it is set before the send. Each
  // branch reads errno before close can change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    err = os_text(errno);
  } else if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    err = os_text(errno);
  } else if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) < 0) {
    err = os_text(errno);
  }
  ::close(fd);
  return err;
}

}  // namespace j8::platform
