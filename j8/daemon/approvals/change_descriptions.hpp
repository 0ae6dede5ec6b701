// The sentence that a presence prompt shows for a request that changes how
// this machine protects itself, and the one for starting an agent that needs
// no confirmations. Pure texts: they never fail and do no escaping (the
// prompt escapes the whole sentence).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "j8/daemon/approvals/prompt_texts.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/policy.hpp"

namespace j8::daemon::approvals {

// What the descriptions need of an agent account.
struct AgentAccountFacts {
  std::string tool;  // claude, codex, gemini or any
  std::string label;
  bool api_key_auth = false;
};

// The shared state the descriptions read, each through its owner. An empty
// hook reads as: switch off, default policy, no keys, no waiting approval,
// no account. Hooks may be called from many request tasks at once.
struct SecurityChangeSources {
  MachineKind kind = kThisMachine;
  std::function<bool()> kill_engaged;
  std::function<security::Policy()> current_policy;
  std::function<std::vector<security::ApproverKeyInfo>()> approver_keys;
  std::function<std::optional<PendingApproval>(const std::string& id)> pending_approval;
  std::function<std::optional<AgentAccountFacts>(const std::string& id)> agent_account;
};

struct ChangeRequester {
  std::string label;   // the caller's display label
  bool local = false;  // the person's own account on this machine
};

// The sentence for a request the route's row marks as a security change, or
// none for any other request (and for the ones a row marks but that change
// nothing: a kill switch turned on, a decision that is no local approval).
// Path segments are read percent-decoded, as the handlers' path parameters
// are.
std::optional<std::string> describe_security_change(const SecurityChangeSources& sources,
                                                    const ChangeRequester& caller, const http::RouteEntry& route,
                                                    std::string_view path, const boost::json::value* body);

// For the audit intent of an agent that may act without asking; `agent_id`
// for a follow-up to a running one.
std::string describe_unrestricted_agent(MachineKind kind, std::string_view tool,
                                        const std::optional<std::string>& agent_id);

std::string describe_approver_change(MachineKind kind, bool adding, const std::optional<std::string>& label,
                                     std::string_view fingerprint);
std::string describe_local_approval(MachineKind kind, std::string_view caller, std::string_view summary,
                                    http::Scope scope, bool remember);
std::string describe_unknown_approval(MachineKind kind, std::string_view id);
std::string describe_agent_account(std::string_view tool, std::string_view label);
std::string describe_account_import(MachineKind kind, std::string_view tool, std::string_view label,
                                    const std::vector<std::string>& details, bool with_api_key,
                                    std::string_view device);
std::string describe_unknown_account_share(MachineKind kind, std::string_view account_id, std::string_view device);
// Trimmed, cut to 60 bytes, apostrophe form, in double quotes.
std::string quote_workspace_name(std::string_view name);

}  // namespace j8::daemon::approvals
