/*
 * Answers the account and agent-settings requests by calling the store, the settings or the usage
 * tracker and wrapping the result in a JSON response with an audit note. bind_account_routes
 * connects each route to a handler, and the lambdas share ownership of the services. Changes and
 * usage lookups run through async::run_blocking, while the list and the plain views are answered
 * directly in the coroutine. Refusals leave as ApiError exceptions, so a handler that reaches
 * reply has succeeded. An import also records its intent before it touches the store.
 */
#include "j8/daemon/agents/account_routes.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/agents/account_share.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/agents/account_usage.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/agents/agent_settings.hpp"
#include "j8/daemon/agents/provider_registry.hpp"
#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::agents {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using Services = std::shared_ptr<const AccountServices>;
using j8::http::Response;

// The note travels as an extension of the response, apart from the JSON body the client gets.
Response reply(const bj::value& v, std::string note) {
  auto r = Response::json(200, v);
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

// The login home of `tool` that discovery found at `typed` (home marker
// expanded), other than the tool's default one.
std::filesystem::path adoptable_home(const Services& s, AcctTool tool, std::string_view typed) {
  const char* home = std::getenv("HOME");
  // getenv returns null when HOME is unset, and a string must not be built from null, hence the
  // empty fallback.
  const auto wanted = agentkit::expand_home(typed, home ? home : "");
  if (s->providers) {
    for (const auto& h : s->providers->homes()) {
      if (h.provider != json::to_string(tool) || h.source.kind == agentkit::HomeSource::Kind::default_folder) continue;
      // Compares paths as written, without following links, so a link to a listed home does not
      // match. With no registry, or no match, control falls through to the throw below.
      if (h.path == wanted) return h.path;
    }
  }
  throw ApiError::bad_request(
      "adopt_home must be one of the login homes listed by GET /v1/agents/providers (not the default one)");
}

asio::awaitable<CreatedAccount> create_blocking(std::shared_ptr<AgentAccounts> store, NewAccount n) {
  // The lambda is mutable so that it can move the account out of its capture. It holds its own
  // reference to the store, which therefore outlives the job.
  auto job = [store, n = std::move(n)]() mutable { return store->create(std::move(n)); };
  auto creating = async::run_blocking(std::move(job));
  CreatedAccount created = co_await std::move(creating);
  co_return created;
}

asio::awaitable<Response> create(Services s, http::CreateAccountBody body) {
  std::optional<std::filesystem::path> adopt;
  // Must run before new_account, which consumes the body. A folder that discovery did not list is
  // refused before anything is created.
  if (body.adopt_home) adopt = adoptable_home(s, body.tool, *body.adopt_home);
  NewAccount n = new_account(std::move(body));
  // new_account does not carry adopt_home over, so the checked path is set here.
  n.adopt_home = std::move(adopt);
  CreatedAccount c = co_await create_blocking(s->accounts, std::move(n));
  const Account& a = c.account;
  bj::object o;
  o["id"] = a.id;
  // An account without a folder answers an explicit null, so the member is present either way.
  o["config_dir"] = a.config_dir ? bj::value(*a.config_dir) : bj::value(nullptr);
  o["login_hint"] = c.login_hint;
  // `kind` and `auth` come from the same value; `kind` has its own wording for a subscription
  // login.
  o["kind"] = a.auth == Auth::subscription_login ? "subscription" : json::to_string(a.auth);
  o["auth"] = json::to_string(a.auth);
  o["provider"] = json::to_string(a.provider);
  o["adopted"] = a.adopted;
  co_return reply(o, fmt::format("created {} account {}", json::to_string(a.tool), a.id));
}

asio::awaitable<Response> patch(Services s, std::string id, bj::value body) {
  if (!body.is_object()) throw ApiError::bad_request("send a JSON object");
  // The mere presence of the member is refused, even with a null value, before the store sees the
  // edit.
  if (body.as_object().contains("api_key")) {
    throw ApiError::bad_request("the key cannot be changed here; delete the account and add it again");
  }
  // The edit and the fresh view share one job, so the view is read after the update. `id` is
  // copied, not moved, because the audit note below still needs it.
  auto job = [store = s->accounts, id, body = std::move(body)] {
    store->update(id, body);
    return store->view_of(id);
  };
  auto editing = async::run_blocking(std::move(job));
  std::optional<bj::value> view = co_await std::move(editing);
  co_return reply(view ? *view : bj::value(nullptr), "edited account " + id);
}

asio::awaitable<Response> remove(Services s, std::string id) {
  // An empty callback means that no run uses the account, so deletion goes ahead. The check comes
  // before the job is made, so a refusal leaves the store untouched.
  if (s->account_in_use && s->account_in_use(id)) {
    throw ApiError::conflict("an agent is running with this account; stop it first");
  }
  auto job = [store = s->accounts, id] { store->remove(id); };
  auto removing = async::run_blocking(std::move(job));
  co_await std::move(removing);
  bj::object o;
  o["ok"] = true;
  co_return reply(o, "deleted account " + id);
}

asio::awaitable<Response> make_default(Services s, std::string id) {
  auto job = [store = s->accounts, id] { store->set_default(id); };
  auto setting = async::run_blocking(std::move(job));
  co_await std::move(setting);
  // The store returns nothing, so the answer repeats the requested id once the job has ended
  // without an exception.
  bj::object o;
  o["ok"] = true;
  o["default"] = id;
  co_return reply(o, "default account " + id);
}

// At most `max` bytes, cut at a character boundary, "..." after a cut.
std::string cut_label(std::string_view label, std::size_t max) {
  if (label.size() <= max) return std::string(label);
  // label[n] is the first byte to be dropped. If it continues a character, the cut moves back to
  // that character's first byte so that it is dropped whole. With max 80 and a two-byte character
  // at bytes 79 and 80, n goes from 80 to 79 and 79 bytes are kept. The dots come on top, so the
  // result can reach max + 3 bytes.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
  return std::string(label.substr(0, n)) + "...";
}

asio::awaitable<Response> import(Services s, state::Caller caller, http::AgentImportBody body) {
  const std::string device(text::trim_white_space(body.from_device));
  if (device.empty() || device.size() > 64) throw ApiError::bad_request("from_device must name the sending device");
  // Copied now because body.account is moved away below, while the final note still names the
  // tool.
  const AcctTool tool = body.account.tool;
  // The label has not been checked at this point, so its length is bounded for the record.
  const std::string what =
      fmt::format("import {} account {} from {}", json::to_string(tool), cut_label(body.account.label, 80), device);
  auto who = caller.audit_caller();
  auto recording = audit::audit_security_intent(*s->audit, &who, "POST", "/v1/accounts/import", "agents", what);
  // Awaited before the account is created: if the record fails with an exception, nothing is
  // imported. `who` is passed by address and has to live until this finishes.
  co_await std::move(recording);
  NewAccount n = new_account(std::move(body.account));
  // The key comes from the top level of the import body, where import_body puts it. This replaces
  // any key inside the account object, even with none.
  n.api_key = std::move(body.api_key);
  n.shared_from = device;
  CreatedAccount c = co_await create_blocking(s->accounts, std::move(n));
  bj::object o;
  o["id"] = c.account.id;
  co_return reply(o, fmt::format("imported {} account {} from {}", json::to_string(tool), c.account.id, device));
}

asio::awaitable<Response> usage(Services s, std::string id, bool refresh) {
  auto job = [store = s->accounts, record = s->limits_record, id, refresh] {
    // Checked inside the job and before the tracker is asked, so an unknown id is a not-found
    // answer and causes no refresh.
    if (!store->get(id)) throw ApiError::not_found("no account " + id);
    std::optional<bj::value> rec;
    if (record) rec = record(id, refresh);
    // `rec` stays empty without a tracker or a record; the answer is still built from the store.
    return account_usage_answer(*store, id, rec);
  };
  auto reading = async::run_blocking(std::move(job));
  bj::value answer = co_await std::move(reading);
  co_return reply(answer, "usage for " + id);
}

asio::awaitable<Response> settings_put(Services s, bj::value body) {
  const auto* o = body.if_object();
  const auto* v = o ? o->if_contains("agent_cli_telemetry") : nullptr;
  // `v` points into the body, so the text is copied out before the body moves into the job. A
  // missing or non-string value shows as "?" in the note.
  std::string shown = v && v->is_string() ? std::string(v->as_string()) : "?";
  auto job = [settings = s->settings, body = std::move(body)] { return settings->put(body); };
  auto putting = async::run_blocking(std::move(job));
  bj::value answer = co_await std::move(putting);
  co_return reply(answer, "agent settings changed: agent_cli_telemetry=" + shown);
}

}  // namespace

