// The join and trust routes.
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/approvals/decisions.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "base/http/error_response.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/joins/service.hpp"
#include "j8/daemon/joins/log_target.hpp"

namespace j8::daemon::joins {

// The request that opens a join. Trust starts as ask, and its field below is not marked defaulted,
// unlike streaming and stream_client_id.
struct JoinBody {
  records::ApproverBody approver;
  bool streaming = false;
  std::optional<std::string> stream_client_id;
  Trust trust = Trust::ask;
};
// What the person at this machine types in. joins_confirm trims white space around both values
// before it compares them.
struct ConfirmBody {
  std::string code;
  std::string fingerprint;
};
// The one mode trust_put accepts is "ask"; "full" is refused as forbidden and other text as a bad
// request.
struct TrustBody {
  std::string mode;
};

}  // namespace j8::daemon::joins

// The joins namespace is closed for these three, since a specialization of j8::json::Record cannot
// be declared inside it.
template <>
struct j8::json::Record<j8::daemon::joins::JoinBody> {
  using T = j8::daemon::joins::JoinBody;
  static constexpr std::string_view name = "JoinBody";
  static constexpr auto members = std::make_tuple(
      field("approver", &T::approver), field("streaming", &T::streaming, defaulted),
      field("stream_client_id", &T::stream_client_id, defaulted), field("trust", &T::trust));
};
template <>
struct j8::json::Record<j8::daemon::joins::ConfirmBody> {
  using T = j8::daemon::joins::ConfirmBody;
  static constexpr std::string_view name = "ConfirmBody";
  static constexpr auto members = std::make_tuple(field("code", &T::code), field("fingerprint", &T::fingerprint));
};
template <>
struct j8::json::Record<j8::daemon::joins::TrustBody> {
  using T = j8::daemon::joins::TrustBody;
  static constexpr std::string_view name = "TrustBody";
  static constexpr auto members = std::make_tuple(field("mode", &T::mode));
};

