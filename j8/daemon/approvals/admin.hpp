// The admin API of this layer: the approvals list and decisions (signed
// ones from other devices included), the kill switch and the audit reader.
// The handlers take their services from AdminServices, which the daemon
// builds once and which outlives the router.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "j8/daemon/approvals/caller.hpp"
#include "j8/daemon/approvals/decisions.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/audit/log.hpp"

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

struct AdminServices {
  std::shared_ptr<ApprovalQueue> queue;
  std::shared_ptr<KillSwitch> kill;
  std::shared_ptr<audit::AuditLog> audit;
  std::shared_ptr<UsedApprovals> used = std::make_shared<UsedApprovals>();
  // The approver keys in force, in file order.
  std::function<std::vector<ApproverKey>()> approver_keys;
  // Whether the caller may read what is being asked, beyond the local
  // caller (devices with a registered key, joined approvers).
  std::function<bool(const Caller&)> may_read_details;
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

// Binds approvals_list, approvals_decide, kill and audit.
void bind_admin_routes(http::Router& router, std::shared_ptr<AdminServices> services);

}  // namespace j8::daemon::approvals

template <>
struct j8::json::Record<j8::daemon::approvals::AuditQuery> {
  using T = j8::daemon::approvals::AuditQuery;
  static constexpr std::string_view name = "AuditQuery";
  static constexpr auto members = std::make_tuple(field("limit", &T::limit), field("since", &T::since));
};
