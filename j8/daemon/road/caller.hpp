// Who made a request and how it reached the daemon. A plain value: the gates
// build it once and every reader takes a copy from the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "j8/daemon/road/ip.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::daemon::audit {
struct AuditCaller;
}

namespace j8::daemon::state {

enum class CallerVia : std::uint8_t { tailnet = 0, local = 1, connect = 2, direct = 3 };

struct TailnetNode {
  std::string stable_id;
  bool operator==(const TailnetNode&) const = default;
};
struct AccountDevice {
  std::string key;  // the device key's bytes
  bool operator==(const AccountDevice&) const = default;
};
using CallerKey = std::variant<TailnetNode, AccountDevice>;

struct Caller {
  static constexpr std::string_view extension_type_name = "j8::daemon::state::Caller";

  CallerKey key;
  std::string node;
  std::string user;
  std::string id;  // the node's stable id, or "j8dev:" and the device key
  std::string label;
  IpAddress ip;
  bool is_local = false;
  CallerVia via = CallerVia::tailnet;
  // A program on this machine: its connection to us (IPv4 only).
  std::optional<platform::LocalCaller> connection;

  static Caller tailnet(std::string node, std::string login, IpAddress ip, bool is_local, std::string stable_id);
  static Caller local(std::string node, std::string login, IpAddress ip, std::string stable_id);
  static Caller account_device(std::string_view key, std::string_view device_name);

  // The audit record's caller_ip: the address, "connect" or "direct".
  std::string ip_text() const;
  // The audit record's route: "connect", "direct", or empty for the tailnet.
  std::string_view route() const;
  // Over the account's link (connect or direct), not Tailscale or loopback.
  bool over_account_link() const { return via == CallerVia::connect || via == CallerVia::direct; }
  // A program of this machine (never over the account's link).
  bool on_this_machine() const { return (via == CallerVia::local || is_local) && !over_account_link(); }
  // The account device's key; none for a tailnet or local caller.
  std::optional<std::string> device_id() const;
  // What the audit record takes of this caller.
  audit::AuditCaller audit_caller() const;
  bool operator==(const Caller&) const = default;
};

// "connect:" and the SHA-256 of the key as 64 lower-case hex digits.
std::string connect_caller_label(std::string_view key);
// The cleaned name (at most 48 characters), then " (" 8 hex digits ")".
std::string device_caller_label(std::string_view key, std::string_view name);

}  // namespace j8::daemon::state

namespace j8::daemon::connect {

// Put on each request by the account-link serving paths: the peer's key.
struct ConnectPeer {
  static constexpr std::string_view extension_type_name = "j8::daemon::connect::ConnectPeer";
  std::string key;
};
struct DirectPeer {
  static constexpr std::string_view extension_type_name = "j8::daemon::connect::DirectPeer";
  std::string key;
};

}  // namespace j8::daemon::connect
