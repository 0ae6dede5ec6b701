#include "base/device_records/policy.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace j8::device_records {

Policy Policy::from_value(const boost::json::value& v) { return json::from_value<Policy>(v); }

PolicyUpdate PolicyUpdate::from_value(const boost::json::value& v) { return json::from_value<PolicyUpdate>(v); }

bool connect_caller_name_ok(std::string_view caller) {
  constexpr std::string_view prefix = "connect:";
  if (!caller.starts_with(prefix)) return true;
  std::string_view key = caller.substr(prefix.size());
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Policy apply_update(const Policy& current, const PolicyUpdate& update, const PolicyValidator& validate) {
  Policy next = current;
  if (update.default_) {
    for (const auto& [scope, mode] : *update.default_) next.default_[scope] = mode;
  }
  if (update.callers) next.callers = *update.callers;
  if (update.approval_timeout_s) {
    std::uint64_t t = *update.approval_timeout_s;
    if (t < 1 || t > kMaxApprovalTimeoutS) {
      throw Error(fmt::format("approval_timeout_s must be 1..={}", kMaxApprovalTimeoutS));
    }
    next.approval_timeout_s = t;
  }
  if (validate) {
    if (auto problem = validate(next)) throw Error(*problem);
  }
  for (const auto& [caller, scopes] : next.callers) {
    if (!connect_caller_name_ok(caller)) {
      throw Error(fmt::format(
          "{} is not an R8 Aririre policy key: Connect devices are keyed by their device key (`connect:` and 64 hex "
          "characters, shown by `j8 connect devices`), not by name",
          caller));
    }
  }
  return next;
}

std::string policy_json(const Policy& p) { return json::to_json_pretty(p); }

}  // namespace j8::device_records
