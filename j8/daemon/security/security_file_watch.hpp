// The background look at the security files: every 2 s it makes the policy
// store and the approver keys re-check their files (so an outside edit is
// refused promptly), then reports every pending integrity warning once, as
// an audit record and a desktop notification.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/security/integrity.hpp"
#include "j8/daemon/security/presence.hpp"

namespace j8::daemon::security {

class PolicyStore;
class ApproverKeys;

inline constexpr std::chrono::seconds kSecurityFileWatchPeriod{2};
inline constexpr std::string_view kTamperedTitle = "J8: a security file was changed outside J8";

// What the watch reads; every pointer may be null and must outlive the task.
struct SecurityFileWatch {
  PolicyStore* policy = nullptr;
  ApproverKeys* approvers = nullptr;
  IntegrityWarnings* joined = nullptr;  // the joined-trust store's warnings
  audit::AuditLog* audit = nullptr;
  // This machine's tailnet IPv4 address, if it has one.
  std::function<std::optional<std::string>()> own_address;
  PresenceNotifier notify;
};

// The audit record of one refused file.
audit::AuditRecord tampered_file_record(const IntegrityWarning& w, std::string caller_ip);
// "J8 refused an outside change to its <kind> file and kept the previous settings. ..."
std::string tampered_file_notice(std::string_view kind);

// One pass; gives how many warnings it reported.
boost::asio::awaitable<std::size_t> security_file_watch_pass(const SecurityFileWatch& watch);
// Passes every 2 s, the first at once, until the task is cancelled.
boost::asio::awaitable<void> security_file_watch(SecurityFileWatch watch);

}  // namespace j8::daemon::security
