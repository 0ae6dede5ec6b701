/*
 * Builds the shared state from the outcome of the network decision and answers how this device
 * names itself to others. create fills in identity, audit, policy and tailnet; the service
 * pointers stay null until later start steps set them.
 */
#include "j8/daemon/core/state.hpp"

#include "j8/daemon/core/boot.hpp"
#include "base/text/ascii.hpp"
#include "j8/daemon/core/guard_steps.hpp"
#include "j8/daemon/road/net.hpp"

namespace j8::daemon::state {

DaemonState::DaemonState() { core::hand_guard_steps(*this); }

std::shared_ptr<DaemonState> DaemonState::create(std::string owner_login, std::int64_t owner_id,
                                                 std::string node_name, std::optional<Ipv4> tailnet_address,
                                                 std::shared_ptr<audit::AuditLog> audit,
                                                 std::shared_ptr<security::PolicyStore> policy,
                                                 std::shared_ptr<core::TailnetLookup> tailnet) {
  auto s = std::make_shared<DaemonState>();
  s->owner_login = std::move(owner_login);
  s->owner_id = owner_id;
  s->node_name = std::move(node_name);
  s->tailnet_address = tailnet_address;
  s->audit = std::move(audit);
  s->policy = std::move(policy);
  s->tailnet = std::move(tailnet);
  s->started_at = std::chrono::steady_clock::now();
  s->port = core::daemon_port();
  if (tailnet_address) {
    s->host_names = {tailnet_address->text(), s->device_name()};
  } else {
    s->host_names = core::allowed_local_hosts(s->node_name);
  }
  return s;
}

std::string DaemonState::self_host() const {
  // A node "Desk" without a tailnet address becomes "connect:desk".
  if (tailnet_address) return tailnet_address->text();
  return "connect:" + device_name();
}

std::string DaemonState::device_name() const {
  std::string s = node_name;
  for (auto& c : s) c = text::ascii_lower(c);
  return s;
}

}  // namespace j8::daemon::state
