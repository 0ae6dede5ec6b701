/*
 * Writes a join's overrides into the policy and takes them back later, scope by scope. Writing
 * records the name's entry before and after the change as a RuleUndo; restoring and revoking
 * compare that record with the current policy and touch only scopes the join changed and nobody
 * has changed since. Each edit runs inside one store update, so its reading and writing belong to
 * the same step.
 */
#include "j8/daemon/joins/access_rule.hpp"

#include "base/error/error.hpp"

namespace j8::daemon::joins {

namespace {

using security::Mode;
using security::Scope;
using security::ScopeModes;

// Returns a copy, so a snapshot taken for the undo is not altered by later edits.
std::optional<ScopeModes> entry_of(const security::Policy& p, const std::string& name) {
  auto it = p.callers.find(name);
  if (it == p.callers.end()) return std::nullopt;
  return it->second;
}

// A name without an entry and an entry without the scope both read as none, so the comparisons
// below treat them alike.
std::optional<Mode> mode_in(const std::optional<ScopeModes>& m, Scope s) {
  if (!m) return std::nullopt;
  auto it = m->find(s);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

// No mode means remove the override. That can leave an empty entry, which the callers clear up; a
// missing name is not added just to remove something.
void set_override(security::Policy& p, const std::string& name, Scope s, std::optional<Mode> mode) {
  if (mode) {
    p.callers[name][s] = *mode;
    return;
  }
  auto it = p.callers.find(name);
  if (it == p.callers.end()) return;
  it->second.erase(s);
}

// Scopes whose override differs between before and after.
std::vector<Scope> changed_scopes(const RuleUndo& u) {
  std::vector<Scope> out;
  for (Scope s : security::kAllScopes) {
    if (mode_in(u.before, s) != mode_in(u.after, s)) out.push_back(s);
  }
  return out;
}

}  // namespace

void drop_overrides(security::Policy& p, const std::string& name) {
  auto it = p.callers.find(name);
  if (it == p.callers.end()) return;
  // Overrides of any other mode stay, so a refusal set for this name outlives a join that replaces
  // an earlier one.
  std::erase_if(it->second, [](const auto& kv) { return kv.second == Mode::allow || kv.second == Mode::ask; });
  if (it->second.empty()) p.callers.erase(it);
}

RuleWritten write_join_access_rule(security::PolicyStore& store, const std::string& name, Trust trust,
                                   bool replacing, bool stream_wanted, bool stream_allowed) {
  return store.update([&](security::Policy& p) {
    RuleWritten out;
    out.undo.name = name;
    // Taken before the old overrides are dropped, so that an undo brings those back too.
    out.undo.before = entry_of(p, name);
    if (replacing) drop_overrides(p, name);
    auto r = trust == Trust::full ? p.grant_joined(name, stream_allowed) : p.restrict_joined(name);
    if (auto* refusal = std::get_if<std::string>(&r)) throw ApiError::bad_request(*refusal);
    out.kept = std::get<std::vector<Scope>>(r);
    // A stream that was wanted but not allowed is reported as a kept control scope, once, even if
    // the policy call already listed it.
    if (stream_wanted && !stream_allowed &&
        std::find(out.kept.begin(), out.kept.end(), Scope::control) == out.kept.end()) {
      out.kept.push_back(Scope::control);
    }
    out.undo.after = entry_of(p, name);
    return out;
  });
}

std::vector<Scope> restore_join_access_rule(security::PolicyStore& store, const RuleUndo& u) {
  return store.update([&](security::Policy& p) {
    std::vector<Scope> skipped;
    for (Scope s : changed_scopes(u)) {
      // If the join changed ask to allow, a scope still at allow goes back to ask; one set to deny
      // since then is skipped and reported.
      if (mode_in(entry_of(p, u.name), s) == mode_in(u.after, s)) {
        set_override(p, u.name, s, mode_in(u.before, s));
      } else {
        skipped.push_back(s);
      }
    }
    auto it = p.callers.find(u.name);
    // The entry is removed only if the name had none before the join; an entry that was already
    // there stays, even when empty.
    if (it != p.callers.end() && it->second.empty() && !u.before) p.callers.erase(it);
    return skipped;
  });
}

namespace {

// Removes each override the join set, where it still has the value written.
void take_grants_away(security::Policy& p, const RuleUndo& u) {
  // Unlike a restore, this does not bring earlier values back: a scope the join moved from ask to
  // allow ends with no override. Scopes where the join only removed an override are left alone.
  for (Scope s : changed_scopes(u)) {
    auto wrote = mode_in(u.after, s);
    if (wrote && mode_in(entry_of(p, u.name), s) == wrote) set_override(p, u.name, s, std::nullopt);
  }
  auto it = p.callers.find(u.name);
  if (it != p.callers.end() && it->second.empty()) p.callers.erase(it);
}

}  // namespace

void revoke_join_grants(security::PolicyStore& store, const RuleUndo& u) {
  store.update([&](security::Policy& p) { take_grants_away(p, u); });
}

void revoke_join_grants_in_memory(security::PolicyStore& store, const RuleUndo& u) noexcept {
  store.update_in_memory([&](security::Policy& p) { take_grants_away(p, u); });
}

}  // namespace j8::daemon::joins
