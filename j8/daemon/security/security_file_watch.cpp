/*
 * Makes the security stores re-read their files, then turns the warnings they hold into audit
 * records and notifications. A pass goes in a fixed order, look, collect, report, so a refusal
 * found by the look is reported in the same pass. The endless loop awaits each pass before
 * pausing, so its passes never overlap.
 */
#include "j8/daemon/security/security_file_watch.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/security/log_targets.hpp"

namespace j8::daemon::security {

namespace asio = boost::asio;

namespace {

std::string endpoint_of(std::string_view kind) {
  if (kind == "policy") return "policy.json";
  if (kind == "joined") return "joined.json";
  // Any kind other than policy and joined ends up here, not only "approvers".
  return "approvers.json";
}
}  // namespace

audit::AuditRecord tampered_file_record(const IntegrityWarning& w, std::string caller_ip) {
  return audit::make_record(
      audit::no_caller(std::move(caller_ip)),
      {.method = "-",
       .endpoint = endpoint_of(w.kind),
       .scope = "admin",
       .decision = fmt::format("deny:{}-tampered", w.kind),
       .args = w.reason,
       .result = fmt::format("refused; the last good state stays in force; the file was moved to {}", w.moved_to),
       .duration_ms = std::nullopt});
}

std::string tampered_file_notice(std::string_view kind) {
  return fmt::format(
      "J8 refused an outside change to its {} file and kept the previous settings. Run `j8 doctor` for details.", kind);
}

asio::awaitable<std::size_t> security_file_watch_pass(const SecurityFileWatch& watch) {
  // 1. Each store looks at its file (blocking reads) and refuses outside edits.
  PolicyStore* policy = watch.policy;
  ApproverKeys* approvers = watch.approvers;
  // current() is called for its check of the file, so the result is dropped. The lambda copies the
  // raw pointers, so both stores must outlive the blocking call.
  auto look = async::run_blocking([policy, approvers] {
    if (policy) (void)policy->current();
    if (approvers) (void)approvers->current();
  });
  co_await std::move(look);

  // 2. Take every pending warning, each list under its own lock.
  std::vector<IntegrityWarning> pending;
  // The joined store is not asked to look again; only warnings already in its list are collected.
  for (IntegrityWarnings* list : {policy ? &policy->warnings() : nullptr,
                                  approvers ? &approvers->warnings() : nullptr, watch.joined}) {
    if (!list) continue;
    for (auto& w : list->take_all()) pending.push_back(std::move(w));
  }
  if (pending.empty()) co_return 0;

  // 3. Report each: an audit record, then a notification.
  std::string ip = "127.0.0.1";
  // The loopback address stays when no lookup is set or the lookup has no answer.
  if (watch.own_address) {
    if (auto a = watch.own_address()) ip = *a;
  }
  for (const auto& w : pending) {
    if (watch.audit) {
      audit::AuditRecord r = tampered_file_record(w, ip);
      auto append = watch.audit->append_logged(r);
      co_await std::move(append);
    }
    // The notification comes after the audit append, and a notifier that throws must not keep the
    // remaining warnings from being reported.
    if (watch.notify) {
      try {
        watch.notify(kTamperedTitle, tampered_file_notice(w.kind));
      } catch (const std::exception& e) {
        log::debug(kIntegrityLog, "the notification could not be shown: {}", e.what());
      }
    }
  }
  co_return pending.size();
}

asio::awaitable<void> security_file_watch(SecurityFileWatch watch) {
  for (;;) {
    auto pass = security_file_watch_pass(watch);
    co_await std::move(pass);
    // The pause starts when a pass has ended, so the time between starts is the period plus the
    // pass's own length.
    auto pause = async::sleep_for(kSecurityFileWatchPeriod);
    co_await std::move(pause);
  }
}

}  // namespace j8::daemon::security
