/*
 * Decides whether a routed request may go on, returning a short tag for how it was allowed or
 * throwing the ApiError that refuses it. The check runs as a ladder: fixed rules first, then
 * routes with a rule of their own, protected paths, the policy's scopes, presence, the exceptions
 * that spare a prompt, and last the approval queue. An early return skips all the steps below it,
 * so the order is part of the rules. The waits for presence and for a person's decision are raced
 * against the client going away.
 */
#include "j8/daemon/approvals/gate.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/escape.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/log_targets.hpp"

namespace j8::daemon::approvals {

namespace {

using http::RouteClass;
using http::RouteId;
using http::Scope;

bool is_refused(const http::ScopeCheck& c) { return std::holds_alternative<http::ScopeRefused>(c); }
bool is_ask(const http::ScopeCheck& c) { return std::holds_alternative<http::ScopeNeedsApproval>(c); }
// Needs a check that holds ScopeRefused, since std::get throws on any other alternative; the
// callers test is_refused first.
const std::string& refusal_text(const http::ScopeCheck& c) { return std::get<http::ScopeRefused>(c).text; }

// Keeps the head and tail of a long text around "...".
std::string elide_middle(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The three dots come out of the limit and the rest is halved: a limit of 250 keeps 123 bytes at
  // each end, 249 in all. A limit of 3 or less leaves only the dots.
  std::size_t keep = limit > 3 ? (limit - 3) / 2 : 0;
  std::string_view head = text::cut_at_char_boundary(s, keep);
  // The tail may begin inside a multi-byte character, so the loop moves forward past UTF-8
  // continuation bytes (10xxxxxx); the tail can only get shorter, and the limit still holds.
  std::size_t tail_start = s.size() - keep;
  while (tail_start < s.size() && (static_cast<unsigned char>(s[tail_start]) & 0xC0) == 0x80) ++tail_start;
  return std::string(head) + "..." + std::string(s.substr(tail_start));
}

std::string denied_text(std::string_view node, std::string_view scope) {
  return fmt::format("scope `{}` is denied by policy for caller `{}`", scope, node);
}

// `wait`'s own end (result or failure), or ClientLeft when the client goes
// first; the loser is cancelled. The race runs on a strand: its branches
// must not end on two workers at once.
template <class T>
boost::asio::awaitable<T> unless_client_leaves(const GateInput& in, boost::asio::awaitable<T> wait, bool approval) {
  namespace asio = boost::asio;
  // Without a watch there is nothing to race, so the wait is awaited directly and its exceptions
  // pass straight through.
  if (!in.client_gone) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(wait);
      co_return;
    } else {
      T got = co_await std::move(wait);
      co_return got;
    }
  }
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine copies
  // its parameters into its own frame but reaches captures through the lambda object, which may be
  // gone by then.
  auto race = [](asio::awaitable<T> wait, asio::awaitable<void> gone, bool approval) -> asio::awaitable<T> {
    auto ex = co_await asio::this_coro::executor;
    auto first = asio::co_spawn(ex, std::move(wait), asio::deferred);
    auto second = asio::co_spawn(ex, std::move(gone), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
    // wait_for_one cancels the other branch when the first ends, yet the group completes only once
    // both have ended, so neither branch outlives this call.
    auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The result tuple: the order of ending, then each branch's failure and,
    // for a value, the wait's result.
    constexpr std::size_t kWatchFailure = std::is_void_v<T> ? 2 : 3;
    // Index 1 is the watch, the second operation given to the group. It counts as the client
    // leaving only when it ended first and without an exception.
    if (std::get<0>(ended)[0] == 1 && !std::get<kWatchFailure>(ended)) throw ClientLeft(approval);
    // A watch that failed cancelled the wait with it; that cannot happen
    // short of the daemon stopping, and the wait's own end is then the
    // answer.
    if (std::get<1>(ended)) std::rethrow_exception(std::get<1>(ended));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<2>(ended));
  };
  co_return co_await async::on_own_strand(race(std::move(wait), in.client_gone(), approval));
}

}  // namespace