namespace j8::daemon::joins {

namespace asio = boost::asio;

namespace {

// joins_confirm looks at the table every 20 ms for up to 20 s, about 1000 looks at most, before it
// answers that the join is still being applied.
constexpr std::chrono::seconds kConfirmWait{20};
constexpr std::chrono::milliseconds kConfirmLook{20};

using Services = std::shared_ptr<JoinServices>;
using state::Caller;

// For refusals that need their own audit tag. The tag and the note travel as extensions on the
// response, so these are returned where other errors are thrown.
http::Response refuse_with_decision(const ApiError& e, std::string tag, std::optional<std::string> note = {}) {
  http::Response r = http::error_response(e);
  r.extensions.insert(http::AuditDecision{std::move(tag)});
  if (note) r.extensions.insert(http::AuditNote{std::move(*note)});
  return r;
}

std::string ended_name(const JoinState& s) { return std::string(state_name(s.kind)); }

// Puts the join in the table, starts run_join and answers 202 at once with the id, the code and
// the key's fingerprint. The caller learns the outcome later through joins_get.
asio::awaitable<http::Response> joins_create(Services s, Caller caller, JoinBody body) {
  // The node id is what tells this device from a later one of the same name: find_own and the
  // joined record both match on it, and the record never matches an empty one.
  if (caller.id.empty()) {
    throw ApiError::bad_request(
        "Tailscale did not report this device's node id, so it cannot be told apart from a device that takes its "
        "name later; update Tailscale on it");
  }
  NewJoin req;
  req.node = caller.node;
  req.stable_id = caller.id;
  req.caller_is_local = caller.is_local;
  req.pubkey = body.approver.pubkey;
  req.label = body.approver.label;
  req.stream_client_id = body.stream_client_id;
  req.streaming = body.streaming;
  req.trust = body.trust;
  JoinCreated created = s->table->create(req);
  // From here on the table's own copy is used instead of the request, so the fingerprint shown to
  // the person and the key handed to run_join come from the same entry.
  auto snap = s->table->find_own(created.id, caller.node, caller.id);
  if (!snap) throw ApiError::internal("the join vanished after it was created");
  const std::string fingerprint = approvals::key_fingerprint(snap->pubkey);
  log::warn(kLog, "join {} asked by {} (key {}); waiting for the person at this machine", created.id, caller.node,
            fingerprint);
  // A device that asks again while its earlier join waits for a code replaces that join. The old
  // one gets its own audit record before the new one is started.
  if (created.replaced) {
    log::warn(kLog, "join {} of {} was still waiting for its code; replaced by {}", *created.replaced, caller.node,
              created.id);
    auto replaced = audit_join(*s, caller, *created.replaced, "join:replaced",
                               fmt::format("{} asked again while this join was waiting for its code; replaced by join {}",
                                           caller.node, created.id));
    co_await std::move(replaced);
  }
  NewJoin stored;
  stored.node = snap->node;
  stored.stable_id = snap->stable_id;
  stored.pubkey = snap->pubkey;
  stored.label = snap->label;
  stored.stream_client_id = snap->stream_client_id;
  stored.caller_is_local = snap->caller_is_local;
  stored.streaming = snap->streaming;
  stored.trust = snap->trust;
  // Spawned, not awaited: the person may take a long time to confirm, and the code they need is in
  // the response below.
  async::spawn(run_join(s, caller, created.id, created.code, std::move(stored), fingerprint));
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("id");
  w.string(created.id);
  w.key("code");
  // The code goes out in the body alone; the log lines and the note name the join by its id and
  // fingerprint.
  w.string(created.code);
  w.key("expires_in_s");
  w.u64(static_cast<std::uint64_t>(created.ttl.count()));
  w.key("approver_fingerprint");
  w.string(fingerprint);
  w.end_object();
  co_return http::noted_json(202, std::move(out), fmt::format("join {} asked, key {}", created.id, fingerprint));
}

// Why only the on-screen confirmation may approve this join, if so.
std::optional<std::string> on_screen_only_reason(JoinServices& s, const JoinSnapshot& j) {
  // The code is returned to whoever asks for the join. Asked from here, it would be in the hands
  // of a program on the same machine that must confirm it, and would prove nothing about a person.
  if (j.caller_is_local) return "the join was asked from this machine itself";
  // Any of these scopes lets a device act on this machine, and so send the confirmation from here
  // as if it were local. With one of them allowed, a code is no sign that a person is present.
  static constexpr security::Scope kRunScopes[] = {security::Scope::files_write, security::Scope::run,
                                                  security::Scope::agents, security::Scope::control};
  auto policy = s.admin->policy->snapshot();
  for (auto sc : kRunScopes) {
    auto it = policy->default_.find(sc);
    if (it != policy->default_.end() && it->second == security::Mode::allow) {
      return "every device is allowed to run things here by default";
    }
  }
  const std::string self = security::normalize_caller_name(s.machine);
  for (const auto& [name, modes] : policy->callers) {
    // This machine's own entry does not count, as it names no other device. For the rest a single
    // allow is enough: run=ask with control=allow returns the reason, run=ask alone does not.
    if (name == self || modes.empty()) continue;
    for (auto sc : kRunScopes) {
      auto it = modes.find(sc);
      if (it != modes.end() && it->second == security::Mode::allow) return "a device here is already allowed to run things";
    }
  }
  return std::nullopt;
}

// Compares against '0' to '9' byte by byte, so the locale plays no part and digits of other
// scripts fail. The code stays text, so "012345" passes with its leading zero and "12345" does
// not.
bool six_digits(std::string_view c) {
  return c.size() == 6 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Approves a pending join with its code and fingerprint, then waits for run_join to finish so that
// the answer can carry the result. The checks go from those that cost nothing to confirm_code,
// which counts wrong tries.
asio::awaitable<http::Response> joins_confirm(Services s, Caller caller, std::string id, ConfirmBody body) {
  const std::string machine = machine_text(*s);
  // Both conditions are needed: a local caller that came in by another way than the tailnet is
  // refused too.
  if (!caller.is_local || caller.via != state::CallerVia::tailnet) {
    co_return refuse_with_decision(
        ApiError::forbidden("`joins_confirm` can only be done on this machine itself, whatever the access policy says"),
        "deny:not-local");
  }
  const std::string code(text::trim_white_space(body.code));
  // Checked before the table is asked, so a mistyped entry such as "12 456" does not use up one of
  // the tries.
  if (!six_digits(code)) throw ApiError::bad_request("the code is the 6 digits shown with the join");
  const std::string fingerprint(text::trim_white_space(body.fingerprint));
  if (fingerprint.empty()) {
    throw ApiError::bad_request("the fingerprint of the key being approved is required (it is printed with the join)");
  }
  // Just a pending join is examined here. One that is missing or has ended falls through to
  // confirm_code, which yields the fitting error. The two refusals inside return before that call,
  // so they use up no try.
  if (auto j = s->table->get_live(id); j && j->state.kind == JoinStateKind::pending) {
    if (auto reason = on_screen_only_reason(*s, *j)) {
      log::warn(kLog, "join {}: a code was given on {}, but {}; only the on-screen confirmation can approve it", id,
                machine, *reason);
      co_return refuse_with_decision(ApiError::forbidden("this join needs the on-screen confirmation"),
                                     "deny:join-needs-prompt", fmt::format("join {}: refused, {}", id, *reason));
    }
    if (approvals::key_fingerprint(j->pubkey) != fingerprint) {
      co_return refuse_with_decision(
          ApiError::forbidden("that is not the key this join is for (the fingerprint differs); nothing was changed"),
          "deny:join-fingerprint", fmt::format("join {}: refused, the fingerprint differs", id));
    }
  }
  // The table has the last word, because the join may have changed since the look above. If it
  // ended in between, this gives CodeNotPending and the caller gets a conflict. A result that
  // matches none of the cases below means the code was accepted.
  CodeCheck check = s->table->confirm_code(id, code);
  if (std::holds_alternative<CodeNotFound>(check)) throw ApiError::not_found(fmt::format("no join {} (it may be gone)", id));
  if (auto* np = std::get_if<CodeNotPending>(&check)) {
    throw ApiError::conflict(fmt::format("join {} already ended: {}", id, ended_name(np->state)));
  }
  if (std::holds_alternative<CodeAlreadyConfirmed>(check)) {
    throw ApiError::conflict(fmt::format("join {} is already being confirmed", id));
  }
  if (auto* wrong = std::get_if<CodeWrong>(&check)) {
    log::warn(kLog, "join {}: a wrong code was given on {} ({} tries left)", id, machine, wrong->tries_left);
    co_return refuse_with_decision(
        ApiError::forbidden(fmt::format("that is not this join's code ({} tries left)", wrong->tries_left)),
        "deny:join-wrong-code", fmt::format("join {}: wrong code, {} tries left", id, wrong->tries_left));
  }
  if (std::holds_alternative<CodeTooManyWrong>(check)) {
    log::warn(kLog, "join {}: {} wrong codes were given on {}; the join failed", id, kWrongCodesToFail, machine);
    co_return refuse_with_decision(ApiError::forbidden("too many wrong codes; this join has failed, start it again"),
                                   "deny:join-wrong-code",
                                   fmt::format("join {}: too many wrong codes, the join failed", id));
  }
  // The steady clock keeps the wait at its length even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kConfirmWait;
  for (;;) {
    auto j = s->table->get_live(id);
    if (!j) throw ApiError::not_found(fmt::format("join {} vanished", id));
    // Pending still counts as unfinished, as does confirmed without an outcome, which means the
    // apply is under way. Confirmed with an outcome, or any other state, ends the wait.
    const bool still = j->state.kind == JoinStateKind::pending ||
                       (j->state.kind == JoinStateKind::confirmed && !j->outcome);
    if (!still) {
      JoinView v = join_view(*j, machine);
      co_return http::noted_json(
          200, std::move(v.json), fmt::format("join {} confirmed on this machine with its code: {}", id, v.state_text));
    }
    // Tested after the state, so a result that is there at the last look is still returned.
    // Running out of time ends this wait but does not cancel the join.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ApiError::unavailable(fmt::format(
          "join {} was confirmed but is still being applied; check `GET /v1/joins/{}` from the joining computer", id,
          id));
    }
    auto nap = async::sleep_for(kConfirmLook);
    co_await std::move(nap);
  }
}