NewAccount new_account(http::CreateAccountBody b) {
  NewAccount n;
  n.tool = b.tool;
  n.provider = b.provider;
  // `auth` wins over `kind`, and with neither the account is a subscription login. A body with
  // only kind api_key gives api_key.
  n.auth = b.auth.value_or(b.kind.value_or(Auth::subscription_login));
  n.label = std::move(b.label);
  n.org = std::move(b.org);
  n.workspace = std::move(b.workspace);
  n.project = std::move(b.project);
  n.base_url = std::move(b.base_url);
  n.cloud = std::move(b.cloud);
  n.key_env = std::move(b.key_env);
  n.base_url_env = std::move(b.base_url_env);
  n.api_key = std::move(b.api_key);
  return n;
}

void bind_account_routes(http::Router& router, Services s) {
  using namespace http;
  using http::RouteId;
  router.bind<RouteId::accounts_list>(adapt<State>([s](StatePtr) -> asio::awaitable<Response> {
    bj::value list = s->accounts->list();
    std::size_t n = list.as_array().size();
    co_return reply(list, fmt::format("accounts={}", n));
  }));
  router.bind<RouteId::account_get>(adapt<State, PathParam>([s](StatePtr, std::string id) -> asio::awaitable<Response> {
    auto view = s->accounts->view_of(id);
    // An unknown id is an error here, whereas patch answers null when there is no view after its
    // edit.
    if (!view) throw ApiError::not_found("no account " + id);
    co_return reply(*view, "account " + id);
  }));
  router.bind<RouteId::accounts_create>(
      adapt<State, Json<CreateAccountBody>>([s](StatePtr, CreateAccountBody b) { return create(s, std::move(b)); }));
  // The body stays raw JSON because patch has to see which members were sent.
  router.bind<RouteId::accounts_patch>(adapt<State, PathParam, JsonValue>(
      [s](StatePtr, std::string id, bj::value b) { return patch(s, std::move(id), std::move(b)); }));
  router.bind<RouteId::accounts_delete>(
      adapt<State, PathParam>([s](StatePtr, std::string id) { return remove(s, std::move(id)); }));
  router.bind<RouteId::accounts_default>(
      adapt<State, PathParam>([s](StatePtr, std::string id) { return make_default(s, std::move(id)); }));
  router.bind<RouteId::account_usage>(adapt<State, PathParam, FQuery<UsageQuery>>(
      [s](StatePtr, std::string id, UsageQuery q) {
        return usage(s, std::move(id), records::usage_refresh(q.refresh));
      }));
  router.bind<RouteId::agent_settings_get>(adapt<State>([s](StatePtr) -> asio::awaitable<Response> {
    co_return reply(s->settings->view(), "agent settings");
  }));
  router.bind<RouteId::agent_settings_put>(
      adapt<State, JsonValue>([s](StatePtr, bj::value b) { return settings_put(s, std::move(b)); }));
  // Both handlers dereference the audit log without testing it, so this condition is their guard.
  // Without the log or the admin services the two routes stay unbound.
  if (s->admin && s->audit) {
    router.bind<RouteId::accounts_import>(adapt<State, Ext<state::Caller>, Json<AgentImportBody>>(
                      [s](StatePtr, state::Caller c, AgentImportBody b) { return import(s, std::move(c), std::move(b)); }));
    // Sharing accepts a request without a caller, while the import above requires one.
    router.bind<RouteId::accounts_share>(adapt<State, OptExt<state::Caller>, PathParam, Json<ShareBody>>(
                      [s](StatePtr, std::optional<state::Caller> c, std::string id, ShareBody b) {
                        return share_agent_account(s->accounts, s->audit, std::move(c), std::move(id), std::move(b.device),
                                                   s->peers);
                      }));
  }
}

}  // namespace j8::daemon::agents

