/*
 * Compares two policies and words the differences as one sentence. `describe_policy_change`
 * collects one phrase per difference, first for the defaults, then for each caller's own settings,
 * then for the approval time-out, and joins them. `scope_mode_phrase` words the settings: it
 * reduces mode, scope and subject to one of four templates and fills in the helpers' fragments.
 * The fragments must keep their grammatical form, since the templates put fixed words around them.
 */
#include "j8/daemon/approvals/policy_change.hpp"

#include <set>
#include <vector>

#include <fmt/core.h>

namespace j8::daemon::approvals {

namespace {

using security::Mode;
using http::Scope;

// Bare verb forms, which follow "to" or "can" in the templates. The switch has no default, so a
// compiler that checks enum switches can point out a scope added without a phrase here.
std::string_view verb_phrase(Scope s) {
  switch (s) {
    case Scope::view: return "see the screen and clipboard";
    case Scope::observe: return "see the screen, clipboard and agent conversations";
    case Scope::files: return "read files";
    case Scope::files_write: return "change files";
    case Scope::run: return "run commands";
    case Scope::control: return "control the mouse and keyboard";
    case Scope::agents: return "run AI agents";
    case Scope::admin: return "change J8's security settings";
  }
  return "";
}

// The -ing forms, which follow "stop ... from". A new scope needs a phrase both here and in
// `verb_phrase`.
std::string_view gerund_phrase(Scope s) {
  switch (s) {
    case Scope::view: return "seeing the screen and clipboard";
    case Scope::observe: return "seeing the screen, clipboard and agent conversations";
    case Scope::files: return "reading files";
    case Scope::files_write: return "changing files";
    case Scope::run: return "running commands";
    case Scope::control: return "controlling the mouse and keyboard";
    case Scope::agents: return "running AI agents";
    case Scope::admin: return "changing J8's security settings";
  }
  return "";
}

// The subject as the object of "allow" or "stop".
std::string form1(const PhraseSubject& s) {
  if (std::holds_alternative<EveryDevice>(s)) return "every device";
  if (auto* n = std::get_if<NamedDevice>(&s)) return n->name;
  return "itself";
}

// The subject in front of "can", as in "before any device can" or "before it can".
std::string form2(const PhraseSubject& s) {
  if (std::holds_alternative<EveryDevice>(s)) return "any device";
  if (auto* n = std::get_if<NamedDevice>(&s)) return n->name;
  return "it";
}

// A scope missing from the map counts as its built-in mode, so writing that same mode out
// explicitly isn't reported as a change of the default.
Mode mode_in(const security::ScopeModes& m, Scope s) {
  auto it = m.find(s);
  return it == m.end() ? security::builtin_mode(s) : it->second;
}

// Unlike `mode_in` this has no fallback: an empty result means the caller has no setting of its
// own for the scope, which the comparison must tell apart from a setting equal to the default.
std::optional<Mode> entry_of(const security::Policy& p, const std::string& name, Scope s) {
  auto c = p.callers.find(name);
  if (c == p.callers.end()) return std::nullopt;
  auto it = c->second.find(s);
  if (it == c->second.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string scope_mode_phrase(MachineKind kind, Scope scope, const PhraseSubject& subject, Mode mode) {
  const std::string_view x = self_name(kind);
  enum { t_allow, t_ask, t_stop, t_only } t = t_allow;
  const bool every = std::holds_alternative<EveryDevice>(subject);
  switch (mode) {
    case Mode::allow: t = t_allow; break;
    case Mode::deny: t = t_stop; break;
    case Mode::ask:
      // For the admin scope, ask is worded like local_only: "allow only ... itself to" for every
      // device, "stop ... from" for a single one. Other scopes get the approval wording.
      t = scope == Scope::admin ? (every ? t_only : t_stop) : t_ask;
      break;
    case Mode::local_only: t = every ? t_only : t_stop; break;
  }
  switch (t) {
    case t_allow: return fmt::format("allow {} to {} on {} without asking", form1(subject), verb_phrase(scope), x);
    case t_ask: return fmt::format("require approval before {} can {} on {}", form2(subject), verb_phrase(scope), x);
    case t_stop: return fmt::format("stop {} from {} on {}", form1(subject), gerund_phrase(scope), x);
    case t_only: return fmt::format("allow only {} itself to {}", x, verb_phrase(scope));
  }
  return {};
}

std::string describe_policy_change(MachineKind kind, const std::optional<std::string>& requester,
                                   const security::Policy& o, const security::Policy& n) {
  std::vector<std::string> items;
  for (Scope s : security::kAllScopes) {
    Mode before = mode_in(o.default_, s);
    Mode after = mode_in(n.default_, s);
    if (before == after) continue;
    std::string item = scope_mode_phrase(kind, s, EveryDevice{}, after);
    // The note is added once, if at least one caller in the new policy has an entry for this
    // scope, because the changed default doesn't reach that caller.
    for (const auto& [name, modes] : n.callers) {
      if (modes.contains(s)) {
        item += " (devices with their own setting keep it)";
        break;
      }
    }
    items.push_back(std::move(item));
  }
  // The union of both policies' callers, so added and removed ones are covered. The set drops
  // duplicates and gives the sentence a fixed order.
  std::set<std::string> names;
  for (const auto& [name, m] : o.callers) names.insert(name);
  for (const auto& [name, m] : n.callers) names.insert(name);
  // The display label is normalized before it is compared with the caller names; on a match the
  // phrase says "itself" or "it" instead of the name.
  const std::optional<std::string> me =
      requester ? std::optional(security::normalize_caller_name(*requester)) : std::nullopt;
  for (const auto& name : names) {
    PhraseSubject subject = me && *me == name ? PhraseSubject(RequesterItself{}) : PhraseSubject(NamedDevice{name});
    for (Scope s : security::kAllScopes) {
      auto before = entry_of(o, name, s);
      auto after = entry_of(n, name, s);
      if (!before && !after) continue;
      if (before && after && *before == *after) continue;
      // A removed setting is described by the new default that now applies, even if the mode is
      // the same as before. An added setting is likewise reported even when it equals the default.
      if (before && !after) {
        items.push_back(scope_mode_phrase(kind, s, subject, mode_in(n.default_, s)) + " (the default)");
      } else {
        items.push_back(scope_mode_phrase(kind, s, subject, *after));
      }
    }
  }
  if (o.approval_timeout_s != n.approval_timeout_s) {
    items.push_back(fmt::format("make approval requests wait {} seconds for an answer instead of {}",
                                n.approval_timeout_s, o.approval_timeout_s));
  }
  if (items.empty()) return fmt::format("save J8's access settings on {} without changing anything", self_name(kind));
  if (items.size() == 1) return items[0];
  // Commas separate all items but the last, which follows "and": three items read "a, b and c",
  // two read "a and b".
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

}  // namespace j8::daemon::approvals