asio::awaitable<http::Response> joins_get(Services s, Caller caller, std::string id) {
  // Matches name and node id together. Another device's join gives the same answer as one that
  // does not exist, so ids cannot be probed.
  auto j = s->table->find_own(id, caller.node, caller.id);
  if (!j) throw ApiError::not_found(fmt::format("no join {} (it may be gone, or it is another device's)", id));
  JoinView v = join_view(*j, machine_text(*s));
  std::string note = fmt::format("join {} is {}", j->id, v.state_text);
  co_return http::noted_json(200, std::move(v.json), std::move(note));
}

// A caller on this machine may cancel any join, another device just its own.
asio::awaitable<http::Response> joins_cancel(Services s, Caller caller, std::string id) {
  std::optional<JoinSnapshot> snap;
  bool cancelled = false;
  if (caller.is_local) {
    // The snapshot is read before the cancel because it tells two failures apart: no snapshot
    // means not found, while a snapshot with a false from cancel means the join had already ended.
    snap = s->table->get_live(id);
    cancelled = s->table->cancel(id);
  } else {
    snap = s->table->find_own(id, caller.node, caller.id);
    cancelled = s->table->cancel_own(id, caller.node, caller.id);
  }
  if (!snap) throw ApiError::not_found(fmt::format("no join {} (it may be gone, or it is another device's)", id));
  if (!cancelled) throw ApiError::conflict(fmt::format("join {} already ended: {}", id, ended_name(snap->state)));
  co_return http::noted_json(200, R"({"ok":true,"state":"cancelled"})", fmt::format("join {} cancelled", id));
}

