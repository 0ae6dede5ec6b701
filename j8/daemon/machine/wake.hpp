// Wake-on-LAN: the choice of interfaces to send from and the send of the
// magic packet (platform/wake_on_lan.hpp) to UDP port 9 from each. Blocking;
// callers run it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/device_records/machine.hpp"
#include "base/json/record.hpp"
#include "platform/wake_on_lan.hpp"

namespace j8::daemon::machine {

using platform::MacBytes;
using platform::parse_mac;

struct WakeBody {
  std::string mac;
  std::optional<std::string> broadcast;
};

struct WakeSent {
  std::string iface;
  std::string from;
  std::string to;
};
struct WakeFailed {
  std::string iface;
  std::string error;
};
struct WakeAnswer {
  bool ok = true;
  std::string mac;
  std::vector<WakeSent> sent;
  std::vector<WakeFailed> failed;
};

struct WakeTarget {
  std::string iface;
  std::uint32_t address = 0;    // host order
  std::uint32_t broadcast = 0;  // host order
  bool operator==(const WakeTarget&) const = default;
};

// At most 16 targets from `entries` in their order: IPv4, not virtual, not
// loopback, link-local or tailnet; to `broadcast` or the subnet's own.
std::vector<WakeTarget> wake_targets(const std::vector<device_records::LanEntry>& entries,
                                     std::optional<std::uint32_t> broadcast);

// Throws ApiError (bad_request, unavailable, internal) with the texts
// people see.
WakeAnswer send_wake_on_lan(std::string_view mac, const std::optional<std::string>& broadcast,
                            const std::vector<device_records::LanEntry>& interfaces);

std::string wake_note(const WakeAnswer& a);

}  // namespace j8::daemon::machine

template <>
struct j8::json::Record<j8::daemon::machine::WakeBody> {
  using T = j8::daemon::machine::WakeBody;
  static constexpr std::string_view name = "WakeBody";
  static constexpr auto members = std::make_tuple(field("mac", &T::mac), field("broadcast", &T::broadcast));
};
template <>
struct j8::json::Record<j8::daemon::machine::WakeSent> {
  using T = j8::daemon::machine::WakeSent;
  static constexpr std::string_view name = "WakeSent";
  static constexpr auto members =
      std::make_tuple(field("iface", &T::iface), field("from", &T::from), field("to", &T::to));
};
template <>
struct j8::json::Record<j8::daemon::machine::WakeFailed> {
  using T = j8::daemon::machine::WakeFailed;
  static constexpr std::string_view name = "WakeFailed";
  static constexpr auto members = std::make_tuple(field("iface", &T::iface), field("error", &T::error));
};
template <>
struct j8::json::Record<j8::daemon::machine::WakeAnswer> {
  using T = j8::daemon::machine::WakeAnswer;
  static constexpr std::string_view name = "WakeAnswer";
  static constexpr auto members = std::make_tuple(field("ok", &T::ok), field("mac", &T::mac),
                                                  field("sent", &T::sent), field("failed", &T::failed));
};
