// The admin API of this layer: the approvals list and decisions (signed
// ones from other devices included), the policy, the approver keys, the kill
// switch and the audit reader.
// The handlers take their services from AdminServices, which the daemon
// builds once and which outlives the router.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "j8/daemon/approvals/bindings.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/approvals/decisions.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/policy_store.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::approvals {

inline constexpr std::uint64_t kDefaultAuditLimit = 100;
inline constexpr std::uint64_t kMaxAuditLimit = 1000;

struct AuditQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> since;
};

struct ApproverAdd {
  std::string pubkey;
  std::string label;
};

struct AdminServices {
  std::shared_ptr<ApprovalQueue> queue;
  std::shared_ptr<security::PolicyStore> policy;
  std::shared_ptr<security::ApproverKeys> approvers;
  std::shared_ptr<CallerBindings> bindings;
  // The joined computers as (host name, stable id), copied under their
  // store's lock; the bindings are rebuilt from them after a policy change.
  std::function<std::vector<std::pair<std::string, std::string>>()> joined_computers;
  // Tightening a joined computer's access (the trust API): its join-table
  // entries, its grants, and its trust record (throws when it cannot be
  // written; a record that does not match is no failure).
  std::function<void(std::string_view host)> forget_join_host;
  std::function<void(std::string_view host)> revoke_grants;
  std::function<void(std::string_view host, std::string_view stable_id)> set_joined_ask_each_time;
  std::mutex rebuild_mu;  // held only while the bindings are rebuilt
  std::shared_ptr<KillSwitch> kill;
  std::shared_ptr<audit::AuditLog> audit;
  std::shared_ptr<UsedApprovals> used = std::make_shared<UsedApprovals>();
  // The approver keys in force, in file order; `approvers` when empty.
  std::function<std::vector<ApproverKey>()> approver_keys;
  // Whether the caller may read what is being asked, beyond the local
  // caller (devices with a registered key, joined approvers).
  std::function<bool(const state::Caller&)> may_read_details;
  // This machine as other devices reach it (version 2), and its device id
  // in the account (version 3).
  std::function<std::string()> self_host;
  std::function<std::string()> device_id;
  // Empties the transfer grants after an engage.
  std::function<void()> clear_grants;
  std::function<std::int64_t()> now_unix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

// Binds approvals_list, approvals_decide, kill, audit, policy_get,
// policy_put, approvers_list, approvers_add and approvers_remove.
void bind_admin_routes(http::Router& router, std::shared_ptr<AdminServices> services);
void bind_policy_routes(http::Router& router, std::shared_ptr<AdminServices> services);
void bind_approver_routes(http::Router& router, std::shared_ptr<AdminServices> services);

// The 200 reply of the policy routes: the policy's compact JSON.
http::Response policy_json_response(const security::Policy& policy);

// Blocking. Makes every allowed scope of files_write, run, agents and control
// `ask` for the host, forgets its join-table entries and grants and records
// its trust as ask-each-time; the scopes changed, in that order. Throws the
// policy update's ApiError, or internal when the trust record cannot be saved.
std::vector<http::Scope> tighten_joined_access(AdminServices& services, std::string_view host,
                                               std::string_view stable_id);

// "PolicyUpdate { default: ..., callers: ..., approval_timeout_s: ... }".
std::string debug_policy_update(const http::PolicyUpdate& u);

}  // namespace j8::daemon::approvals

template <>
struct j8::json::Record<j8::daemon::approvals::ApproverAdd> {
  using T = j8::daemon::approvals::ApproverAdd;
  static constexpr std::string_view name = "ApproverAdd";
  static constexpr auto members = std::make_tuple(field("pubkey", &T::pubkey), field("label", &T::label));
};

template <>
struct j8::json::Record<j8::daemon::approvals::AuditQuery> {
  using T = j8::daemon::approvals::AuditQuery;
  static constexpr std::string_view name = "AuditQuery";
  static constexpr auto members = std::make_tuple(field("limit", &T::limit), field("since", &T::since));
};
