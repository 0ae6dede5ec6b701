// The join runner and the apply: one detached task per created join.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/escape.hpp"
#include "j8/daemon/approvals/decisions.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/prompt_texts.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/joins/access_rule.hpp"
#include "j8/daemon/joins/journal.hpp"
#include "j8/daemon/joins/service.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/joins/log_target.hpp"

namespace j8::daemon::joins {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Longest delay before the race in run_join notices a join that ended without waking its waiter,
// as one that runs out of time does.
constexpr std::chrono::milliseconds kPollEvery{250};
// Longest gap between two looks at the join while its code is awaited; a wake of the waiter cuts
// it short.
constexpr std::chrono::seconds kCodeLook{1};
constexpr std::chrono::seconds kStreamPreauth{600};

// What plan_join settles before the person is asked. The prompt is worded from it and the apply
// compares the stores with it, so a change made while the prompt was open stops the join instead
// of going unnoticed.
struct JoinPlan {
  // Stable id the name was bound to at planning time, none if it was unbound; bind_for_join gets
  // it as the expected holder.
  std::optional<std::string> bound_to;
  bool replacing = false;
  bool stream_wanted = false;
  bool stream_allowed = false;
};

// What an apply has changed so far, read by rollback_join. A step is marked once it has succeeded,
// so a step that failed is not undone. key_before and record are read ahead of their steps and
// count only together with new_key and recorded.
struct JoinUndo {
  std::optional<RuleUndo> rule;
  std::optional<security::ApproverKeyInfo> replaced_key;
  bool new_key = false;
  // The entry this same key had before the join, if it was registered already. Rollback then puts
  // that entry back, with its label, instead of removing the key.
  std::optional<security::ApproverKeyInfo> key_before;
  bool bound = false;
  std::optional<std::string> binding;
  bool recorded = false;
  std::optional<Joined> record;
  bool stream_preauthorised = false;
};

enum class ApplyKind { applied, locked, failed };
struct ApplyResult {
  ApplyKind kind = ApplyKind::failed;
  bool stream_preauthorised = false;
  // Scopes the access rule write reported as kept. They reach the asker by name in the outcome,
  // and control among them rules out the stream's preauthorisation.
  std::vector<security::Scope> kept;
  std::string error;
  std::vector<std::string> undo_failures;
};

// Faults for the end-to-end tests, named by the apply's steps.
// J8_TEST_JOIN_CRASH=<step> ends the process right after that step, as a
// crash between two steps would ("1" stands for "key");
// J8_TEST_JOIN_FAIL=<step> makes that step fail as a failed save would.
enum class ApplyStep { none, key, binding, rule, record };

// An unset variable and an unknown step name both give none, so a misspelt step injects nothing.
ApplyStep step_from_env(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v) return ApplyStep::none;
  std::string_view s(v);
  if (s == "1" || s == "key") return ApplyStep::key;
  if (s == "binding") return ApplyStep::binding;
  if (s == "rule") return ApplyStep::rule;
  if (s == "record") return ApplyStep::record;
  return ApplyStep::none;
}

// Both variables are read once, while the program's globals are initialised; changing the
// environment later has no effect.
const ApplyStep testing_crash_after = step_from_env("J8_TEST_JOIN_CRASH");
const ApplyStep testing_fail_at = step_from_env("J8_TEST_JOIN_FAIL");

void testing_after(ApplyStep step) {
  // _Exit runs no destructors, so the journal stays on disk just as it would after a real crash.
  if (testing_crash_after == step) std::_Exit(137);
}

// Throws as the step's store does when its file cannot be saved.
void testing_before(ApplyStep step) {
  if (testing_fail_at == step) throw Error("injected fault: the file could not be saved");
}

// Without a kill switch among the services, nothing counts as engaged.
bool kill_engaged(const JoinServices& s) { return s.admin->kill && s.admin->kill->engaged(); }

}  // namespace

