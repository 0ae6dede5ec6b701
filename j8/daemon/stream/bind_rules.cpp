/*
 * Sorts an IPv4 address into one class by its leading bits and the policy's ranges, then accepts
 * or refuses it by that class. check_stream_bind_address starts from configured text and falls
 * back to the tailnet address, while choose_lan_bind_address starts from routes and interface
 * addresses; both rest on class_of. Refusals come back as StreamBindError values, not exceptions,
 * and text() words them from the fields that the refusing function filled in. Nothing is kept
 * between calls.
 */
#include "j8/daemon/stream/bind_rules.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "stream-host-svc/policy.hpp"

namespace j8::daemon::stream {
namespace {

using streamhost::format_ipv4;

enum class AddressClass { unspecified, loopback, link_local, broadcast, multicast, lan, tailnet, public_ };

AddressClass class_of(Ipv4 a) {
  if (a == 0) return AddressClass::unspecified;
  if ((a >> 24) == 127) return AddressClass::loopback;
  if ((a >> 16) == 0xA9FE) return AddressClass::link_local;
  if (a == 0xFFFFFFFFu) return AddressClass::broadcast;
  if ((a >> 28) == 0xE) return AddressClass::multicast;
  if (streamhost::in_lan_range(a)) return AddressClass::lan;
  if (streamhost::in_tailnet_range(a)) return AddressClass::tailnet;
  return AddressClass::public_;
}

StreamBindError not_usable(Ipv4 a, std::string_view reason) {
  StreamBindError e;
  e.kind = StreamBindError::Kind::NotUsable;
  e.address = a;
  e.reason = std::string(reason);
  return e;
}

}  // namespace

// Each kind reads its own fields, so whoever sets a kind must fill them: text_value is the
// interface name for PublicAddress but the configured text for NotIpv4.
std::string StreamBindError::text() const {
  switch (kind) {
    case Kind::NotUsable: return fmt::format("{} cannot be the stream bind address: {}", format_ipv4(address), reason);
    case Kind::NotIpv4: return fmt::format("bind_address {} is not an IPv4 address", text_value);
    case Kind::NoTailnetAddress: return "this machine has no tailnet IPv4 address";
    case Kind::NotSetUp: return "J8 Dirure needs the same network: the stream host is not set up for this network";
    case Kind::NoDefaultRoute: return "no default route, so no active network interface to bind the stream host to";
    case Kind::NoPrivateAddress:
      return fmt::format("the active interface {} has no private (RFC1918) IPv4 address", text_value);
    case Kind::SeveralPrivateAddresses: {
      std::string list;
      for (auto a : addresses) list += (list.empty() ? "" : ", ") + format_ipv4(a);
      return fmt::format("the active interface {} has several private addresses ({}); refusing to guess", text_value, list);
    }
    case Kind::PublicAddress:
      return fmt::format("the active interface {} has the public address {}; the stream host is not started on it",
                         text_value, format_ipv4(address));
    case Kind::OtherTailnetAddress:
      return fmt::format("bind_address {} is not this machine's tailnet address {}", format_ipv4(address),
                         format_ipv4(other));
  }
  return {};
}

// want_lan picks which of the two private classes passes; the other is refused with its own
// reason, and the remaining classes are refused either way.
std::variant<Ipv4, StreamBindError> classify_stream_address(Ipv4 a, bool want_lan) {
  switch (class_of(a)) {
    case AddressClass::unspecified: return not_usable(a, "0.0.0.0 would listen on every interface");
    case AddressClass::loopback: return not_usable(a, "loopback is not reachable by other devices");
    case AddressClass::link_local: return not_usable(a, "link-local addresses are not used");
    case AddressClass::broadcast:
    case AddressClass::multicast: return not_usable(a, "multicast and broadcast addresses cannot be bound");
    case AddressClass::lan:
      if (want_lan) return a;
      return not_usable(a, "a LAN address is not a tailnet address");
    case AddressClass::tailnet:
      if (!want_lan) return a;
      return not_usable(a, "a tailnet address is not a LAN address");
    case AddressClass::public_: break;
  }
  return not_usable(a, "public addresses are never bound");
}

std::variant<StreamBind, StreamBindError> check_stream_bind_address(std::optional<std::string_view> configured,
                                                                    std::optional<Ipv4> tailnet) {
  std::string_view text = configured ? text::trim_white_space(*configured) : std::string_view();
  if (text.empty()) {
    // The default error has kind NotSetUp.
    if (!tailnet) return StreamBindError{};
    // The fallback address is judged too: a LAN address handed in as the tailnet one is refused.
    auto c = classify_stream_address(*tailnet, false);
    if (auto* e = std::get_if<StreamBindError>(&c)) return *e;
    return StreamBind{BindKind::tailnet, *tailnet};
  }
  auto parsed = text.size() <= 15 ? streamhost::parse_ipv4(text) : std::nullopt;
  if (!parsed) {
    StreamBindError e;
    e.kind = StreamBindError::Kind::NotIpv4;
    e.text_value = std::string(text);
    return e;
  }
  switch (class_of(*parsed)) {
    case AddressClass::lan: return StreamBind{BindKind::lan, *parsed};
    case AddressClass::tailnet:
      // The comparison needs a known tailnet address; with none given, any address in the tailnet
      // range is accepted.
      if (tailnet && *tailnet != *parsed) {
        StreamBindError e;
        e.kind = StreamBindError::Kind::OtherTailnetAddress;
        e.address = *parsed;
        e.other = *tailnet;
        return e;
      }
      return StreamBind{BindKind::tailnet, *parsed};
    // LAN and tailnet are handled above, so classify_stream_address can only return an error here.
    // If it ever accepted another class, std::get would throw, so such a class needs its own case.
    default: return std::get<StreamBindError>(classify_stream_address(*parsed, true));
  }
}

std::variant<LanBind, StreamBindError> choose_lan_bind_address(const std::vector<DefaultRoute>& routes,
                                                              const std::vector<LanInterfaceAddress>& addresses) {
  if (routes.empty()) {
    StreamBindError e;
    e.kind = StreamBindError::Kind::NoDefaultRoute;
    return e;
  }
  const DefaultRoute* active = &routes.front();
  for (const auto& r : routes) {
    // The lowest metric wins, and the strict comparison keeps the first route on a tie: metrics
    // 100, 50, 50 select the second.
    if (r.metric < active->metric) active = &r;
  }
  std::vector<const LanInterfaceAddress*> candidates;
  for (const auto& a : addresses) {
    if (a.interface != active->interface) continue;
    auto c = class_of(a.address);
    // One public address on the active interface refuses it outright, even when a private one was
    // already collected, so the order of the list doesn't matter.
    if (c == AddressClass::public_) {
      StreamBindError e;
      e.kind = StreamBindError::Kind::PublicAddress;
      e.text_value = active->interface;
      e.address = a.address;
      return e;
    }
    // Other classes, and LAN addresses with a prefix outside 8 to 32, are passed over without an
    // error of their own.
    if (c == AddressClass::lan && a.prefix >= 8 && a.prefix <= 32) candidates.push_back(&a);
  }
  StreamBindError e;
  e.text_value = active->interface;
  if (candidates.empty()) {
    e.kind = StreamBindError::Kind::NoPrivateAddress;
    return e;
  }
  if (candidates.size() == 1) return LanBind{active->interface, candidates[0]->address, candidates[0]->prefix};
  // Two or more candidates remain here. The same address listed twice counts as two and is refused
  // as well.
  e.kind = StreamBindError::Kind::SeveralPrivateAddresses;
  for (const auto* c : candidates) e.addresses.push_back(c->address);
  return e;
}

}  // namespace j8::daemon::stream
