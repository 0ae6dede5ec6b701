/*
 * Checks the MAC address before anything reaches the network, builds the packet once and resolves
 * the destination anew for each port; the first failure ends the run with an exception, so port 9
 * may already have been served when port 7 fails.
 */
#include "app/stream/wol.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include "app/core/command.hpp"
#include "platform/wake_on_lan.hpp"

namespace j8::app::stream {

namespace {

// The first IPv4 address of `host`, literal or by name.
std::optional<std::uint32_t> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return a;
}

}  // namespace

void wol_send(const std::string& mac, const std::optional<std::string>& broadcast) {
  auto parsed = platform::parse_mac(mac);
  if (!std::holds_alternative<platform::MacBytes>(parsed)) throw CommandError("bad_request", "invalid MAC address");
  const platform::MagicPacket packet = platform::magic_packet(std::get<platform::MacBytes>(parsed));
  // Only an absent value falls back to the limited broadcast address.
  std::string to = broadcast.value_or("255.255.255.255");
  for (std::uint16_t port : {std::uint16_t{9}, std::uint16_t{7}}) {
    auto address = resolve_ipv4(to);
    if (!address) throw j8::Error("no addresses to send data to");
    if (auto err = platform::send_magic_packet(packet, 0, *address, port)) throw j8::Error(*err);
  }
}

}  // namespace j8::app::stream