// The references and the view must outlive the coroutine; the callers here await it at once from
// the frame that owns them. The record is a local for the same reason: it has to last until the
// append has finished.
asio::awaitable<void> audit_join(const JoinServices& s, const state::Caller& caller, std::string_view id,
                                 std::string decision, std::string result) {
  if (!s.admin->audit) co_return;
  const audit::AuditRecord r = audit::make_record(caller.audit_caller(), {.method = "POST",
                                                                          .endpoint = "/v1/joins",
                                                                          .scope = "admin",
                                                                          .decision = std::move(decision),
                                                                          .args = fmt::format("join {}", id),
                                                                          .result = std::move(result)});
  auto append = s.admin->audit->append_logged(r);
  co_await std::move(append);
}

namespace {

std::string scope_list(const std::vector<security::Scope>& scopes) {
  std::string out;
  for (auto sc : scopes) {
    if (!out.empty()) out += ", ";
    out += http::scope_name(sc);
  }
  return out;
}

// The text starts with "; " because it is glued to the end of a message. Failures "a" and "b" on
// desk give "; some changes could not be undone on desk (a; b); check its access settings", and no
// failures give an empty string.
std::string undo_failure_suffix(const std::vector<std::string>& failures, std::string_view machine) {
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return fmt::format("; some changes could not be undone on {} ({}); check its access settings", machine, joined);
}

// Returns a copy, so what was found stays usable after the key store has changed.
std::optional<security::ApproverKeyInfo> key_entry_with_pubkey(JoinServices& s, std::string_view pubkey) {
  for (auto& k : s.admin->approvers->snapshot()) {
    if (k.pubkey == pubkey) return k;
  }
  return std::nullopt;
}

// Undoes the marked steps from last to first and gathers what went wrong as text instead of
// stopping, so one store that cannot be saved does not keep the others from being restored. The
// caller holds join_lock. The grants go before the binding, so that the name is not handed back
// while it still carries what the join granted.
std::vector<std::string> rollback_join(JoinServices& s, const std::string& name, const NewJoin& req,
                                       const std::string& fingerprint, JoinUndo& u) {
  std::vector<std::string> failures;
  // Runs whether or not a preauthorisation was made; a host without one is left as it is.
  s.table->forget_host(name);
  bool keep_binding = false;
  if (u.rule) {
    try {
      // Scopes that somebody changed since the join wrote them are returned and left alone; they
      // are reported, not overwritten.
      auto skipped = restore_join_access_rule(*s.admin->policy, *u.rule);
      if (!skipped.empty()) {
        log::warn(kLog, "join: rollback skipped for {} of {}: changed concurrently", scope_list(skipped), name);
        failures.push_back(fmt::format("rollback skipped: {} of {} changed concurrently", scope_list(skipped), name));
      }
    } catch (const std::exception& e) {
      log::error(kLog, "join: could not put the access rule of {} back: {}", name, error_chain(e));
      failures.push_back(fmt::format("the access rule of {} could not be put back ({})", name, error_chain(e)));
      // Second choice when the old rule cannot be restored: take away what the join granted. If
      // that cannot be saved either, the grants are dropped from the policy in memory, and the
      // disk may still hold them at the next start.
      try {
        revoke_join_grants(*s.admin->policy, *u.rule);
        failures.push_back(fmt::format("instead, what the join granted to {} was taken away", name));
      } catch (const std::exception& e2) {
        revoke_join_grants_in_memory(*s.admin->policy, *u.rule);
        failures.push_back(fmt::format(
            "what the join granted to {} could not be taken away on disk ({}); it is taken away in the policy in "
            "force only until j8d restarts, so fix the disk and check `j8 policy`",
            name, error_chain(e2)));
        failures.push_back(fmt::format(
            "{} stays bound to the computer that joined and its predecessor's key stays removed, so nothing else "
            "inherits those grants",
            name));
        // With the grants possibly still on disk, giving the name back to its earlier holder would
        // hand them to a different computer after a restart.
        keep_binding = true;
      }
    }
  }
  // Record, binding and the replaced computer's key go back together or not at all. The joining
  // key further down is taken out in both cases.
  if (!keep_binding) {
    if (u.recorded) {
      if (auto err = s.joined->restore(name, u.record)) {
        log::error(kLog, "join: could not put the record of {} back: {}", name, *err);
        failures.push_back(fmt::format("the record of {} could not be put back ({})", name, *err));
      }
    }
    if (u.bound) {
      // Puts the old binding back provided the name is still bound to the computer that joined, so
      // a binding made by somebody else in the meantime survives.
      switch (s.admin->bindings->rebind_if_bound_to(name, req.stable_id, u.binding)) {
        case approvals::RebindResult::changed: break;
        case approvals::RebindResult::unchanged:
          log::warn(kLog, "join: rollback skipped for the binding of {}: changed concurrently", name);
          failures.push_back(fmt::format("rollback skipped: the binding of {} changed concurrently", name));
          break;
        case approvals::RebindResult::save_failed:
          failures.push_back(fmt::format("the binding of {} could not be put back (saving failed)", name));
          break;
      }
    }
    if (u.replaced_key) {
      try {
        s.admin->approvers->add(u.replaced_key->pubkey, u.replaced_key->label);
      } catch (const std::exception& e) {
        log::error(kLog, "join: could not put the replaced computer's approver key back: {}", error_chain(e));
        failures.push_back(
            fmt::format("the approver key of the replaced computer could not be put back ({})", error_chain(e)));
      }
    }
  }
  if (u.new_key) {
    try {
      // Example: a key registered as "laptop" joins again as "desk". Its old entry is added again
      // with "laptop"; removing it would cost the computer a key it had before the join. A key
      // that was new is removed by its fingerprint.
      if (u.key_before) {
        s.admin->approvers->add(u.key_before->pubkey, u.key_before->label);
      } else {
        s.admin->approvers->remove(fingerprint);
      }
    } catch (const std::exception& e) {
      log::error(kLog, "join: could not take the approver key {} back out: {}", fingerprint, error_chain(e));
      failures.push_back(
          fmt::format("the new approver key {} could not be taken back out ({})", fingerprint, error_chain(e)));
    }
  }
  return failures;
}

// Does the store work of a join on a blocking thread: journal, key, binding, access rule, record,
// then the stream's preauthorisation. Problems found before the key is registered return directly,
// as there is nothing to undo; later ones go through fail, which rolls back. out.kind starts as
// failed, so the early returns only set the error.
ApplyResult apply_join_blocking(JoinServices& s, const NewJoin& req, const JoinPlan& plan,
                                const std::string& fingerprint) {
  ApplyResult out;
  if (kill_engaged(s)) {
    out.kind = ApplyKind::locked;
    return out;
  }
  // Held until the function returns, rollback included, so the state read for the journal and for
  // the undo is not changed by another join.
  std::lock_guard lock(*s.join_lock);
  // The stores are keyed by this normalised name. The stream table gets req.node as it came and
  // normalises hosts itself.
  const std::string name = security::normalize_caller_name(req.node);
  JoinUndo u;
  // u is captured by reference, so the rollback sees the steps marked up to the moment of the
  // call.
  auto fail = [&](std::string error) {
    out.kind = ApplyKind::failed;
    out.error = std::move(error);
    out.undo_failures = rollback_join(s, name, req, fingerprint, u);
    return out;
  };
  {
    auto parsed = security::parse_public_key(req.pubkey);
    if (auto* bad = std::get_if<std::string>(&parsed)) {
      out.error = *bad;
      return out;
    }
  }
  // Has to come before the key is added; afterwards the lookup would find the join's own entry.
  u.key_before = key_entry_with_pubkey(s, req.pubkey);
  // The journal notes what the stores held before the first change, so an apply cut off halfway
  // leaves a description of the state to return to. An empty path turns it off.
  if (!s.journal.empty()) {
    JoinJournal j;
    j.name = name;
    j.stable_id = req.stable_id;
    j.fingerprint = fingerprint;
    if (u.key_before) j.key_before = KeyRef{u.key_before->pubkey, u.key_before->label};
    j.record_before = s.joined->get(name);
    if (j.record_before) {
      // The key of the name's recorded computer is noted if it is registered, before it is known
      // whether this apply will remove it.
      for (auto& k : s.admin->approvers->snapshot()) {
        if (k.fingerprint == j.record_before->approver_fingerprint) j.replaced_key = KeyRef{k.pubkey, k.label};
      }
    }
    j.binding_before = s.admin->bindings->bound_node(name);
    // A policy reduced to this one name, so the journal holds no other caller's overrides. A name
    // without overrides leaves it empty.
    security::Policy only;
    security::Policy now = s.admin->policy->current();
    if (auto it = now.callers.find(name); it != now.callers.end()) only.callers[name] = it->second;
    j.overrides_before = security::to_record(only);
    try {
      write_journal(s.journal, j);
    } catch (const std::exception& e) {
      // Without a journal the join stops here, before its first change.
      out.error = "recording the join before its changes: " + error_chain(e);
      return out;
    }
  }
  // The journal goes once the apply has finished or been rolled back.
  struct JournalDone {
    const std::filesystem::path& path;
    // Runs on each way out, after the rollback that fail performs. This object is declared after
    // the lock and is therefore destroyed before it is released; otherwise it could delete the
    // journal of the next join.
    ~JournalDone() {
      if (!path.empty()) remove_journal(path);
    }
  } journal_done{s.journal};
  try {
    testing_before(ApplyStep::key);
    s.admin->approvers->add(req.pubkey, req.label);
  } catch (const std::exception& e) {
    // The key was not added, so there is nothing to roll back and fail is not needed.
    out.error = "registering the key: " + error_chain(e);
    return out;
  }
  u.new_key = true;
  testing_after(ApplyStep::key);
  // A caller on this machine gets its key registered and nothing else: no binding, access rule or
  // record.
  if (!req.caller_is_local) {
    auto entry = s.joined->get(name);
    // The person was not told of a replacement, so a different computer that took the name since
    // then stops the join.
    if (!plan.replacing && entry && entry->stable_id != req.stable_id) {
      return fail("the name changed hands while the prompt was open");
    }
    // The recorded key is dropped when the name now joins with another one, which includes the
    // same computer coming back with a new key. It stays if it is the joining key or if the joined
    // store reports it as still in use.
    if (entry && entry->approver_fingerprint != fingerprint &&
        !s.joined->fingerprint_in_use(entry->approver_fingerprint, name)) {
      for (auto& k : s.admin->approvers->snapshot()) {
        if (k.fingerprint != entry->approver_fingerprint) continue;
        try {
          s.admin->approvers->remove(k.fingerprint);
          // Marked after the removal succeeded; k is an entry of the snapshot, so its label is
          // still there for putting the key back.
          u.replaced_key = k;
        } catch (const std::exception& e) {
          return fail("removing the replaced computer's key: " + error_chain(e));
        }
        break;
      }
    }
    approvals::JoinBinding bound;
    // Passing the holder seen before the prompt makes this a compare and set: it fails if the name
    // was bound, unbound or rebound since planning. An injected fault skips the call and leaves
    // bound at its defaults.
    if (testing_fail_at != ApplyStep::binding) bound = s.admin->bindings->bind_for_join(name, req.stable_id, plan.bound_to);
    if (!bound.bound) {
      auto now = s.admin->bindings->bound_node(name);
      return fail(fmt::format("the name changed hands while the prompt was open (now bound to {})",
                              now.value_or("nobody")));
    }
    u.bound = true;
    u.binding = bound.previous;
    if (plan.replacing) s.joined->force_ask(name);
    testing_after(ApplyStep::binding);
    try {
      testing_before(ApplyStep::rule);
      auto rule = write_join_access_rule(*s.admin->policy, name, req.trust, plan.replacing, plan.stream_wanted,
                                         plan.stream_allowed);
      // The undo is stored only if the write returned. When it throws, u.rule stays empty and the
      // rollback starts with the binding.
      u.rule = rule.undo;
      out.kept = rule.kept;
    } catch (const ApiError& e) {
      return fail("writing the access rule: " + e.display());
    } catch (const std::exception& e) {
      return fail("writing the access rule: " + error_chain(e));
    }
    testing_after(ApplyStep::rule);
    // Read before insert overwrites it; none means the name had no record.
    u.record = s.joined->get(name);
    auto err = testing_fail_at == ApplyStep::record ? std::optional<std::string>("injected fault: the file could not be saved")
                                                    : s.joined->insert(name, req.stable_id, fingerprint, req.trust);
    // The joined store reports a failed save as text, not as an exception.
    if (err) return fail("saving the record of who joined: " + *err);
    u.recorded = true;
    testing_after(ApplyStep::record);
  }
  // Even a plan that allows the stream gives no preauthorisation when control was kept. A local
  // caller cannot get this far, since its plan has stream_allowed false.
  const bool control_kept = std::find(out.kept.begin(), out.kept.end(), security::Scope::control) != out.kept.end();
  if (plan.stream_allowed && !control_kept && req.stream_client_id) {
    // Takes the table's mutex while join_lock is held. The table does not know join_lock, so the
    // order is fixed: join_lock first, then the table.
    out.stream_preauthorised = s.table->preauthorise_stream(req.node, *req.stream_client_id, kStreamPreauth);
    u.stream_preauthorised = out.stream_preauthorised;
  }
  // The kill switch may have been engaged after the first look or while waiting for the lock. In
  // that case the finished work is taken back, the key included.
  if (kill_engaged(s)) {
    out.kind = ApplyKind::locked;
    out.undo_failures = rollback_join(s, name, req, fingerprint, u);
    return out;
  }
  out.kind = ApplyKind::applied;
  return out;
}

// Carries a confirmed join to its end: claim it in the table, record the intent, run the blocking
// apply, then publish the outcome or the failure. The order matters: nothing is changed before the
// claim and the intent both succeeded. The reference parameters belong to run_join's frame, which
// waits for this coroutine.
asio::awaitable<void> apply_join(std::shared_ptr<JoinServices> s, const state::Caller& caller,
                                 const std::string& id, const NewJoin& req, const std::string& fingerprint,
                                 const JoinPlan& plan, bool with_code) {
  const std::string machine = machine_text(*s);
  if (kill_engaged(*s)) {
    std::string text = fmt::format("locked: the kill switch is engaged on {}; nothing was changed", machine);
    // finish is false when the join had ended already; that end stands and no locked row is
    // written.
    if (s->table->finish(id, {JoinStateKind::failed, text})) {
      auto a = audit_join(*s, caller, id, "join:locked", text);
      co_await std::move(a);
    }
    co_return;
  }
  // This is the claim. Just one caller can move a join out of pending, so a cancel or expiry that
  // came first wins, and one that comes later finds the join no longer pending.
  if (!s->table->finish(id, {JoinStateKind::confirmed, {}})) {
    auto a = audit_join(*s, caller, id, "join:ignored", "the join had already expired or been cancelled; nothing was changed");
    co_await std::move(a);
    co_return;
  }
  const std::string c = with_code ? ", confirmed on this machine with the join's code" : "";
  std::string args = fmt::format("join {}: register approver key {} ({}){} for {} at trust {}{}{}", id, fingerprint,
                                 req.label, req.caller_is_local ? "" : " and write its access rule", req.node,
                                 trust_name(req.trust),
                                 plan.replacing ? ", replacing the computer previously known by that name" : "", c);
  // C++ does not allow co_await inside a catch handler, so the failure is kept here and dealt with
  // after the try block.
  std::optional<std::string> intent_failure;
  try {
    // Handed over as a pointer, so it must stay in this frame until the intent is written.
    auto who = caller.audit_caller();
    auto intent = audit::audit_security_intent(*s->admin->audit, &who, "POST", "/v1/joins", "admin", args);
    co_await std::move(intent);
  } catch (const std::exception& e) {
    intent_failure = e.what();
  }
  if (intent_failure) {
    // A join that cannot be logged in advance is not applied; fail_apply turns the confirmed state
    // into failed.
    s->table->fail_apply(id, fmt::format("could not record the join in {}'s audit log; nothing was changed", machine));
    auto a = audit_join(*s, caller, id, "join:failed", *intent_failure);
    co_await std::move(a);
    co_return;
  }
  std::optional<ApplyResult> result;
  std::string task_error;
  try {
    // The job owns copies of its data and a share of the services, so the blocking thread does not
    // depend on this coroutine's references.
    auto job = [s, req, plan, fingerprint] { return apply_join_blocking(*s, req, plan, fingerprint); };
    auto run = async::run_blocking(std::move(job));
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    task_error = error_chain(e);
  }
  // No result means the job threw. How far it got is unknown, so the message does not claim that
  // nothing was changed.
  if (!result) {
    log::error(kLog, "join {}: the task applying it failed: {}", id, task_error);
    s->table->fail_apply(id, fmt::format("could not finish joining {}; check its access settings", machine));
    auto a = audit_join(*s, caller, id, "join:failed", "the task applying the join failed");
    co_await std::move(a);
    co_return;
  }
  const std::string suffix = undo_failure_suffix(result->undo_failures, machine);
  switch (result->kind) {
    case ApplyKind::applied: {
      log::warn(kLog, "join {}: {} joined {} (key {}, trust {})", id, req.node, machine, fingerprint,
                trust_name(req.trust));
      JoinOutcome o;
      o.approver_fingerprint = fingerprint;
      for (auto sc : result->kept) o.kept.emplace_back(http::scope_name(sc));
      o.trust = req.trust;
      o.stream_preauthorised = result->stream_preauthorised;
      // From here on join_view shows the join as approved; until now the confirmed join was shown
      // as pending.
      s->table->set_outcome(id, std::move(o));
      auto a = audit_join(*s, caller, id, "join:approved",
                          fmt::format("{} joined, key {}, trust {}{}", req.node, fingerprint, trust_name(req.trust), c));
      co_await std::move(a);
      break;
    }
    case ApplyKind::locked: {
      log::warn(kLog, "join {}: the kill switch was engaged while it was applied; rolled back", id);
      std::string t1 = fmt::format("locked: the kill switch is engaged on {}; nothing was changed{}", machine, suffix);
      s->table->fail_apply(id, t1);
      auto a = audit_join(*s, caller, id, "join:locked", "rolled back: " + t1);
      co_await std::move(a);
      break;
    }
    case ApplyKind::failed: {
      log::error(kLog, "join {}: could not apply, rolled back: {}", id, result->error);
      // "nothing was changed" is said only after a complete rollback. With one failed undo step
      // the text becomes "it was stopped", followed by what could not be undone.
      std::string t2 = fmt::format("could not finish joining {}; {}{}", machine,
                                   result->undo_failures.empty() ? "nothing was changed" : "it was stopped", suffix);
      s->table->fail_apply(id, t2);
      auto a = audit_join(*s, caller, id, "join:failed", "rolled back: " + result->error + suffix);
      co_await std::move(a);
      break;
    }
  }
}

// Reads the stores without changing them. A name counts as replaced when it is bound to another
// stable id or, failing that, when its record names another one; a caller on this machine replaces
// nobody.
JoinPlan plan_join(JoinServices& s, const NewJoin& req) {
  JoinPlan p;
  const std::string name = security::normalize_caller_name(req.node);
  p.bound_to = s.admin->bindings->bound_node(name);
  if (!req.caller_is_local) {
    if (p.bound_to && *p.bound_to != req.stable_id) {
      p.replacing = true;
    } else if (auto e = s.joined->get(name); e && e->stable_id != req.stable_id) {
      p.replacing = true;
    }
  }
  security::Policy policy = s.admin->policy->current();
  // Changes the local copy alone. A replaced computer's overrides must not decide what the new one
  // may do, so the control mode is worked out as if they were gone.
  if (p.replacing) drop_overrides(policy, name);
  security::Mode control = policy.decide(name, security::Scope::control);
  p.stream_wanted = req.streaming && req.trust == Trust::full && !req.caller_is_local;
  // Allowed when control is granted outright or after asking. With trust ask, stream_wanted is
  // false already and the policy makes no difference.
  p.stream_allowed = p.stream_wanted && (control == security::Mode::allow || control == security::Mode::ask);
  return p;
}

// Holds its own share of the waiter, which therefore lives on if the table drops the join during
// the wait.
asio::awaitable<void> wait_on(std::shared_ptr<JoinWaiter> w) {
  auto wait = w->wait();
  co_await std::move(wait);
}

// Catches the ends that wake nobody: prune and finish change the state without touching the
// waiter. get_live prunes first, so this polling also makes an overdue join expire. A correct code
// does not end the loop, because the state stays pending until the runner claims the join.
asio::awaitable<void> poll_until_ended(std::shared_ptr<JoinTable> table, std::string id) {
  for (;;) {
    auto nap = async::sleep_for(kPollEvery);
    co_await std::move(nap);
    auto j = table->get_live(id);
    if (!j || j->state.kind != JoinStateKind::pending) co_return;
  }
}

// Takes its arguments by value because the race in run_join starts it later, and both the caller
// and the prompt are needed again after the answer.
asio::awaitable<security::PresenceOutcome> ask_and_record(std::shared_ptr<JoinServices> s, state::Caller caller,
                                                          std::string prompt) {
  auto asking = security::ask_presence(s->presence, std::nullopt, prompt);
  security::PresenceOutcome o = co_await std::move(asking);
  PresenceDecision row = presence_decision(o);
  // The record's writer takes the caller by reference: keep it in this frame.
  const audit::AuditCaller who = caller.audit_caller();
  auto rec = security::audit_presence_decision(s->admin->audit.get(), who, "POST", "/v1/joins", prompt, row.decision,
                                               row.status, row.result);
  co_await std::move(rec);
  co_return o;
}

// The way on when no confirmation can be shown: the join stays pending until its code is given on
// this machine, it ends otherwise, or its time is up.
asio::awaitable<void> wait_for_code(std::shared_ptr<JoinServices> s, const state::Caller& caller,
                                    const std::string& id, const NewJoin& req, const std::string& fingerprint,
                                    const JoinPlan& plan, const std::string& reason) {
  const std::string machine = machine_text(*s);
  std::string note = fmt::format("{}; waiting for the join code on {}",
                                 security::presence_unavailable_text(machine, reason), machine);
  // Starts the time limit for the code. The note also marks the join as one the same computer may
  // replace by asking again. A join that ended meanwhile makes this return false, which the loop
  // below finds out by itself.
  s->table->wait_for_code(id, note);
  log::warn(kLog, "join {} from {}: no on-screen confirmation (no confirmation could be shown: {}); waiting for its code on {}",
            id, req.node, reason, machine);
  auto w = s->table->waiter(id);
  for (;;) {
    if (w) {
      // Whether it was woken or timed out does not matter, as the table is asked either way. A
      // wake comes with a confirmed or ended join, so it does not make the loop spin.
      auto wait = async::with_timeout(kCodeLook, wait_on(w));
      (void)co_await std::move(wait);
    } else {
      auto nap = async::sleep_for(kCodeLook);
      co_await std::move(nap);
    }
    // Asked before the state: a code accepted just before the join expired still goes to
    // apply_join, where the claim fails and the join is audited as ignored.
    if (s->table->is_confirmed(id)) {
      auto a = apply_join(s, caller, id, req, fingerprint, plan, true);
      co_await std::move(a);
      co_return;
    }
    auto j = s->table->get_live(id);
    if (!j) co_return;
    if (j->state.kind == JoinStateKind::pending) continue;
    // timed_out means the limit for the code ran out, expired that the join's whole lifetime did.
    // Other ends, such as a cancel, write no row here.
    if (j->state.kind == JoinStateKind::timed_out) {
      auto a = audit_join(*s, caller, id, "join:timed_out", "no code was given in time");
      co_await std::move(a);
    } else if (j->state.kind == JoinStateKind::expired) {
      auto a = audit_join(*s, caller, id, "join:expired", "no code was given before the join ran out of time");
      co_await std::move(a);
    }
    co_return;
  }
}

}  // namespace

