// The request's caller as the approvals layer reads it. A plain value; the
// daemon core puts one into each request it routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "j8/daemon/audit/log.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::daemon::approvals {

enum class Via : unsigned char { tailnet, local, connect, direct };

struct Caller {
  static constexpr std::string_view extension_type_name = "j8::daemon::state::Caller";
  std::string node;       // the policy's caller name
  std::string stable_id;  // the node's stable id
  std::string label;      // shown to the person
  std::string user;
  std::optional<std::string> device_id;  // callers over connect or direct only
  bool local = false;
  Via via = Via::tailnet;
  std::string ip;  // address text of tailnet and local callers
  // A program on this machine: its connection to the daemon, by which the
  // presence check finds it.
  std::optional<platform::LocalCaller> connection;

  bool over_account_link() const { return via == Via::connect || via == Via::direct; }
  // The audit's caller_ip: the address, "connect" or "direct".
  std::string ip_text() const {
    if (via == Via::connect) return "connect";
    if (via == Via::direct) return "direct";
    return ip;
  }
  audit::AuditCaller audit_caller() const {
    return {ip_text(), node, user, via == Via::connect ? "connect" : via == Via::direct ? "direct" : ""};
  }
};

}  // namespace j8::daemon::approvals
