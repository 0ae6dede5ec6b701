// GET, POST /v1/approvers and DELETE /v1/approvers/{fingerprint}.
#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/approvals/log_targets.hpp"

namespace j8::daemon::approvals {

namespace {

namespace asio = boost::asio;
using Services = std::shared_ptr<AdminServices>;

// The failure with its causes; an ApiError by its message.
std::string failure_text(std::exception_ptr e) {
  // Rethrowing is how an exception_ptr's type can be examined. The ApiError handler has to come
  // before the catch-all, which would otherwise take every exception and lose the plain message.
  try {
    std::rethrow_exception(e);
  } catch (const ApiError& a) {
    return a.display();
  } catch (...) {
    return error_chain(std::current_exception());
  }
}

// Without a key store the result is an empty list, so the GET route still answers 200 with no
// rows, while add and remove answer unavailable.
std::vector<security::ApproverKeyInfo> keys_of(AdminServices& s) {
  if (!s.approvers) return {};
  return s.approvers->snapshot();
}

asio::awaitable<http::Response> approvers_list(Services s) {
  std::vector<records::ApproverView> rows;
  for (const auto& k : keys_of(*s)) rows.push_back(approver_view(k));
  std::string note = fmt::format("approvers={}", rows.size());
  std::string body = json::to_json(rows);
  co_return http::noted_json(200, std::move(body), std::move(note));
}

// The order matters: check that there is a store, write the audit intent, change the store on a
// blocking thread, then reply. The services pointer is taken by value so that the coroutine frame
// keeps them alive across each suspension.
asio::awaitable<http::Response> approvers_add(Services s, state::Caller caller, ApproverAdd body) {
  if (!s->approvers) throw ApiError::unavailable("approver keys are not available");
  // Trimmed before the fingerprint is computed, so the fingerprint in the audit entry belongs to
  // the same text that is handed to the store.
  std::string pubkey(text::trim_white_space(body.pubkey));
  auto who = caller.audit_caller();
  std::string args = fmt::format("approver add {} {}", key_fingerprint(pubkey), text::debug_quoted(body.label));
  // Awaited before the store is touched: if this throws, no key is added.
  co_await audit::audit_security_intent(*s->audit, &who, "POST", "/v1/approvers", "admin", args);
  std::optional<security::ApproverKeyInfo> stored;
  std::optional<std::string> refused;
  // The label is stored trimmed.
  auto job = [keys = s->approvers, pubkey, label = std::string(text::trim_white_space(body.label))] {
    // The job captures its own copies of the store pointer and both strings, so the blocking
    // thread reads nothing from the coroutine's frame.
    return keys->add(pubkey, label);
  };
  try {
    stored = co_await async::run_blocking(std::move(job));
  } catch (...) {
    // Whatever the job throws is kept as text here and answered as a 400 below; in
    // approvers_remove the same step leads to an internal error.
    refused = failure_text(std::current_exception());
  }
  if (refused) throw ApiError::bad_request(*refused);
  // From here on the store's own record is used, not the request, so the log, the note and the
  // reply show what was really kept.
  std::string label = text::debug_quoted(stored->label);
  log::warn(kAdminLog, "approver key {} registered as {}", stored->fingerprint, label);
  std::string note = fmt::format("approver added {} {}", stored->fingerprint, label);
  std::string reply = json::to_json(approver_view(*stored));
  co_return http::noted_json(200, std::move(reply), std::move(note));
}

asio::awaitable<http::Response> approvers_remove(Services s, state::Caller caller, std::string fingerprint) {
  if (!s->approvers) throw ApiError::unavailable("approver keys are not available");
  auto who = caller.audit_caller();
  std::string args = "approver remove " + text::debug_quoted(fingerprint);
  // The route is audited as its template; the actual fingerprint is found only in args, quoted
  // because it is raw path text.
  co_await audit::audit_security_intent(*s->audit, &who, "DELETE", "/v1/approvers/{fingerprint}", "admin", args);
  bool removed = false;
  std::optional<std::string> failed;
  auto job = [keys = s->approvers, fingerprint] { return keys->remove(fingerprint); };
  try {
    removed = co_await async::run_blocking(std::move(job));
  } catch (...) {
    failed = failure_text(std::current_exception());
  }
  // Three outcomes are kept apart: an exception is an internal error, false from the store means
  // no such key (404), and true goes on to the 200 reply.
  if (failed) throw ApiError::internal(*failed);
  if (!removed) {
    throw ApiError::not_found("no approver key with fingerprint " + text::debug_quoted(fingerprint));
  }
  log::warn(kAdminLog, "approver key {} removed", fingerprint);
  std::string note = "approver removed " + fingerprint;
  co_return http::noted_json(200, R"({"ok":true})", std::move(note));
}

}  // namespace

// Each handler holds its own shared pointer to the services and ignores the router's state
// argument. The types given to adapt must match the lambda's parameters in order.
void bind_approver_routes(http::Router& router, std::shared_ptr<AdminServices> services) {
  using namespace http;
  router.bind<http::RouteId::approvers_list>(adapt<State>([s = services](StatePtr) { return approvers_list(s); }));
  router.bind<http::RouteId::approvers_add>(adapt<State, Ext<state::Caller>, Json<ApproverAdd>>(
                                                         [s = services](StatePtr, state::Caller c, ApproverAdd b) {
                                                           return approvers_add(s, std::move(c), std::move(b));
                                                         }));
  router.bind<http::RouteId::approvers_remove>(adapt<State, Ext<state::Caller>, PathParam>(
                                                            [s = services](StatePtr, state::Caller c, std::string f) {
                                                              return approvers_remove(s, std::move(c), std::move(f));
                                                            }));
}

}  // namespace j8::daemon::approvals