// Fails closed: a missing device id, a stale list or a missing client id gives false. The list
// must be sorted, because the lookup at the end is a binary search and could miss an id in an
// unsorted one.
bool stream_pair_preapproved(const state::Caller& caller, const std::vector<std::string>& device_ids, bool stale,
                             const std::optional<std::string>& client_id) {
  auto key = caller.device_id();
  if (!key || caller.is_local || !caller.over_account_link() || stale) return false;
  if (!client_id || client_id->size() < 16 || client_id->size() > 64) return false;
  // Both cases of hex digit pass. The cast matters because isxdigit is undefined for a negative
  // char.
  for (char ch : *client_id)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return std::binary_search(device_ids.begin(), device_ids.end(), *key);
}

std::string requester_kind_of(const state::Caller& caller) {
  if (caller.over_account_link()) return "connect";
  return caller.is_local ? "local" : "tailnet";
}

// The caller and the route are held by reference across every suspension, so they must outlive the
// awaited result; the input is taken by value because the check rewrites its summary and details.
boost::asio::awaitable<std::string> Gate::check(const state::Caller& caller, const http::RouteEntry& route, GateInput in) {
  const std::string_view name = route.name;
  const RouteClass cls = route.route_class;
  PolicySource& policy = *s_.policy;

  // Fixed rules before anything else.
  if (route.id == RouteId::input && s_.confirmation_showing && s_.confirmation_showing()) {
    throw ApiError::conflict(
        "a security confirmation is open on this machine's screen; input from J8 waits until it is answered");
  }
  // Comes before the trust, join and owner exceptions, so none of them can let a guarded route
  // through while the switch is engaged. The recent pairs are cleared on each such refusal.
  if (route.kill_guarded && s_.kill && s_.kill->engaged()) {
    if (s_.clear_recent_pairs) s_.clear_recent_pairs();
    throw ApiError::locked(std::string(kKillSwitchLockedText));
  }
  // Callers over the account's links.
  if (caller.over_account_link()) {
    // Past this test a caller over an account link has a device id and is not local; the queued
    // request further down relies on that when it names the requesting device.
    if (!caller.device_id() || caller.is_local) {
      throw ApiError::internal(
          "a caller that arrived over R8 Aririre or Z8 Idadar is a device of the account and cannot be local");
    }
    if (caller.via == state::CallerVia::connect && s_.connect_bulk_refusal) {
      if (auto t = s_.connect_bulk_refusal(name)) throw ApiError::connect_bulk(*t);
    }
    if (cls == RouteClass::join) throw ApiError::forbidden("a computer joins from the tailnet, not over R8 Aririre");
  }
  // Routes with their own rule.
  if (cls == RouteClass::trust) {
    // Only a deny of the view scope stops these routes; a policy that says ask does not lead to a
    // prompt here.
    if (policy.decide(caller.node, Scope::view) == Mode::deny) throw ApiError::forbidden(denied_text(caller.node, "view"));
    co_return "allow:self-trust";
  }
  // Callers over the account's links were turned away above. Creating a join needs the admin scope
  // not to be denied, while the other join routes pass without asking the policy.
  if (cls == RouteClass::join) {
    if (route.id == RouteId::joins_create && policy.decide(caller.node, Scope::admin) == Mode::deny) {
      throw ApiError::forbidden(denied_text(caller.node, "admin"));
    }
    co_return "allow:join-pending";
  }
  // Only engaging skips the policy. A request to disengage has `engaged` false and goes on to the
  // scope check like any other route.
  if (cls == RouteClass::kill && in.engaged) co_return "allow:kill-engage";
  if (cls == RouteClass::local_only && !caller.is_local) {
    throw ApiError::forbidden(
        fmt::format("`{}` can only be done on this machine itself, whatever the access policy says", name));
  }
  if (route.id == RouteId::joins_confirm) co_return "allow:join-local-confirm";
  // For a remote caller only a denied admin scope refuses; a local caller falls through to the
  // ordinary policy check.
  if (cls == RouteClass::approval_decision && !caller.is_local) {
    if (policy.decide(caller.node, Scope::admin) == Mode::deny) throw ApiError::forbidden(denied_text(caller.node, "admin"));
    co_return "allow:signed";
  }
  // The id is the last path segment, split off before decoding so that an encoded slash stays part
  // of it: a path ending in "/a%2Fb" gives "a/b". A caller who does not own the session is not
  // refused here but goes on to the policy.
  if (route.id == RouteId::voice_session_delete && s_.voice_session_owned_by) {
    auto slash = in.path.rfind('/');
    // Decoded, as the handler's path parameter is.
    std::string id = text::percent_decode(slash == std::string::npos ? std::string_view(in.path)
                                                                     : std::string_view(in.path).substr(slash + 1));
    if (s_.voice_session_owned_by(id, caller.node)) co_return "allow:owner";
  }
  // Protected paths.
  if (!caller.is_local) {
    // Both refusals hold even where the policy would allow the request. A write_warning is not
    // refused here; it tightens the scope check below.
    if (in.verdict.kind == ProtectedVerdict::write_refusal) {
      throw ApiError::forbidden(fmt::format(
          "this would write {}; other devices may not change it with a file transfer, whatever the policy says "
          "(change it on this machine itself)",
          in.verdict.text));
    }
    if (in.verdict.kind == ProtectedVerdict::read_refusal) {
      throw ApiError::forbidden(fmt::format(
          "protected path: this is {}; other devices may not read it, whatever the policy says", in.verdict.text));
    }
  }
  // The policy.
  // Only a remote caller's overrides can be set aside: a local caller's
  // check reads the policy once.
  const bool suspended = !caller.is_local && s_.overrides_suspended
                             ? s_.overrides_suspended(caller, policy.has_overrides(caller.node))
                             : false;
  // Every scope looked at for this request goes through here, so all are judged with the same
  // `suspended` value.
  auto check_scope = [&](Scope sc) { return policy.scope_refusal(caller.node, sc, caller.is_local, suspended); };
  http::ScopeCheck r = check_scope(route.scope);
  // A remote settings write is never simply allowed: an allow becomes an ask, while a refusal
  // stays a refusal.
  if (std::holds_alternative<http::ScopeAllowed>(r) && cls == RouteClass::settings_write && !caller.is_local) {
    r = http::ScopeNeedsApproval{};
  }
  if (route.scope == Scope::files_write) r = http::stricter_scope_check(r, check_scope(Scope::files));
  // A code proxy is judged on four more scopes besides the route's own, and the strictest answer
  // stands.
  if (http::is_code_proxy(route)) {
    for (Scope sc : {Scope::run, Scope::files, Scope::files_write, Scope::agents}) {
      r = http::stricter_scope_check(r, check_scope(sc));
    }
  }
  // The exchange empties in.describe before the call, so the description is built at most once.
  // The later call is then a no-op and cannot overwrite a warning already put in front of the
  // text.
  auto describe = [&in] {
    if (auto d = std::exchange(in.describe, nullptr)) d(in);
  };
  const bool warned = !caller.is_local && in.verdict.kind == ProtectedVerdict::write_warning;
  // The description has to be filled in first, since the warning is prepended to it. Such a write
  // must also pass the run scope.
  if (warned) {
    describe();
    r = http::stricter_scope_check(r, check_scope(Scope::run));
    std::string warning = fmt::format("[WARNING: this writes {}; approve only if you expect it] ", in.verdict.text);
    in.summary = warning + in.summary;
    in.details = warning + in.details;
  }
  // Security changes need the person's presence.
  if (in.security_change) {
    // A refused caller is turned away before any confirmation is opened. For the rest presence is
    // required even when the policy says allow, and it stands in for the approval queue; without
    // the hook the change is refused.
    if (is_refused(r)) throw ApiError::forbidden(refusal_text(r));
    if (!s_.require_presence) throw ApiError::presence_required("presence confirmation is not available here");
    auto confirming = s_.require_presence(caller, *in.security_change);
    co_await unless_client_leaves(in, std::move(confirming), false);
    co_return "allow:presence";
  }
  // Silent stream pairing.
  if (route.id == RouteId::stream_pair && !caller.is_local && s_.silent_pair_ready) {
    // The refusal is tested first, so silent pairing can spare a prompt but cannot override a
    // deny. When the hook says no, the policy's answer below decides.
    if (is_refused(r)) throw ApiError::forbidden(refusal_text(r));
    if (co_await s_.silent_pair_ready(caller, in)) co_return "allow:account-silent";
  }
  // The policy's answer.
  if (is_refused(r)) throw ApiError::forbidden(refusal_text(r));
  // Refusals have thrown by now, so what is not an ask is allowed. The pre-authorised join changes
  // only the tag, not the outcome.
  if (!is_ask(r)) {
    if (route.id == RouteId::stream_pair && !caller.is_local && !suspended && !caller.over_account_link() && s_.join_preauthorised &&
        s_.join_preauthorised(caller, in)) {
      co_return "allow:join-preauth";
    }
    co_return "allow";
  }
  // Before asking the person.
  describe();
  // A write that carries a warning neither uses an earlier grant nor leaves a new one.
  const bool grant_applies = in.grant && !warned;
  if (grant_applies) {
    if (s_.grant_covers && s_.grant_covers(*in.grant, caller.node)) co_return "allow:grant";
    if (s_.grant_describe) {
      if (auto sentence = s_.grant_describe(*in.grant)) {
        // The sentence can hold a path from the request, so it is escaped before it joins the
        // prompt. The summary is shortened to make room for it; the details keep both in full.
        std::string safe = text::escape_untrusted(*sentence);
        in.summary = elide_middle(in.summary, 250) + ", " + audit::truncate_with_ellipsis(safe, 200);
        in.details = in.details + ", " + safe;
      }
    }
  }
  if (in.resume) {
    // A voice route is let through here only when it names a session it may replace; other
    // resumable routes pass while the caller's clipboard sync is active. Whatever matches neither
    // can still pass on a recent pair.
    if (route.resume == http::Resume::voice_session) {
      if (in.resume->replaces && s_.voice_session_replaceable &&
          s_.voice_session_replaceable(*in.resume->replaces, caller.node, in.resume->extra.value_or(""))) {
        co_return "allow:replaces";
      }
    } else if (s_.clipboard_sync_active && s_.clipboard_sync_active(caller.node)) {
      co_return "allow:replaces";
    }
    if (s_.take_recent_pair && s_.take_recent_pair(caller.node, in.resume->resume_key())) co_return "allow:resume";
  }
  // Read once, so the wait and the timeout message give the same number even if the policy changes
  // meanwhile.
  const std::uint64_t timeout_s = policy.approval_timeout_s();
  ApprovalRequest req;
  req.caller = caller.label;
  req.caller_key = caller.node;
  req.requester_kind = requester_kind_of(caller);
  if (caller.over_account_link()) req.requester_device = caller.device_id();
  req.scope = route.scope;
  req.endpoint = in.path;
  req.summary = in.summary;
  req.detail = in.details;
  req.timeout = std::chrono::seconds(timeout_s);
  req.wait_mark = in.wait_mark;
  // The person's decision.
  auto asking = s_.queue->request(std::move(req));
  // If the client leaves first, ClientLeft is thrown and the pending question is cancelled with
  // the wait.
  ApprovalOutcome outcome = co_await unless_client_leaves(in, std::move(asking), true);
  if (outcome == ApprovalOutcome::denied) throw ApiError::approval_denied("a person on this machine denied: " + in.summary);
  if (outcome == ApprovalOutcome::timed_out) {
    throw ApiError::approval_timeout(fmt::format("no one approved within {} s: {}", timeout_s, in.summary));
  }
  // The first test of the switch may be minutes old by now. Testing again before the grant and the
  // override are stored means an approval overtaken by the switch leaves neither behind.
  if (route.kill_guarded && s_.kill && s_.kill->engaged()) {
    throw ApiError::locked("the kill switch was engaged while waiting for approval");
  }
  if (grant_applies && s_.grant_record) s_.grant_record(*in.grant, caller.node);
  // An approval to remember counts as a plain one for these routes. A code proxy was judged on
  // several scopes, and an override for the route's scope alone would not stand for them.
  const bool remember = outcome == ApprovalOutcome::approved_remember && !http::is_code_proxy(route) &&
                        route.scope != Scope::observe && route.scope != Scope::files;
  if (!remember) co_return "ask:approved";
  // Remember as a lasting override.
  if (s_.forget_binding) s_.forget_binding(caller.node);
  // Called for its effect only, the result being unused; `true` tells the hook that the caller has
  // overrides, as it will once the save below is done.
  if (s_.overrides_suspended) s_.overrides_suspended(caller, true);
  std::exception_ptr failure;
  // A named job: g++ 12 frees temporaries inside co_await too early.
  auto save = [p = s_.policy, node = caller.node, sc = route.scope] { p->remember_allow(node, sc); };
  try {
    co_await async::run_blocking(std::move(save));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    log::info(kPolicyLog, "remembered: {} is now always allowed for this caller", http::scope_name(route.scope));
    co_return "ask:approved+remembered";
  }
  log::error(kPolicyLog, "could not save the remembered approval: {}", error_chain(failure));
  // The approval stands; only the remembering was lost, and the audit record
  // says so rather than claiming it was remembered.
  co_return "ask:approved";
}

}  // namespace j8::daemon::approvals
