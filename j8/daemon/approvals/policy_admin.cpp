// GET and PUT /v1/policy, and the tightening of a joined computer's access.
#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/records/policy_names.hpp"
#include "base/text/quote.hpp"
#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/approvals/log_targets.hpp"

namespace j8::daemon::approvals {

namespace {

namespace asio = boost::asio;
using Services = std::shared_ptr<AdminServices>;

// The opening brace already fills one character, so a size above 1 means an earlier pair was
// written and a separator is due. An empty map gives "{}".
std::string debug_modes(const http::ScopeModes& m) {
  std::string out = "{";
  for (const auto& [scope, mode] : m) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", records::diagnostic_name(scope), records::diagnostic_name(mode));
  }
  return out + "}";
}

// The edit and the rebuild of the bindings, on the blocking pool.
security::Policy put_policy(AdminServices& s, const http::PolicyUpdate& update) {
  // A refused update comes back from `apply_update` as a message. The throw leaves the callback
  // before `p` is assigned, so nothing is changed here and the caller gets a bad request with that
  // text.
  security::Policy updated = s.policy->update([&](security::Policy& p) {
    auto result = p.apply_update(update);
    if (auto* message = std::get_if<std::string>(&result)) throw ApiError::bad_request(*message);
    p = std::get<security::Policy>(std::move(result));
    return p;
  });
  // The rebuild follows the policy change and is skipped when there are no bindings. The joined
  // list is read under `rebuild_mu`, so two overlapping updates can't replace the bindings with
  // lists read in the opposite order. Without a `joined_computers` hook the list passed on is
  // empty.
  if (s.bindings) {
    std::lock_guard lock(s.rebuild_mu);
    auto joined = s.joined_computers ? s.joined_computers() : std::vector<std::pair<std::string, std::string>>{};
    s.bindings->replace_all(joined);
  }
  return updated;
}

asio::awaitable<http::Response> policy_get(Services s) {
  security::Policy p = s->policy->current();
  http::Response r = policy_json_response(p);
  r.extensions.insert(http::AuditNote{"policy"});
  co_return r;
}

// The audit intent is awaited before any change, so if recording it throws, the policy stays as it
// was.
asio::awaitable<http::Response> policy_put(Services s, state::Caller caller, http::PolicyUpdate update) {
  auto who = caller.audit_caller();
  std::string args = "policy update " + debug_policy_update(update);
  co_await audit::audit_security_intent(*s->audit, &who, "PUT", "/v1/policy", "admin", args);
  std::optional<security::Policy> updated;
  std::exception_ptr failure;
  // The job holds its own copies of the services pointer and the update, so both stay alive while
  // it runs on the blocking pool.
  auto job = [s, update] { return put_policy(*s, update); };
  try {
    updated = co_await async::run_blocking(std::move(job));
  } catch (const ApiError&) {
    // An `ApiError` keeps its own status and text, such as the bad request from `put_policy`. Any
    // other exception is turned into an internal error below, with its chain of causes as the
    // text.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw ApiError::internal(error_chain(failure));
  log::info(kAdminLog, "policy updated");
  http::Response r = policy_json_response(*updated);
  r.extensions.insert(http::AuditNote{"policy updated"});
  co_return r;
}

}  // namespace

// Absent parts print as None and present ones as Some(...), so an empty caller map, Some({}), can
// be told from no map at all. An update that only sets the time-out to 60 gives `PolicyUpdate {
// default: None, callers: None, approval_timeout_s: Some(60) }`.
std::string debug_policy_update(const http::PolicyUpdate& u) {
  std::string callers = "None";
  if (u.callers) {
    callers = "{";
    for (const auto& [name, modes] : *u.callers) {
      if (callers.size() > 1) callers += ", ";
      callers += text::debug_quoted(name) + ": " + debug_modes(modes);
    }
    callers = "Some(" + callers + "})";
  }
  return fmt::format("PolicyUpdate {{ default: {}, callers: {}, approval_timeout_s: {} }}",
                     u.default_ ? "Some(" + debug_modes(*u.default_) + ")" : std::string("None"), callers,
                     u.approval_timeout_s ? fmt::format("Some({})", *u.approval_timeout_s) : std::string("None"));
}

http::Response policy_json_response(const security::Policy& policy) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = policy.serialize();
  return r;
}

// The policy is tightened first, so a refusal there throws before any hook has run. Each hook is
// optional. Saving the joined record comes last because its failure is reported to the caller.
std::vector<http::Scope> tighten_joined_access(AdminServices& s, std::string_view host, std::string_view stable_id) {
  std::string name(host);
  auto changed = s.policy->update([&](security::Policy& p) {
    auto r = p.tighten_caller(name);
    if (auto* message = std::get_if<std::string>(&r)) throw ApiError::bad_request(*message);
    return std::get<std::vector<http::Scope>>(r);
  });
  if (s.forget_join_host) s.forget_join_host(host);
  if (s.revoke_grants) s.revoke_grants(host);
  if (s.set_joined_ask_each_time) {
    try {
      s.set_joined_ask_each_time(host, stable_id);
    } catch (...) {
      // The tightening isn't rolled back when the record can't be saved; the text tells the user
      // that the stricter access already holds.
      throw ApiError::internal(fmt::format(
          "your access was tightened, but the record could not be saved ({}); it reads as \"ask\" until it is",
          error_chain(std::current_exception())));
    }
  }
  return changed;
}

void bind_policy_routes(http::Router& router, std::shared_ptr<AdminServices> services) {
  using namespace http;
  // Each handler captures the services pointer by value, so the services live as long as the
  // router keeps the handler.
  router.bind<http::RouteId::policy_get>(adapt<State>([s = services](StatePtr) { return policy_get(s); }));
  router.bind<http::RouteId::policy_put>(adapt<State, Ext<state::Caller>, Json<PolicyUpdate>>(
                                        [s = services](StatePtr, state::Caller c, PolicyUpdate u) {
                                          return policy_put(s, std::move(c), std::move(u));
                                        }));
}

}  // namespace j8::daemon::approvals
