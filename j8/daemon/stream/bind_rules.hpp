// The rules for the one IPv4 address the streaming host may listen on: the
// configured bind address judged, the LAN address chosen from the default
// routes, and the words of every refusal. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace j8::daemon::stream {

using Ipv4 = std::uint32_t;  // host order

struct StreamBindError {
  enum class Kind {
    NotUsable,
    NotIpv4,
    NoTailnetAddress,
    NotSetUp,
    NoDefaultRoute,
    NoPrivateAddress,
    SeveralPrivateAddresses,
    PublicAddress,
    OtherTailnetAddress
  };
  Kind kind = Kind::NotSetUp;
  Ipv4 address = 0, other = 0;
  std::string text_value;  // the configured text, the interface's name or the reason
  std::string reason;
  std::vector<Ipv4> addresses;
  std::string text() const;
  // The bound state is then a misconfiguration (not merely unknown).
  bool misconfigured() const {
    return kind == Kind::NotUsable || kind == Kind::NotIpv4 || kind == Kind::OtherTailnetAddress;
  }
};

enum class BindKind { tailnet, lan };
struct StreamBind {
  BindKind kind = BindKind::tailnet;
  Ipv4 address = 0;
};

std::variant<Ipv4, StreamBindError> classify_stream_address(Ipv4 address, bool want_lan);
std::variant<StreamBind, StreamBindError> check_stream_bind_address(std::optional<std::string_view> configured,
                                                                    std::optional<Ipv4> tailnet);

struct DefaultRoute {
  std::string interface;
  std::uint32_t metric = 0;
};
struct LanInterfaceAddress {
  std::string interface;
  Ipv4 address = 0;
  std::uint8_t prefix = 0;
};
struct LanBind {
  std::string interface;
  Ipv4 address = 0;
  std::uint8_t prefix = 0;
};
std::variant<LanBind, StreamBindError> choose_lan_bind_address(const std::vector<DefaultRoute>& routes,
                                                              const std::vector<LanInterfaceAddress>& addresses);

}  // namespace j8::daemon::stream
