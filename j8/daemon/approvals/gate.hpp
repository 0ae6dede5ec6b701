// The approval gate: run once per routed request, before its handler. It
// applies the fixed rules, then the policy, presence for security changes,
// the exceptions that spare a second approval, and otherwise queues the
// request and waits for the person. The services it reads are hooks, so the
// daemon wires its stores in and tests inject their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/approvals/grants.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/route_table.hpp"
#include "j8/daemon/http/scope_check.hpp"
#include "j8/daemon/road/approval_answer.hpp"

namespace j8::daemon::approvals {

using Mode = http::PolicyMode;

// What the gate needs of the policy in force. Implemented over the policy
// store; all calls are on one snapshot unless noted.
class PolicySource {
 public:
  virtual ~PolicySource() = default;
  virtual Mode decide(std::string_view node, http::Scope scope) = 0;
  // Refusal texts are the policy's; `suspended` judges without the name's
  // own overrides.
  virtual http::ScopeCheck scope_refusal(std::string_view node, http::Scope scope, bool local, bool suspended) = 0;
  virtual bool has_overrides(std::string_view node) = 0;
  virtual std::uint64_t approval_timeout_s() = 0;
  // Blocking: makes the scope always allowed for the caller and saves.
  // Throws when the policy cannot be saved (the policy in force is kept).
  virtual void remember_allow(std::string_view node, http::Scope scope) = 0;
};

struct ProtectedVerdict {
  enum Kind : unsigned char { none, write_warning, write_refusal, read_refusal } kind = none;
  std::string text;  // the label, or the read refusal's text
};

struct GateInput {
  std::string path;
  std::string summary;
  std::string details;
  // Fills summary and details when set: called only where the gate needs
  // them (a warning, a grant's sentence, a person's question), as most
  // requests are allowed without, and a description costs more than the
  // rest of the check.
  std::function<void(GateInput&)> describe;
  ProtectedVerdict verdict;
  std::optional<GrantSubject> grant;
  std::optional<ResumeSubject> resume;
  std::optional<std::string> security_change;
  bool engaged = false;
  std::optional<std::string> client_id;
  // The request's approval-wait mark (may be null).
  std::shared_ptr<std::atomic<bool>> wait_mark;
  // Completes once the request's client is seen to have gone away; never
  // when that cannot be told (may be empty). Only a wait for a person races
  // it: most requests are answered without one, and need no watch.
  std::function<boost::asio::awaitable<void>()> client_gone;
};

struct GateServices {
  std::shared_ptr<PolicySource> policy;
  std::shared_ptr<KillSwitch> kill;
  std::shared_ptr<ApprovalQueue> queue;
  // Device-name bindings: whether the name's overrides are suspended.
  std::function<bool(const state::Caller&, bool has_overrides)> overrides_suspended;
  std::function<void(std::string_view node)> forget_binding;
  // Presence: throws its ApiError on refusal.
  std::function<boost::asio::awaitable<void>(const state::Caller&, std::string change)> require_presence;
  std::function<bool()> confirmation_showing;
  std::function<std::optional<std::string>(std::string_view route)> connect_bulk_refusal;
  std::function<void()> clear_recent_pairs;
  std::function<bool(std::string_view node, std::string_view key)> take_recent_pair;
  std::function<bool(const GrantSubject&, std::string_view node)> grant_covers;
  std::function<std::optional<std::string>(const GrantSubject&)> grant_describe;
  std::function<void(const GrantSubject&, std::string_view node)> grant_record;
  std::function<bool(std::string_view id, std::string_view node)> voice_session_owned_by;
  std::function<bool(std::string_view id, std::string_view node, std::string_view mode)> voice_session_replaceable;
  std::function<bool(std::string_view node)> clipboard_sync_active;
  // Stream pairing without a prompt (account devices, pre-authorised joins).
  std::function<boost::asio::awaitable<bool>(const state::Caller&, const GateInput&)> silent_pair_ready;
  std::function<bool(const state::Caller&, const GateInput&)> join_preauthorised;
};

class Gate {
 public:
  explicit Gate(GateServices services) : s_(std::move(services)) {}
  // The decision tag, or throws the refusal's ApiError. Dropping it while it
  // waits withdraws its pending approval.
  boost::asio::awaitable<std::string> check(const state::Caller& caller, const http::RouteEntry& route, GateInput input);

 private:
  GateServices s_;
};

// Whether a stream pairing may go without a prompt as far as the caller
// goes: a device of the account (over connect or direct, not local) whose
// id is in the account's fresh device list (ids sorted), asking with a
// client id of 16 to 64 hex digits.
bool stream_pair_preapproved(const state::Caller& caller, const std::vector<std::string>& device_ids, bool stale,
                             const std::optional<std::string>& client_id);

// "connect" with the device for callers over connect or direct, "local" for
// the local caller, "tailnet" otherwise.
std::string requester_kind_of(const state::Caller& caller);

}  // namespace j8::daemon::approvals
