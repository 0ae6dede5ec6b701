/*
 * Decides whether a caller may use a scope, must be approved first or is refused, and edits,
 * checks and converts the rules behind that. A lookup takes the caller's override, then the
 * policy's default, then the built-in mode. Overrides are keyed by normalised name, so lookups and
 * edits normalise the name they are given. Stored policies pass through from_record(), normalize()
 * and migrate(); migrate() relies on the names being normalised already.
 */
#include "j8/daemon/security/policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/security/log_targets.hpp"

namespace j8::daemon::security {

namespace {

// The daemon's scope and mode enums and the record's are one list in one order.
namespace rec = ::j8::records;
// Compares the numeric values of each pair at compile time.
template <class A, class B>
constexpr bool same_order(std::initializer_list<std::pair<A, B>> pairs) {
  for (auto [a, b] : pairs) {
    if (static_cast<int>(a) != static_cast<int>(b)) return false;
  }
  return true;
}
// convert_modes() casts between these enums by number, so a reordering on one side has to stop the
// build. Only listed pairs are compared: a new scope must be added here too.
static_assert(same_order<Scope, rec::Scope>({{Scope::view, rec::Scope::view},
                                             {Scope::observe, rec::Scope::observe},
                                             {Scope::files, rec::Scope::files},
                                             {Scope::files_write, rec::Scope::files_write},
                                             {Scope::run, rec::Scope::run},
                                             {Scope::control, rec::Scope::control},
                                             {Scope::agents, rec::Scope::agents},
                                             {Scope::admin, rec::Scope::admin}}));
static_assert(same_order<Mode, rec::Mode>({{Mode::allow, rec::Mode::allow},
                                           {Mode::ask, rec::Mode::ask},
                                           {Mode::deny, rec::Mode::deny},
                                           {Mode::local_only, rec::Mode::local_only}}));

// The casts are valid only because the assertions above hold for both enums.
template <class ToScope, class ToMode, class FromMap>
std::map<ToScope, ToMode> convert_modes(const FromMap& from) {
  std::map<ToScope, ToMode> out;
  for (const auto& [s, m] : from) out.emplace(static_cast<ToScope>(s), static_cast<ToMode>(m));
  return out;
}


// Ranks modes so that two can be compared, with a higher number being stricter. A value outside
// the enum ranks with deny.
int strictness(Mode m) noexcept {
  switch (m) {
    case Mode::deny: return 3;
    case Mode::local_only: return 2;
    case Mode::ask: return 1;
    case Mode::allow: return 0;
  }
  return 3;
}

std::string admin_ask_message(std::string_view where) {
  return fmt::format("`ask` is not valid for the admin scope ({}); use allow, deny or local-only", where);
}

// The length limit counts bytes, not characters.
bool name_shape_ok(std::string_view name) {
  return !name.empty() && name.size() <= kMaxCallerNameBytes && name.find('\0') == std::string_view::npos;
}

// Creates an empty entry when the name is new, which counts towards the override limit. Edits that
// can add a caller therefore run check_new_caller() first.
ScopeModes& entry_for(std::map<std::string, ScopeModes>& callers, const std::string& name) { return callers[name]; }

std::string too_many() { return fmt::format("too many caller overrides (max {})", kMaxCallerOverrides); }

// Sets `target` on the given scopes, except those that are already deny or local-only, and returns
// the exceptions. For example, granting run and files_write to a caller whose run is denied sets
// files_write to allow and returns run.
ScopesOrMessage joined_edit(Policy& p, std::string_view raw, std::span<const Scope> scopes, Mode target) {
  std::string name = normalize_caller_name(raw);
  if (auto m = p.check_new_caller(name)) return *m;
  std::vector<Scope> restricted;
  std::vector<Scope> changed;
  for (Scope s : scopes) {
    // The effective mode is tested, so a restriction that comes from the defaults holds as well as
    // one from an override.
    Mode now = p.decide(name, s);
    if (now == Mode::deny || now == Mode::local_only) {
      restricted.push_back(s);
    } else {
      changed.push_back(s);
    }
  }
  ScopeModes& entry = entry_for(p.callers, name);
  // An admin override of allow is taken away by either kind of edit, so that admin falls back to
  // the default. Other admin modes stay.
  if (auto it = entry.find(Scope::admin); it != entry.end() && it->second == Mode::allow) entry.erase(it);
  for (Scope s : changed) entry[s] = target;
  // The edit has already been made in `p` when this check runs, so a message from here does not
  // mean that `p` is unchanged.
  if (auto m = p.validate()) return *m;
  return restricted;
}

}  // namespace

Mode builtin_mode(Scope scope) noexcept {
  switch (scope) {
    case Scope::view: return Mode::allow;
    case Scope::admin: return Mode::local_only;
    default: return Mode::ask;
  }
}

std::string_view mode_name(Mode m) noexcept { return json::to_string(m); }

// Gives the form used as the key in `callers`: " Laptop.Example. " becomes "laptop.example". A
// name of nothing but white space or dots becomes empty.
std::string normalize_caller_name(std::string_view name) {
  std::string_view t = text::trim_white_space(name);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    // Only ASCII letters are folded, so the result does not depend on the locale and the bytes of
    // other UTF-8 characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts exactly 72 characters: the 8 of the prefix and 64 lowercase hex digits. Uppercase digits
// fail, so the name must be normalised first.
bool is_connect_device_key(std::string_view name) noexcept {
  constexpr std::string_view prefix = "connect:";
  if (name.size() != prefix.size() + 64 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string quote_caller_name(std::string_view name) { return text::debug_quoted(name); }

Policy Policy::defaults() {
  Policy p;
  p.version = kPolicyVersion;
  for (Scope s : kAllScopes) p.default_[s] = builtin_mode(s);
  p.approval_timeout_s = kDefaultApprovalTimeoutS;
  return p;
}

// Each scope is looked up on its own: a caller with an override for run alone still gets the
// default mode for control.
Mode Policy::decide(std::string_view caller, Scope scope) const {
  std::string name = normalize_caller_name(caller);
  if (auto c = callers.find(name); c != callers.end()) {
    if (auto m = c->second.find(scope); m != c->second.end()) return m->second;
  }
  if (auto m = default_.find(scope); m != default_.end()) return m->second;
  return builtin_mode(scope);
}

// Turns the effective mode into a decision for this request; `is_local` says whether the caller is
// on this machine. The refusal text shows the caller's name as it was passed in, not its
// normalised form.
ScopeDecision Policy::scope_refusal(std::string_view caller, Scope scope, bool is_local) const {
  Mode m = decide(caller, scope);
  auto refuse = [&](std::string_view why) {
    return ScopeRefused{fmt::format("scope `{}` {} for caller `{}`", http::scope_name(scope), why, caller)};
  };
  if (m == Mode::allow) return ScopeAllowed{};
  // With allow already handled, the remaining modes all act alike for admin: local callers pass
  // and others are refused. Even a deny does not shut out the local user.
  if (scope == Scope::admin) {
    if (is_local) return ScopeAllowed{};
    return refuse("is restricted to this machine (admin is local-only)");
  }
  switch (m) {
    case Mode::ask:
      // Under ask, a local caller skips the approval for these three scopes only; view, run,
      // control and agents still need it.
      if (is_local && (scope == Scope::observe || scope == Scope::files || scope == Scope::files_write)) {
        return ScopeAllowed{};
      }
      return ScopeNeedsApproval{};
    case Mode::deny: return refuse("is denied by policy");
    case Mode::local_only:
      if (is_local) return ScopeAllowed{};
      return refuse("is local-only");
    // Already returned above; the case keeps the switch covering every mode.
    case Mode::allow: break;
  }
  return ScopeAllowed{};
}

// For a caller whose name now belongs to another node: its overrides may still tighten the rules
// but no longer loosen them. An override of allow against a default of ask gives ask (0 against
// 1), while an override of deny against the same default stays deny (3 against 1).
ScopeDecision Policy::scope_refusal_suspended(std::string_view caller, Scope scope, bool is_local) const {
  Mode c = decide(caller, scope);
  Mode d = builtin_mode(scope);
  if (auto it = default_.find(scope); it != default_.end()) d = it->second;
  Mode m = strictness(c) > strictness(d) ? c : d;
  // The copy has no overrides, so its own lookup ends at the default set to `m` below, and
  // scope_refusal() applies its usual rules for local callers and admin.
  Policy copy;
  copy.version = version;
  copy.default_ = default_;
  copy.default_[scope] = m;
  copy.approval_timeout_s = approval_timeout_s;
  ScopeDecision r = copy.scope_refusal(caller, scope, is_local);
  if (auto* refused = std::get_if<ScopeRefused>(&r)) {
    refused->text += " (this device name belongs to a different node than the one its overrides were made for)";
  }
  return r;
}

// Returns the first problem found, or nothing when the policy is valid. It changes nothing,
// whereas normalize() repairs what it can.
std::optional<std::string> Policy::validate() const {
  // scope_refusal() settles admin before it looks at ask, so such a rule would never lead to an
  // approval.
  if (auto it = default_.find(Scope::admin); it != default_.end() && it->second == Mode::ask) {
    return admin_ask_message("default");
  }
  if (callers.size() > kMaxCallerOverrides) return too_many();
  for (const auto& [name, modes] : callers) {
    if (!name_shape_ok(name)) return "invalid caller name " + quote_caller_name(name);
    if (auto it = modes.find(Scope::admin); it != modes.end() && it->second == Mode::ask) {
      return admin_ask_message(name);
    }
  }
  if (approval_timeout_s < 1 || approval_timeout_s > kMaxApprovalTimeoutS) {
    return fmt::format("approval_timeout_s must be 1..={}", kMaxApprovalTimeoutS);
  }
  return std::nullopt;
}

void Policy::normalize() {
  // Versions 0 and 1 both become 1, which migrate() then upgrades; any higher number becomes the
  // current version.
  version = version <= 1 ? 1 : kPolicyVersion;
  for (Scope s : kAllScopes) {
    // A version 1 policy is left without a default for observe, because migrate() sets one. Modes
    // already present are kept by try_emplace.
    if (version == 1 && s == Scope::observe) continue;
    default_.try_emplace(s, builtin_mode(s));
  }
  // Of names with one normal form the one sorting last (before
  // normalisation) wins; the map iterates in byte order, so later overwrite.
  std::map<std::string, ScopeModes> normal;
  for (auto& [name, modes] : callers) {
    std::string n = normalize_caller_name(name);
    // A name such as "..." has nothing left after normalising, so its override is dropped.
    if (n.empty()) continue;
    normal[std::move(n)] = std::move(modes);
  }
  callers = std::move(normal);
  // Out-of-range values are clamped here, not reported. apply_update() checks the range before it
  // calls this, so that a person's mistake gets a message.
  if (approval_timeout_s == 0) approval_timeout_s = 1;
  if (approval_timeout_s > kMaxApprovalTimeoutS) approval_timeout_s = kMaxApprovalTimeoutS;
}

// Returns whether anything changed. Removed overrides leave their callers on the default modes.
bool Policy::migrate() {
  bool changed = false;
  for (auto it = callers.begin(); it != callers.end();) {
    if (it->first.starts_with("connect:") && !is_connect_device_key(it->first)) {
      log::warn(kPolicyLog,
                "policy: removed the override for {}: R8 Aririre devices are identified by their device key, not "
                "their name, so a rule kept under a name could be inherited by another device that takes the name. "
                "Set it again for the device you mean (`j8 connect devices` shows each device's policy key)",
                quote_caller_name(it->first));
      // erase() returns the next entry, which is why the loop header has no increment.
      it = callers.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (version <= 1) {
    // Overwrites whatever a version 1 policy said about observe. For files only an allow becomes
    // ask, so a stricter default survives, and callers' own overrides are not touched.
    default_[Scope::observe] = Mode::ask;
    if (auto f = default_.find(Scope::files); f != default_.end() && f->second == Mode::allow) f->second = Mode::ask;
    // Raising the version keeps the next run from undoing an allow for files that was set after
    // the upgrade.
    version = kPolicyVersion;
    changed = true;
  }
  return changed;
}

// Expects a normalised name. A caller that already has an entry passes even when the table is
// full, since editing it adds nothing.
std::optional<std::string> Policy::check_new_caller(std::string_view name) const {
  if (!name_shape_ok(name)) return "invalid caller name " + quote_caller_name(name);
  if (callers.contains(std::string(name))) return std::nullopt;
  // Uses >= where validate() uses >, because here one more entry is about to be added.
  if (callers.size() >= kMaxCallerOverrides) return too_many();
  return std::nullopt;
}

// Overwrites the caller's mode for this scope, even a deny. Neither the name nor the limit is
// checked here; check_new_caller() and validate() do that.
void Policy::remember_allow(std::string_view name, Scope scope) {
  entry_for(callers, normalize_caller_name(name))[scope] = Mode::allow;
}

// Turns allow into ask for four scopes and returns those it changed. An allow that comes from the
// defaults counts too and becomes an explicit ask for this caller, while stricter modes stay as
// they are.
ScopesOrMessage Policy::tighten_caller(std::string_view raw) {
  std::string name = normalize_caller_name(raw);
  std::vector<Scope> collected;
  for (Scope s : {Scope::files_write, Scope::run, Scope::agents, Scope::control}) {
    if (decide(name, s) == Mode::allow) collected.push_back(s);
  }
  // Returns before an entry is made, so a caller with nothing to tighten does not use up one of
  // the overrides.
  if (collected.empty()) return collected;
  if (auto m = check_new_caller(name)) return *m;
  ScopeModes& entry = entry_for(callers, name);
  for (Scope s : collected) entry[s] = Mode::ask;
  if (auto m = validate()) return *m;
  return collected;
}

// Admin is never part of the grant, and control only on request. The result lists the scopes that
// stayed restricted, not those granted.
ScopesOrMessage Policy::grant_joined(std::string_view name, bool include_control) {
  std::vector<Scope> scopes{Scope::view, Scope::observe, Scope::files, Scope::files_write, Scope::run, Scope::agents};
  if (include_control) scopes.push_back(Scope::control);
  return joined_edit(*this, name, scopes, Mode::allow);
}

// A scope that is already ask by default gets its own override as well, so loosening the default
// later does not loosen it for this caller.
ScopesOrMessage Policy::restrict_joined(std::string_view name) {
  static constexpr Scope scopes[] = {Scope::files_write, Scope::run, Scope::agents, Scope::control};
  return joined_edit(*this, name, scopes, Mode::ask);
}

// Works on a copy, so a refused update leaves the current policy as it was.
std::variant<Policy, std::string> Policy::apply_update(const PolicyUpdate& update) const {
  Policy p = *this;
  if (update.default_) {
    // Defaults are merged scope by scope, but the callers below are replaced as a whole: a caller
    // missing from the update loses its overrides.
    for (const auto& [scope, mode] : *update.default_) p.default_[scope] = mode;
  }
  if (update.callers) p.callers = *update.callers;
  if (update.approval_timeout_s) {
    std::uint64_t t = *update.approval_timeout_s;
    if (t < 1 || t > kMaxApprovalTimeoutS) return fmt::format("approval_timeout_s must be 1..={}", kMaxApprovalTimeoutS);
    p.approval_timeout_s = t;
  }
  // Normalising comes first, so the checks below see the names as they will be stored, and a key
  // with uppercase digits is accepted in lowercase.
  p.normalize();
  if (auto m = p.validate()) return *m;
  for (const auto& [name, modes] : p.callers) {
    // migrate() drops such names from a stored policy with a warning; in an update they are
    // refused, so the person learns of it at once.
    if (name.starts_with("connect:") && !is_connect_device_key(name)) {
      return fmt::format(
          "{} is not an R8 Aririre policy key: Connect devices are keyed by their device key (`connect:` and 64 hex "
          "characters, shown by `j8 connect devices`), not by name",
          quote_caller_name(name));
    }
  }
  return p;
}

std::string Policy::serialize() const { return json::to_json(to_record(*this)); }

device_records::Policy to_record(const Policy& p) {
  device_records::Policy r;
  r.version = p.version;
  r.default_ = convert_modes<rec::Scope, rec::Mode>(p.default_);
  for (const auto& [name, modes] : p.callers) r.callers.emplace(name, convert_modes<rec::Scope, rec::Mode>(modes));
  r.approval_timeout_s = p.approval_timeout_s;
  return r;
}

// Copies the values as they stand, without checking or repairing them. Names, version and timeout
// are only brought into shape by normalize().
Policy from_record(const device_records::Policy& r) {
  Policy p;
  p.version = r.version;
  p.default_ = convert_modes<Scope, Mode>(r.default_);
  for (const auto& [name, modes] : r.callers) p.callers.emplace(name, convert_modes<Scope, Mode>(modes));
  p.approval_timeout_s = r.approval_timeout_s;
  return p;
}

}  // namespace j8::daemon::security
