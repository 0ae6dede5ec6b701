// The daemon's request path joined to the approvals layer: the approval gate
// over the stores of the shared state, the admin routes, and the copies the
// two layers make of each other's records (caller, guard facts).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/approvals/gate.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/road/guard.hpp"

namespace j8::daemon::account {
struct AccountServices;
}
namespace j8::daemon::joins {
struct JoinServices;
}
namespace j8::daemon::files {
class UploadTable;
}
namespace j8::daemon::state {
struct DaemonState;
}
namespace j8::daemon::audit {
class AuditLog;
}
namespace j8::protect {
class ProtectedPaths;
}
namespace j8::daemon::security {
using protect::ProtectedPaths;
class PolicyStore;
struct StateIntegrity;
}

namespace j8::daemon::core {

// What Gate::check is told about a request, from what the guard found.
approvals::GateInput gate_input(const GuardFacts& facts);
// The same, with an upload chunk's or finish's subject: the destination of
// the caller's (`node`) own session in `uploads`.
approvals::GateInput gate_input(const GuardFacts& facts, const std::shared_ptr<files::UploadTable>& uploads,
                                const std::string& node);

// The gate over the state's policy, kill switch, queue, bindings and
// grants. Holds a weak reference to the state.
std::shared_ptr<approvals::Gate> make_approval_gate(const std::shared_ptr<state::DaemonState>& state);

// The services of the admin routes over the same stores. The state's stores
// must be set.
std::shared_ptr<approvals::AdminServices> make_admin_services(const std::shared_ptr<state::DaemonState>& state);

// The services of the join and trust routes over the same stores.
std::shared_ptr<joins::JoinServices> make_join_services(const std::shared_ptr<state::DaemonState>& state);
// The account routes' services over the daemon's data directory.
std::shared_ptr<account::AccountServices> make_account_services(const std::shared_ptr<state::DaemonState>& state);

// Sets state->approval_gate to Gate::check over make_approval_gate.
void wire_approval_gate(const std::shared_ptr<state::DaemonState>& state);

// What the shared state is made with, opened from the data directory: the
// audit log (its chain checked in the background), the state integrity key
// (logged) and the table of protected places side by side, then the policy
// and the kill switch.
struct SecurityBase {
  std::shared_ptr<audit::AuditLog> audit;
  std::shared_ptr<const security::StateIntegrity> key;
  std::shared_ptr<security::PolicyStore> policy;
  std::shared_ptr<approvals::KillSwitch> kill;
  std::shared_ptr<const security::ProtectedPaths> protected_paths;
};
boost::asio::awaitable<SecurityBase> open_security_base(std::filesystem::path data);

// The rest of the security layer on `state`, whose integrity key is set:
// the approval queue, the grants, the approver keys, caller bindings and
// joined trust of `data`, presence, the approval
// gate and the identity proofs. A join apply that a crash interrupted is
// undone here, before anything is served.
boost::asio::awaitable<void> open_security(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);

// Watches the policy, approver-key, joined-trust and audit files until the
// daemon ends.
void start_security_watch(const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core