// Whatever is left after the tests counts as another confirmation being open, so a new alternative
// of the outcome needs its own branch here and in run_join.
PresenceDecision presence_decision(const security::PresenceOutcome& o) {
  using namespace platform;
  if (std::holds_alternative<PresenceConfirmed>(o)) return {"allow:presence", 200, "confirmed"};
  if (std::holds_alternative<PresenceCancelled>(o)) {
    return {"deny:presence", 403, "the person at the machine cancelled, or authentication failed"};
  }
  if (std::holds_alternative<PresenceTimedOut>(o)) return {"deny:presence", 403, "nobody confirmed within 60 s"};
  if (auto* u = std::get_if<PresenceUnavailable>(&o)) {
    return {"deny:presence", 403, "no confirmation could be shown: " + u->reason};
  }
  if (std::holds_alternative<PresenceTooManyWaiting>(o)) {
    return {"deny:presence", 429, "too many security confirmations were waiting on this machine"};
  }
  return {"deny:presence", 403, "another security confirmation was still open on this machine's screen"};
}

std::string machine_text(const JoinServices& s) { return text::escape_untrusted(s.machine); }

// Runs detached, so it takes its arguments by value and lends them to the coroutines it awaits. It
// plans, asks on screen while watching for the code or an early end, and then applies, waits for
// the code, or records why the join was not approved.
asio::awaitable<void> run_join(std::shared_ptr<JoinServices> s, state::Caller caller, std::string id,
                               std::string code, NewJoin req, std::string fingerprint) {
  const std::string machine = machine_text(*s);
  const JoinPlan plan = plan_join(*s, req);
  approvals::JoinPromptFacts facts;
  facts.name = req.node;
  facts.label = req.label;
  facts.key = fingerprint;
  facts.as_computer = !req.caller_is_local;
  facts.ask_first = req.trust == Trust::ask;
  facts.may_control = plan.stream_allowed;
  facts.replaces = plan.replacing;
  facts.code = code;
  const std::string prompt = approvals::describe_join_confirmation(approvals::kThisMachine, facts);

  auto w = s->table->waiter(id);
  security::PresenceOutcome outcome;
  if (!w) {
    auto asking = ask_and_record(s, caller, prompt);
    outcome = co_await std::move(asking);
  } else {
    // The nested || gives one flat variant: index 0 is the waiter, 1 the poll, 2 the answer on
    // screen. Reordering the operands would break the test for 2 and the std::get below.
    auto race = (wait_on(w) || poll_until_ended(s->table, id)) || ask_and_record(s, caller, prompt);
    auto ended = co_await async::on_own_strand(std::move(race));
    if (ended.index() != 2) {
      // The index cannot tell a given code from a cancel, since both wake the waiter, so the table
      // is asked.
      const bool confirmed = s->table->is_confirmed(id);
      auto a = audit_join(*s, caller, id, "presence:superseded",
                          confirmed ? "presence: superseded by local confirm" : "presence: stopped, the join ended");
      co_await std::move(a);
      if (confirmed) {
        auto apply = apply_join(s, caller, id, req, fingerprint, plan, true);
        co_await std::move(apply);
      }
      co_return;
    }
    outcome = std::get<2>(std::move(ended));
  }
  using namespace platform;
  if (std::holds_alternative<PresenceConfirmed>(outcome)) {
    auto apply = apply_join(s, caller, id, req, fingerprint, plan, false);
    co_await std::move(apply);
    co_return;
  }
  // reason is passed on by reference; outcome stays in this frame until the wait is over.
  if (auto* u = std::get_if<PresenceUnavailable>(&outcome)) {
    auto waiting = wait_for_code(s, caller, id, req, fingerprint, plan, u->reason);
    co_await std::move(waiting);
    co_return;
  }
  JoinState next;
  std::string result;
  if (std::holds_alternative<PresenceCancelled>(outcome)) {
    next = {JoinStateKind::denied, {}};
    result = "the person cancelled, or sign-in failed";
  } else if (std::holds_alternative<PresenceTimedOut>(outcome)) {
    next = {JoinStateKind::timed_out, {}};
    result = "nobody confirmed in time";
  } else if (std::holds_alternative<PresenceTooManyWaiting>(outcome)) {
    next = {JoinStateKind::failed,
            fmt::format("{} has too many security confirmations waiting; try again in a minute", machine)};
    result = "too many confirmations were waiting";
  } else {
    next = {JoinStateKind::failed,
            fmt::format("nobody could confirm at {}: another confirmation was still open on its screen", machine)};
    result = "another confirmation was still open";
  }
  // The audit tag follows the state's public name: a denied join gives "join:denied".
  const std::string decision = fmt::format("join:{}", state_name(next.kind));
  // The join may have expired or been cancelled while the prompt was open; that earlier end is
  // kept and this answer is audited as ignored.
  if (s->table->finish(id, next)) {
    log::warn(kLog, "join {} from {} not approved: {}", id, req.node, result);
    auto a = audit_join(*s, caller, id, decision, result);
    co_await std::move(a);
  } else {
    auto a = audit_join(*s, caller, id, "join:ignored", "the join had already ended");
    co_await std::move(a);
  }
}

}  // namespace j8::daemon::joins
