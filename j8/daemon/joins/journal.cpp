/*
 * Keeps the state that a join apply is about to change in a file, and undoes a half-done apply at
 * the next start. Recovery checks that the path is private, parses the file and, if that works,
 * lets put_back restore the record, binding, access rule and approver keys while join_lock is
 * held. A file that cannot be read leads to no rollback, just an error telling the person what to
 * check. In both cases the file is then removed and, where an audit log is set, one record tells
 * the outcome.
 */
#include "j8/daemon/joins/journal.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/joins/service.hpp"
#include "j8/daemon/security/policy.hpp"
#include "j8/daemon/joins/log_target.hpp"

// Both specializations stand ahead of write_journal and the recovery code, because a template has
// to be specialized before the first use that would instantiate it.
template <>
struct j8::json::Record<j8::daemon::joins::KeyRef> {
  using T = j8::daemon::joins::KeyRef;
  static constexpr std::string_view name = "KeyRef";
  static constexpr auto members = std::make_tuple(field("pubkey", &T::pubkey), field("label", &T::label));
};

template <>
struct j8::json::Record<j8::daemon::joins::JoinJournal> {
  using T = j8::daemon::joins::JoinJournal;
  static constexpr std::string_view name = "JoinJournal";
  static constexpr auto members = std::make_tuple(
      field("name", &T::name), field("stable_id", &T::stable_id), field("fingerprint", &T::fingerprint),
      field("key_before", &T::key_before, defaulted), field("replaced_key", &T::replaced_key, defaulted),
      field("record_before", &T::record_before, defaulted), field("binding_before", &T::binding_before, defaulted),
      field("overrides_before", &T::overrides_before));
};

namespace j8::daemon::joins {

namespace {
}

void write_journal(const std::filesystem::path& path, const JoinJournal& j) {
  fs::write_state_file(path, json::to_json(j));
}

// Does not throw. A file that is already gone is no error to std::filesystem::remove, so just a
// real failure is logged.
void remove_journal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) log::error(kLog, "could not remove {}: {}", path.string(), ec.message());
}

namespace {

// Puts back what the journal names; the failures, as texts.
std::vector<std::string> put_back(JoinServices& s, const JoinJournal& j) {
  // Each part notes its own failure and the next part still runs, so a record that cannot be saved
  // does not keep the access rule from being put back.
  std::vector<std::string> failures;
  if (auto err = s.joined->restore(j.name, j.record_before)) {
    failures.push_back(fmt::format("the record of {} could not be put back ({})", j.name, *err));
  }
  if (s.admin->bindings->rebind_if_bound_to(j.name, j.stable_id, j.binding_before) ==
      approvals::RebindResult::save_failed) {
    failures.push_back(fmt::format("the binding of {} could not be put back (saving failed)", j.name));
  }
  try {
    security::Policy before = security::from_record(j.overrides_before);
    s.admin->policy->update([&](security::Policy& p) {
      // No entry in the journal means the name had no overrides, so whatever the apply added is
      // erased. Otherwise the whole entry is replaced: if the name had run=ask and the apply made
      // it allow and added agents, it ends with run=ask alone.
      auto it = before.callers.find(j.name);
      if (it == before.callers.end()) {
        p.callers.erase(j.name);
      } else {
        p.callers[j.name] = it->second;
      }
    });
  } catch (const std::exception& e) {
    failures.push_back(fmt::format("the access rule of {} could not be put back ({})", j.name, error_chain(e)));
  }
  try {
    if (j.replaced_key) s.admin->approvers->add(j.replaced_key->pubkey, j.replaced_key->label);
    if (j.key_before) {
      s.admin->approvers->add(j.key_before->pubkey, j.key_before->label);
    } else if (!s.joined->fingerprint_in_use(j.fingerprint, j.name)) {
      s.admin->approvers->remove(j.fingerprint);
    }
  } catch (const std::exception& e) {
    failures.push_back(fmt::format("the approver keys could not be put back ({})", error_chain(e)));
  }
  return failures;
}

}  // namespace

boost::asio::awaitable<void> recover_interrupted_join(std::shared_ptr<JoinServices> s) {
  if (s->journal.empty()) co_return;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
  // the path check.
  if (!std::filesystem::exists(std::filesystem::symlink_status(s->journal, ec))) co_return;
  std::optional<JoinJournal> journal;
  std::string unreadable;
  if (auto why = fs::check_private_path_if_exists(s->journal)) {
    unreadable = *why;
  } else {
    try {
      journal = json::from_json<JoinJournal>(read_regular_file(s->journal).value_or(""));
    } catch (const std::exception& e) {
      unreadable = error_chain(e);
    }
  }
  std::string result;
  if (!journal) {
    log::error(kLog, "{} is left from an interrupted join but cannot be read ({}); check `j8 policy` and the approver keys",
               s->journal.string(), unreadable);
    result = "an interrupted join was found but its record could not be read: " + unreadable;
  } else {
    std::vector<std::string> failures;
    {
      // The braces release join_lock before the co_await below: a coroutine may resume on another
      // thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(*s->join_lock);
      failures = put_back(*s, *journal);
    }
    log::warn(kLog, "a join of {} (key {}) was interrupted before it finished; rolled back", journal->name,
              journal->fingerprint);
    result = fmt::format("rolled back an interrupted join of {} (key {})", journal->name, journal->fingerprint);
    for (auto& f : failures) {
      log::error(kLog, "join rollback at start: {}", f);
      result += "; " + f;
    }
  }
  // Comes after the rollback, so a crash in between leaves the journal for the next start to work
  // through again.
  remove_journal(s->journal);
  if (s->admin->audit) {
    // Found at start: no caller asked for this record.
    audit::AuditCaller nobody;
    nobody.ip_text = "-";
    const audit::AuditRecord r = audit::make_record(
        nobody, {.method = "POST",
                 .endpoint = "/v1/joins",
                 .scope = "admin",
                 .decision = "join:failed",
                 .args = journal ? fmt::format("join of {}", journal->name) : std::string("join"),
                 .result = result});
    auto append = s->admin->audit->append_logged(r);
    co_await std::move(append);
  }
}

}  // namespace j8::daemon::joins