// The record that counts for this caller, or none. A matching name is not enough: the node id must
// match too, and where bindings exist the name's overrides must not be suspended for this device.
// Both trust routes start from it.
std::optional<Joined> joined_entry_for_caller(JoinServices& s, const Caller& caller) {
  if (caller.is_local || caller.via != state::CallerVia::tailnet) return std::nullopt;
  auto e = s.joined->find_for_caller(caller.node, caller.id);
  if (!e) return std::nullopt;
  // The policy's callers are keyed by normalized name, so the raw node name could miss an existing
  // entry.
  const bool has_overrides = s.admin->policy->snapshot()->callers.contains(security::normalize_caller_name(caller.node));
  if (s.admin->bindings && s.admin->bindings->overrides_suspended(caller.node, caller.id, has_overrides)) {
    return std::nullopt;
  }
  return e;
}

// Reports the trust in effect, not just the recorded one. "full" needs all of these: a record that
// does not say ask, no forced ask, and a policy that allows run, agents and files_write.
std::string trust_view(JoinServices& s, const Caller& caller, const std::optional<Joined>& e) {
  if (!e) return R"({"joined":false,"trust":null})";
  std::string_view trust = "full";
  if (e->trust == Trust::ask || s.joined->forced_ask(caller.node)) {
    trust = "ask";
  } else {
    // The rules may have been tightened since the join. With a record of full trust, run and
    // agents allowed but files_write set to ask, the answer is "ask".
    auto policy = s.admin->policy->snapshot();
    for (auto sc : {security::Scope::run, security::Scope::agents, security::Scope::files_write}) {
      if (policy->decide(caller.node, sc) != security::Mode::allow) {
        trust = "ask";
        break;
      }
    }
  }
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("joined");
  w.boolean(true);
  w.key("trust");
  w.string(trust);
  w.key("approver_fingerprint");
  w.string(e->approver_fingerprint);
  w.end_object();
  return out;
}

asio::awaitable<http::Response> trust_get(Services s, Caller caller) {
  // A computer that has not joined gets a normal 200 with joined false, not an error.
  auto e = joined_entry_for_caller(*s, caller);
  co_return http::noted_json(200, trust_view(*s, caller, e), fmt::format("trust: joined={}", e ? "true" : "false"));
}

