/*
 * Puts a security-relevant request into plain words, as a phrase that starts with a verb and says
 * what the request would do. describe_security_change picks a helper by the route's kind of
 * change; the helpers read the path and JSON body and ask the callbacks in SecurityChangeSources
 * for current state. An unset callback or an unknown id leads to vaguer wording or to no phrase,
 * and nullopt means there is nothing to describe. The describe_ functions further down work on
 * plain values and hold wording that the helpers share.
 */
#include "j8/daemon/approvals/change_descriptions.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/approvals/decisions.hpp"
#include "j8/daemon/approvals/policy_change.hpp"
#include "j8/daemon/approvals/request_descriptions.hpp"

namespace j8::daemon::approvals {
namespace {

namespace json = boost::json;

constexpr std::string_view kUnknownWorkspace = "an unknown workspace";

// A member of another type counts as absent: the string "true" or the number 1 gives nullopt.
std::optional<bool> bool_member(const json::value* v, std::string_view name) {
  const auto* o = object_of(v);
  const auto* m = o ? o->if_contains(name) : nullptr;
  if (!m || !m->is_bool()) return std::nullopt;
  return m->as_bool();
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Decoded as the handler's path parameter is, so that the sentence names
// what the handler will act on.
std::string last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  // The path is split before it is decoded, so an encoded slash stays inside the segment: a path
  // ending in /ab%2Fcd gives ab/cd. A path without a slash is decoded whole.
  return text::percent_decode(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// For other tools the callers fall back to a general word, so an unrecognized tool name from a
// request does not appear in the phrase.
std::optional<std::string_view> tool_display_name(std::string_view tool) {
  if (tool == "claude") return "Claude";
  if (tool == "codex") return "Codex";
  if (tool == "gemini") return "Gemini";
  return std::nullopt;
}

std::optional<std::string> kill_switch_off(const SecurityChangeSources& s, const json::value* body) {
  // Only a literal true ends here. A body where engaged is missing or not a boolean is still
  // described as turning the switch off.
  if (bool_member(body, "engaged") == true) return std::nullopt;
  // With the switch already off there is nothing to turn off, so no phrase is made; the same holds
  // when its state cannot be asked.
  if (!s.kill_engaged || !s.kill_engaged()) return std::nullopt;
  return fmt::format(
      "turn off the kill switch on {}, so commands, mouse and keyboard control, file changes and AI agents work "
      "again",
      self_name(s.kind));
}

// Works out the policy that would result without changing the current one. A missing body, a body
// that does not decode and an update that the policy rejects all end as nullopt.
std::optional<security::Policy> updated_policy(const security::Policy& current, const json::value* body) {
  if (!body) return std::nullopt;
  security::PolicyUpdate update;
  try {
    update = j8::json::from_value<security::PolicyUpdate>(*body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto result = current.apply_update(update);
  if (auto* p = std::get_if<security::Policy>(&result)) return std::move(*p);
  return std::nullopt;
}

std::string policy_replacement(const SecurityChangeSources& s, const ChangeRequester& caller,
                               const json::value* body) {
  // Without a source for the policy in force, the change is described against the defaults.
  security::Policy current = s.current_policy ? s.current_policy() : security::Policy::defaults();
  if (auto next = updated_policy(current, body)) {
    // A caller on this machine is passed as no requester; any other caller is named by its label.
    std::optional<std::string> requester = caller.local ? std::nullopt : std::optional(caller.label);
    return describe_policy_change(s.kind, requester, current, *next);
  }
  // An update that cannot be applied still gets a phrase, one that says it will be refused.
  return fmt::format("change J8's access settings on {} (the change is not valid and will be refused)",
                     self_name(s.kind));
}

std::string approver_added(const SecurityChangeSources& s, const json::value* body) {
  auto pubkey = text_member(body, "pubkey");
  // Trimmed as approvers_add trims it, so the fingerprint here equals the one in that handler's
  // audit entry. A body without a key shows a question mark.
  std::string fingerprint = pubkey ? key_fingerprint(text::trim_white_space(*pubkey)) : std::string("?");
  return describe_approver_change(s.kind, true, text_member(body, "label"), fingerprint);
}

std::string approver_removed(const SecurityChangeSources& s, std::string_view path) {
  std::string fingerprint = last_segment(path);
  std::optional<std::string> label;
  if (s.approver_keys) {
    for (auto& k : s.approver_keys()) {
      // The path carries only the fingerprint, so the label is looked up by exact match. When none
      // matches, label stays empty and the wording without a name is used.
      if (k.fingerprint == fingerprint) {
        label = std::move(k.label);
        break;
      }
    }
  }
  return describe_approver_change(s.kind, false, label, fingerprint);
}

std::optional<std::string> local_approval(const SecurityChangeSources& s, const ChangeRequester& caller,
                                          std::string_view path, const json::value* body) {
  // Only an approval given on this machine is described; other decisions and callers from
  // elsewhere get nullopt.
  if (!caller.local || text_member(body, "decision") != std::optional<std::string>("approve")) return std::nullopt;
  std::string id = last_segment(path);
  bool remember = bool_member(body, "remember").value_or(false);
  std::optional<PendingApproval> pending = s.pending_approval ? s.pending_approval(id) : std::nullopt;
  // An id that is no longer pending, or that cannot be looked up, still gets a phrase, which then
  // names only the id.
  if (!pending) return describe_unknown_approval(s.kind, id);
  return describe_local_approval(s.kind, pending->caller, pending->summary, http_scope(pending->scope), remember);
}

std::string account_copy(const SecurityChangeSources& s, std::string_view path, const json::value* body) {
  std::string_view p = path;
  // The account id is the segment before the suffix, so the 6 characters of /share come off first:
  // a path ending in /ab12/share gives ab12.
  if (p.ends_with("/share")) p.remove_suffix(6);
  std::string id = last_segment(p);
  // Trimmed and cut to 64 here because describe_unknown_account_share and the format below insert
  // it as it is.
  std::string device = cut_text(text::trim_white_space(text_member(body, "device").value_or("")), 64);
  std::optional<AgentAccountFacts> account = s.agent_account ? s.agent_account(id) : std::nullopt;
  if (!account) return describe_unknown_account_share(s.kind, id, device);
  return fmt::format("copy {}{} from {} to {}", describe_agent_account(account->tool, account->label),
                     account->api_key_auth ? ", with its API key," : "", self_name(s.kind), device);
}

// Only an edit that moves a key-holding account's server: the key goes
// wherever base_url points.
std::optional<std::string> account_endpoint(const SecurityChangeSources& s, std::string_view path,
                                            const json::value* body) {
  const json::value* url = member(body, "base_url");
  // An edit that does not mention base_url leaves the server alone, so it needs no phrase.
  if (!url) return std::nullopt;
  std::optional<AgentAccountFacts> account = s.agent_account ? s.agent_account(last_segment(path)) : std::nullopt;
  // Accounts that are unknown or do not sign in with an API key are passed over, since no key
  // would move.
  if (!account || !account->api_key_auth) return std::nullopt;
  // A value that is not a string, such as null, is worded as a return to the provider's own
  // server.
  const std::string where = url->is_string() ? fmt::format("\"{}\"", apostrophe_label(std::string(url->as_string()), 80))
                                             : std::string("the provider's own server");
  return fmt::format("send the API key of {} to {} from now on", describe_agent_account(account->tool, account->label),
                     where);
}

std::string account_import(const SecurityChangeSources& s, const json::value* body) {
  const json::value* a = member(body, "account");
  std::vector<std::string> details;
  // Adds one detail if the member has text, with the word in front when there is one: key_env
  // MY_KEY becomes "key in MY_KEY", while provider stands alone. The limit applies to the value,
  // not to the word.
  auto item = [&](std::string_view name, std::string_view word, std::size_t max) {
    std::string v = trimmed(text_member(a, name).value_or(""));
    if (v.empty()) return;
    details.push_back(word.empty() ? cut_text(v, max) : fmt::format("{} {}", word, cut_text(v, max)));
  };
  item("provider", "", 40);
  item("base_url", "server", 80);
  item("base_url_env", "server from", 80);
  item("key_env", "key in", 80);
  // Only the presence of a key is passed on, so the key itself does not enter the phrase.
  bool with_key = !text_member(body, "api_key").value_or("").empty();
  return describe_account_import(s.kind, trimmed(text_member(a, "tool").value_or("")),
                                 trimmed(text_member(a, "label").value_or("")), details, with_key,
                                 text_member(body, "from_device").value_or(""));
}

std::string workspace_create(const SecurityChangeSources& s, const json::value* body) {
  auto name = text_member(body, "name");
  const json::value* backend = member(body, "backend");
  // A missing backend or type compares unequal, so anything but s3 is described as a storage
  // folder.
  bool bucket = text_member(backend, "type") == std::optional<std::string>("s3");
  // The mere presence of join, whatever its value, selects the word "join".
  return fmt::format("{} the J8 FS workspace {} and save its encryption key in {}; the folder \"{}\" will be copied, "
                     "encrypted, to {}",
                     has_member(body, "join") ? "join" : "create",
                     name ? quote_workspace_name(*name) : std::string(kUnknownWorkspace), key_store_name(s.kind),
                     apostrophe_label(text_member(body, "folder").value_or(""), 120),
                     bucket ? "a cloud bucket" : "a storage folder");
}

std::string workspace_keys(const SecurityChangeSources& s, const json::value* body) {
  // This build keeps no J8 FS workspaces, so none has a display name.
  const std::string_view w = kUnknownWorkspace;
  const std::string_view x = self_name(s.kind);
  // A missing action becomes empty text, matches none of the cases and reaches the general wording
  // at the end, as an unknown action does.
  const std::string action = text_member(body, "action").value_or("");
  if (action == "reseal") return fmt::format("re-encrypt the stored data of the J8 FS workspace {} with its newest key", w);
  if (action == "drop_old")
    return fmt::format("permanently forget the old encryption keys of the J8 FS workspace {} on {}", w, x);
  if (action == "new_epoch") return fmt::format("change the encryption key of the J8 FS workspace {} on {}", w, x);
  if (action == "device_key")
    return fmt::format("replace the key in {} that protects every J8 FS workspace key on {}", key_store_name(s.kind),
                       x);
  return fmt::format("change keys of the J8 FS workspace {} on {}", w, x);
}

}  // namespace

std::optional<std::string> describe_security_change(const SecurityChangeSources& sources,
                                                    const ChangeRequester& caller, const http::RouteEntry& route,
                                                    std::string_view path, const boost::json::value* body) {
  using C = http::SecurityChange;
  const std::string_view w = kUnknownWorkspace;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind of change. The return after the switch covers values outside the enum.
  switch (route.security_change) {
    // Besides this case, kill_switch_off, local_approval and account_endpoint can return nullopt
    // too, depending on body and state.
    case C::none: return std::nullopt;
    case C::kill_switch: return kill_switch_off(sources, body);
    case C::policy: return policy_replacement(sources, caller, body);
    case C::approver_added: return approver_added(sources, body);
    case C::approver_removed: return approver_removed(sources, path);
    case C::local_approval: return local_approval(sources, caller, path, body);
    case C::account_copy: return account_copy(sources, path, body);
    case C::account_import: return account_import(sources, body);
    case C::account_endpoint: return account_endpoint(sources, path, body);
    case C::workspace_create: return workspace_create(sources, body);
    case C::workspace_keys: return workspace_keys(sources, body);
    case C::workspace_gc: return fmt::format("delete the J8 FS data of {} that nothing has used for 7 days", w);
    case C::workspace_forget:
      return fmt::format(
          "remove the J8 FS workspace {} and its encryption key from {} (without a recovery key its stored copy can "
          "no longer be opened)",
          w, self_name(sources.kind));
    case C::workspace_backend:
      return fmt::format("replace the storage credentials of the J8 FS workspace {} in {}", w,
                         key_store_name(sources.kind));
    case C::workspace_recovery:
      return fmt::format("show a recovery key that can open the whole J8 FS workspace {} on another device", w);
  }
  return std::nullopt;
}

// An agent id means a follow-up to an existing agent; without one the phrase is about starting a
// new agent.
std::string describe_unrestricted_agent(MachineKind kind, std::string_view tool,
                                        const std::optional<std::string>& agent_id) {
  auto known = tool_display_name(tool);
  std::string_view name = known ? *known : std::string_view("AI");
  if (agent_id) {
    return fmt::format(
        "send a follow-up to the {} agent {} on {}, which can run any command and change any file without asking",
        name, cut_text(*agent_id, 40), self_name(kind));
  }
  // The article is chosen with the name: claude gives "a Claude agent", an unrecognized tool "an
  // AI agent".
  return fmt::format("start {} agent on {} that can run any command and change any file without asking",
                     known ? fmt::format("a {}", *known) : std::string("an AI"), self_name(kind));
}

std::string describe_approver_change(MachineKind kind, bool adding, const std::optional<std::string>& label,
                                     std::string_view fingerprint) {
  const std::string fp = cut_text(fingerprint, 64);
  // A missing label and one that comes out empty are treated alike, so the phrase does not show an
  // empty pair of quotes.
  const std::string l = label ? apostrophe_label(*label, 64) : std::string();
  const std::string_view x = self_name(kind);
  if (adding) {
    if (!l.empty()) return fmt::format("trust \"{}\" to approve requests for {} (key {})", l, x, fp);
    return fmt::format("trust an unnamed device to approve requests for {} (key {})", x, fp);
  }
  if (!l.empty()) return fmt::format("stop trusting \"{}\" to approve requests for {} (key {})", l, x, fp);
  return fmt::format("stop trusting the approver key {} for {}", fp, x);
}

std::string describe_local_approval(MachineKind kind, std::string_view caller, std::string_view summary,
                                    http::Scope scope, bool remember) {
  const std::string who = cut_text(caller, 128);
  // The full stops at the end are removed because the text may go on: "run ls." with remember set
  // continues as "run ls, and from now on ...".
  std::string_view what = text::trim_white_space(summary);
  while (what.ends_with('.')) what.remove_suffix(1);
  std::string out = fmt::format("approve {}'s request on {}: {}", who, self_name(kind), what);
  // The lasting effect is spelled out for the same shortened caller name and the request's own
  // scope, with the mode set to allow.
  if (remember) out += ", and from now on " + scope_mode_phrase(kind, scope, NamedDevice{who}, security::Mode::allow);
  return out;
}

std::string describe_unknown_approval(MachineKind kind, std::string_view id) {
  return fmt::format("approve the request {} on {}", cut_text(id, 32), self_name(kind));
}

// Gives four forms: tool codex with label work is 'the Codex account "work"', without a label "a
// Codex account"; an unrecognized tool gives 'the account "work"' or "an account".
std::string describe_agent_account(std::string_view tool, std::string_view label) {
  const std::string l = apostrophe_label(label, 60);
  auto name = tool_display_name(tool);
  if (name) return l.empty() ? fmt::format("a {} account", *name) : fmt::format("the {} account \"{}\"", *name, l);
  return l.empty() ? std::string("an account") : fmt::format("the account \"{}\"", l);
}

std::string describe_account_import(MachineKind kind, std::string_view tool, std::string_view label,
                                    const std::vector<std::string>& details, bool with_api_key,
                                    std::string_view device) {
  std::string items;
  // The first detail opens the bracket and later ones follow a comma: "server h" and "key in K"
  // give " (server h, key in K)". With no details, items stays empty and no bracket appears.
  for (const auto& d : details) items += (items.empty() ? " (" : ", ") + d;
  if (!items.empty()) items += ")";
  // This name is the request's own statement, which is why the sentence says "the request says"
  // and does not present it as fact.
  std::string from = cut_text(text::trim_white_space(device), 40);
  if (from.empty()) from = "another device";
  return fmt::format("save {}{}{} in {} (the request says it comes from {})", describe_agent_account(tool, label),
                     items, with_api_key ? " and its API key" : "", key_store_name(kind), from);
}

// The device is inserted unchanged, so the caller has to trim and shorten it first, as
// account_copy does.
std::string describe_unknown_account_share(MachineKind kind, std::string_view account_id, std::string_view device) {
  return fmt::format("copy the account {} from {} to {}", cut_text(account_id, 40), self_name(kind), device);
}

std::string quote_workspace_name(std::string_view name) { return "\"" + apostrophe_label(name, 60) + "\""; }

}  // namespace j8::daemon::approvals
