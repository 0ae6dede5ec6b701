#include "j8/daemon/approvals/admin.hpp"

#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/http/error_response.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/approvals/log_targets.hpp"

namespace j8::daemon::approvals {

namespace {

namespace asio = boost::asio;
using http::Response;
using Services = std::shared_ptr<AdminServices>;

constexpr std::string_view kRedacted = "(only this machine and its registered approvers can read what is being asked)";

std::string normalize_name(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  s = s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

asio::awaitable<Response> approvals_list(Services s, state::Caller caller) {
  auto records = s->queue->list();
  const bool details = caller.is_local ||
                       (caller.over_account_link() && caller.device_id() && s->approvers &&
                        s->approvers->find(*caller.device_id())) ||
                       (s->may_read_details && s->may_read_details(caller));
  if (!details) {
    for (auto& r : records) {
      r.summary = kRedacted;
      r.detail = kRedacted;
      r.endpoint.clear();
    }
  }
  std::string note = fmt::format("pending={}{}", records.size(), details ? "" : " (redacted)");
  std::string text = json::to_json(records);
  co_return http::noted_json(200, std::move(text), std::move(note));
}

std::int64_t unix_of(std::string_view rfc3339) {
  auto p = audit::parse_rfc3339(rfc3339);
  if (!p.time) throw ApiError::internal("the pending request has no usable expiry");
  return std::chrono::floor<std::chrono::seconds>(*p.time).time_since_epoch().count();
}

asio::awaitable<Response> approvals_decide(Services s, state::Caller caller, std::string id, DecisionBody body) {
  if (body.decision != "approve" && body.decision != "deny") {
    throw ApiError::bad_request(
        fmt::format("decision must be \"approve\" or \"deny\" (got {})", text::debug_quoted(body.decision)));
  }
  const bool approve = body.decision == "approve";
  std::optional<ApproverKeyInfo> key;
  if (!caller.is_local) {
    const std::int64_t now = s->now_unix();
    std::optional<PendingApproval> record = s->queue->get(id);
    std::vector<ApproverKey> keys = s->approver_keys ? s->approver_keys()
                                    : s->approvers   ? s->approvers->current()
                                                     : std::vector<ApproverKey>{};
    auto not_pending = [&] {
      return ApiError::not_found(fmt::format("no pending approval {} (it may have expired or been decided)", text::debug_quoted(id)));
    };
    auto owner_key_refusal = ApiError::forbidden(
        "the owner's device signs version 3 decisions (bound to this machine, the request and its answer)");
    std::variant<ApproverKeyInfo, SignatureError> checked;
    switch (body.v) {
      case 1:
        if (record && normalize_name(record->caller_key) == normalize_name(caller.node)) {
          throw ApiError::forbidden(fmt::format(
              "{} asked for this approval itself, so it cannot deliver an unbound (v1) approval signature for it; "
              "the approving app must sign version 2 (bound to this machine and the request), or decide on this "
              "machine",
              caller.node));
        }
        checked = verify_decision(keys, *s->used, id, body.ts, body.sig, now,
                                  signed_text_v1(id, body.decision, body.remember, body.ts.value_or(0)));
        break;
      case 2: {
        if (!record) throw not_pending();
        std::string digest =
            hash_request_lines(record->caller, scope_name(record->scope), record->endpoint, record->summary);
        std::string machine = s->self_host ? s->self_host() : "";
        checked = verify_decision(keys, *s->used, id, body.ts, body.sig, now,
                                  signed_text_v2(machine, id, body.decision, body.remember, body.ts.value_or(0), digest));
        break;
      }
      case 3: {
        if (!record) throw not_pending();
        std::int64_t expires = unix_of(record->expires_at);
        if (expires <= now) throw ApiError::not_found(fmt::format("approval {} has expired", text::debug_quoted(id)));
        V3Binding b;
        b.device_id = s->device_id ? s->device_id() : "";
        b.id = id;
        b.caller_key = record->caller_key;
        b.scope = scope_name(record->scope);
        b.decision = body.decision;
        b.remember = body.remember;
        b.expires = expires;
        b.full_digest = hash_decision_lines(record->caller_key, record->caller, b.scope, record->endpoint,
                                            record->summary, record->detail);
        checked = verify_decision(keys, *s->used, id, body.ts, body.sig, now, signed_text_v3(b, body.ts.value_or(0)));
        if (auto* k = std::get_if<ApproverKeyInfo>(&checked)) {
          if (auto refused = check_owner_decision(*k, *record, caller, body.remember, approve)) {
            s->used->forget(id);
            throw *refused;
          }
        }
        break;
      }
      default:
        throw ApiError::bad_request(fmt::format("unknown approval signature version {}", body.v));
    }
    if (auto* e = std::get_if<SignatureError>(&checked)) throw signature_refusal(*e);
    key = std::get<ApproverKeyInfo>(checked);
    if (key->device_id && body.v != 3) throw owner_key_refusal;
    if (key->device_id &&
        (!caller.over_account_link() || !caller.device_id() || *caller.device_id() != *key->device_id)) {
      throw ApiError::forbidden("this approval was signed by the owner's device, and only that device can deliver it");
    }
  }
  const bool remember = approve && body.remember;
  if (approve) {
    auto who = caller.audit_caller();
    std::string endpoint = "/v1/approvals/" + id;
    std::string args = fmt::format("approve {} remember={}{}", id, remember, key ? " signed by " + key->fingerprint : "");
    co_await audit::audit_security_intent(*s->audit, &who, "POST", endpoint, "admin", args);
  }
  PendingApproval record = s->queue->decide(id, approve, remember);
  std::string decider = key ? fmt::format("{} (approver key {} \"{}\")", caller.label, key->fingerprint, key->label)
                            : fmt::format("{} (local)", caller.label);
  log::info(kAdminLog, "approval {} ({} wants {}: {}) {} by {}", record.id, record.caller,
            scope_name(record.scope), record.summary, approve ? "APPROVED" : "DENIED", decider);
  boost::json::object reply;
  reply["ok"] = true;
  reply["id"] = id;
  reply["decision"] = body.decision;
  reply["remembered"] = remember;
  // Named locals around co_await and co_return: g++ 12 frees some
  // temporaries there too early.
  std::string text = j8::json::write_compact(reply);
  std::string note = fmt::format("{} approval {} for {} scope={} remember={} by {}", body.decision, id,
                                 record.caller, scope_name(record.scope), remember, decider);
  co_return http::noted_json(200, std::move(text), std::move(note));
}

asio::awaitable<Response> kill(Services s, state::Caller caller, KillBody body) {
  if (!body.engaged && s->kill->engaged()) {
    auto who = caller.audit_caller();
    co_await audit::audit_security_intent(*s->audit, &who, "POST", "/v1/kill", "admin", "kill switch release");
  }
  std::exception_ptr failure;
  auto job = [k = s->kill, engaged = body.engaged, by = caller.node] { k->persist(engaged, by); };
  try {
    co_await async::run_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (body.engaged && s->clear_grants) s->clear_grants();
  // A change that did not reach the disk is never answered as a success:
  // an engage holds in memory, but would be lost at the next start.
  if (failure) throw ApiError::internal(error_chain(failure));
  boost::json::object reply;
  reply["engaged"] = s->kill->engaged();
  std::string text = j8::json::write_compact(reply);
  std::string note = fmt::format("kill switch engaged={}", body.engaged);
  co_return http::noted_json(200, std::move(text), std::move(note));
}

asio::awaitable<Response> audit_get(Services s, AuditQuery q) {
  std::uint64_t limit = q.limit.value_or(kDefaultAuditLimit);
  if (limit < 1 || limit > kMaxAuditLimit) throw ApiError::bad_request(fmt::format("limit must be 1..={}", kMaxAuditLimit));
  std::optional<std::string> since;
  if (q.since) {
    std::string_view t = *q.since;
    auto b = t.find_first_not_of(" \t\r\n\f\v");
    t = b == std::string_view::npos ? std::string_view() : t.substr(b, t.find_last_not_of(" \t\r\n\f\v") - b + 1);
    auto parsed = audit::parse_rfc3339(t);
    if (!parsed.time) throw ApiError::bad_request("since must be an RFC 3339 timestamp: " + parsed.error);
    since = audit::rfc3339_millis(*parsed.time);
  }
  std::vector<audit::AuditRecord> records;
  std::exception_ptr failure;
  try {
    records = co_await s->audit->read_recent(limit, std::move(since));
  } catch (const ApiError&) {
    throw;  // busy: too many readings at once
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw ApiError::internal("reading the audit log: " + error_chain(failure));
  std::string note = fmt::format("limit={} returned={}", limit, records.size());
  std::string text = audit::write_audit_records(records);
  co_return http::noted_json(200, std::move(text), std::move(note));
}

}  // namespace

void bind_admin_routes(http::Router& router, std::shared_ptr<AdminServices> services) {
  using namespace http;
  router.bind<http::RouteId::approvals_list>(adapt<State, Ext<state::Caller>>([s = services](StatePtr, state::Caller c) {
                return approvals_list(s, std::move(c));
              }));
  router.bind<http::RouteId::approvals_decide>(adapt<State, Ext<state::Caller>, PathParam, Json<DecisionBody>>(
                  [s = services](StatePtr, state::Caller c, std::string id, DecisionBody b) {
                    return approvals_decide(s, std::move(c), std::move(id), std::move(b));
                  }));
  router.bind<http::RouteId::kill>(adapt<State, Ext<state::Caller>, Json<KillBody>>([s = services](StatePtr, state::Caller c, KillBody b) {
                return kill(s, std::move(c), b);
              }));
  router.bind<http::RouteId::audit>(adapt<State, Query<AuditQuery>>([s = services](StatePtr, AuditQuery q) {
                return audit_get(s, std::move(q));
              }));
  bind_policy_routes(router, services);
  bind_approver_routes(router, services);
}

}  // namespace j8::daemon::approvals