// Lets a joined computer narrow its own access and never widen it, which is why it needs no
// confirmation at this machine. The change is audited as an intent first, then made.
asio::awaitable<http::Response> trust_put(Services s, Caller caller, TrustBody body) {
  const std::string machine = machine_text(*s);
  if (body.mode == "full") {
    throw ApiError::forbidden(fmt::format(
        "only a join approved on {} can give full access; to widen it, add this computer again and confirm the "
        "prompt on {}",
        machine, machine));
  }
  if (body.mode != "ask") {
    // The mode is the caller's own text, so it is escaped before it is put into the message.
    throw ApiError::bad_request(fmt::format("mode must be \"ask\", not {}", text::escape_untrusted(body.mode)));
  }
  auto e = joined_entry_for_caller(*s, caller);
  if (!e) {
    throw ApiError::forbidden(fmt::format(
        "this computer has not been added to {} (or its name now belongs to another computer); add it from {}",
        machine, machine));
  }
  const std::string name = security::normalize_caller_name(caller.node);
  // The intent writer borrows its texts: keep them in this frame.
  const audit::AuditCaller who = caller.audit_caller();
  const std::string args = fmt::format("trust: {} asks to be asked each time (it only tightens)", caller.node);
  auto intent = audit::audit_security_intent(*s->admin->audit, &who, "PUT", "/v1/trust", "view", args);
  co_await std::move(intent);
  // force_ask comes first, so the name already reads as ask while the access is being tightened,
  // and still does if that throws. The job holds its own copies, including the shared_ptr, and so
  // borrows nothing from this frame.
  auto job = [s, name, stable = caller.id] {
    s->joined->force_ask(name);
    return approvals::tighten_joined_access(*s->admin, name, stable);
  };
  // Changes to the joined record write its whole file, so the work is handed to run_blocking
  // instead of being done inside the coroutine.
  auto run = async::run_blocking(std::move(job));
  std::vector<security::Scope> changed = co_await std::move(run);
  std::string names;
  for (auto sc : changed) {
    if (!names.empty()) names += ", ";
    names += http::scope_name(sc);
  }
  std::string text = fmt::format("trust: {} set to ask each time ({})", caller.node, names);
  log::warn(kLog, "{}", text);
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("joined");
  w.boolean(true);
  w.key("trust");
  w.string("ask");
  w.key("approver_fingerprint");
  w.string(e->approver_fingerprint);
  w.key("changed");
  w.begin_array();
  // Lists the scopes that tighten_joined_access returned; when it returned none, the array is
  // empty and the answer is still a success.
  for (auto sc : changed) {
    w.element();
    w.string(http::scope_name(sc));
  }
  w.end_array();
  w.end_object();
  co_return http::noted_json(200, std::move(out), std::move(text));
}

}  // namespace

// Each lambda holds its own shared_ptr, which keeps the services alive as long as the route. The
// lambdas are plain functions that pass it by value into the handler coroutine, so a suspended
// handler does not depend on the lambda's captures.
void bind_join_routes(http::Router& router, std::shared_ptr<JoinServices> services) {
  using namespace http;
  router.bind<http::RouteId::joins_create>(adapt<State, Ext<Caller>, Json<JoinBody>>(
                                                [s = services](StatePtr, Caller c, JoinBody b) {
                                                  return joins_create(s, std::move(c), std::move(b));
                                                }));
  // The extractors are listed in the order of the lambda's parameters: state, caller, path id,
  // body. Change one list and the other must follow.
  router.bind<http::RouteId::joins_confirm>(adapt<State, Ext<Caller>, PathParam, Json<ConfirmBody>>(
                                                [s = services](StatePtr, Caller c, std::string id, ConfirmBody b) {
                                                  return joins_confirm(s, std::move(c), std::move(id), std::move(b));
                                                }));
  router.bind<http::RouteId::joins_get>(adapt<State, Ext<Caller>, PathParam>(
                                                             [s = services](StatePtr, Caller c, std::string id) {
                                                               return joins_get(s, std::move(c), std::move(id));
                                                             }));
  router.bind<http::RouteId::joins_cancel>(adapt<State, Ext<Caller>, PathParam>(
                                                                [s = services](StatePtr, Caller c, std::string id) {
                                                                  return joins_cancel(s, std::move(c), std::move(id));
                                                                }));
  // The trust routes take no name from the path: the entry is looked up from the caller, so a
  // device can see or tighten just its own trust.
  router.bind<http::RouteId::trust_get>(adapt<State, Ext<Caller>>([s = services](StatePtr, Caller c) {
                return trust_get(s, std::move(c));
              }));
  router.bind<http::RouteId::trust_put>(adapt<State, Ext<Caller>, Json<TrustBody>>(
                                                             [s = services](StatePtr, Caller c, TrustBody b) {
                                                               return trust_put(s, std::move(c), std::move(b));
                                                             }));
}

}  // namespace j8::daemon::joins
