/*
 * Builds the agent chat services of the daemon and joins them to its approvals, audit log,
 * provider list and accounts. open_sessions fills state->sessions off the event loop;
 * bind_session_routes needs that done first, start_sessions then ends leftovers and starts the
 * watchers, and stop_sessions stops the chats. A question from a running chat goes through
 * DaemonSessionHooks::ask into the approval queue, and the person's answer comes back as a
 * permission decision. The end of a chat goes through state_changed into the audit log. The hooks
 * hold weak references, so both paths must cope with a daemon that is stopping.
 */
#include "j8/daemon/core/sessions_wiring.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/text/escape.hpp"
#include "base/text/quote.hpp"
#include "j8-acp/runtime/drivers.hpp"
#include "j8-acp/runtime/own_tools.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/agents/agent_settings.hpp"
#include "j8/daemon/agents/provider_registry.hpp"
#include "j8/daemon/approvals/bindings.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/audit/abandoned.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/approvals/describe.hpp"
#include "j8/daemon/core/security_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/import/routes.hpp"
#include "j8/daemon/import/service.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/sessions/replies.hpp"
#include "j8/daemon/sessions/routes.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"

namespace j8::daemon::core {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using records::AgentKind;

// Bounds the raw detail: the cut comes before the escaping, so the escaped text is not held to
// this number.
constexpr std::size_t kQuestionDetailBytes = 7992;
// The folder is shortened on its own before the whole summary is, so a very long path cannot crowd
// out the title.
constexpr std::size_t kFolderChars = 100;

// A missing member and one that is not a string both give an empty string, so callers test for
// both with empty().
std::string text_member(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Anything but a JSON true counts as false, including the string "true" and a missing member.
bool true_member(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_bool() && v->get_bool();
}

// A path the provider list shows under "~" is the daemon's home.
std::filesystem::path real_path(const std::string& shown) {
  const char* home = std::getenv("HOME");
  // With HOME=/home/u, "~/bin/x" drops two characters and becomes /home/u/bin/x. The slash has to
  // go too: joining an absolute path would replace the home instead of extending it. "~other/x" is
  // returned unchanged, as is everything when HOME is not set.
  if (home && (shown == "~" || shown.starts_with("~/"))) return std::filesystem::path(home) / shown.substr(shown == "~" ? 1 : 2);
  return shown;
}

// The result points into `doc`, so the caller must keep the document in a variable for as long as
// it uses the entry.
const bj::object* provider_entry(const bj::object& doc, const std::string& id) {
  const auto* list = doc.if_contains("providers");
  if (!list || !list->is_array()) return nullptr;
  for (const auto& p : list->get_array()) {
    if (p.is_object() && text_member(p.get_object(), "id") == id) return &p.get_object();
  }
  return nullptr;
}

// Turns a provider's entry in the list into what a chat is started with, or throws an ApiError
// that tells the person why it cannot be.
sessions::ResolvedProvider resolve_provider(const agents::ProviderRegistry& registry, const std::string& id) {
  bj::object doc = registry.to_json();
  const auto* checked = doc.if_contains("checkedAt");
  const bj::object* p = provider_entry(doc, id);
  // While checkedAt is missing or null, an absent provider may still turn up, so the answer is to
  // try again. Once it is set, absence is final and the request is refused as unsupported.
  if (!p && (!checked || checked->is_null())) {
    throw ApiError::unavailable("agent discovery has not finished yet; try again in a few seconds");
  }
  if (!p) throw ApiError::unsupported(fmt::format("no agent {} is installed on this machine", id));
  if (!true_member(*p, "installed") || !true_member(*p, "runnable") || text_member(*p, "path").empty()) {
    throw ApiError::unsupported(fmt::format("{} cannot be started on this machine", id));
  }
  sessions::ResolvedProvider out;
  out.id = id;
  out.name = text_member(*p, "name");
  out.kind = text_member(*p, "kind");
  out.program = real_path(text_member(*p, "path"));
  // For acp the arguments come from the provider's own entry; without an acpLocal.args list they
  // stay empty, and elements that are not strings are dropped. The codex and muse kinds have a
  // fixed subcommand, and other kinds start with no arguments.
  if (out.kind == "acp") {
    if (const auto* acp = p->if_contains("acpLocal"); acp && acp->is_object()) {
      if (const auto* args = acp->get_object().if_contains("args"); args && args->is_array()) {
        for (const auto& a : args->get_array()) {
          if (a.is_string()) out.args.emplace_back(a.get_string());
        }
      }
    }
  } else if (out.kind == "codex") {
    out.args = {"app-server"};
  } else if (out.kind == "muse") {
    out.args = {"serve"};
  }
  return out;
}

// Unlike resolve_provider, an unknown provider is no error here: it simply cannot fork.
bool provider_can_fork(const agents::ProviderRegistry& registry, const std::string& id) {
  bj::object doc = registry.to_json();
  const bj::object* p = provider_entry(doc, id);
  if (!p) return false;
  const auto* s = p->if_contains("sessions");
  return s && s->is_object() && true_member(s->get_object(), "fork");
}

std::optional<sessions::OwnToolsServer> own_tools_server() {
  auto entry = acp::own_tools_server_entry();
  if (!entry) return std::nullopt;
  return sessions::OwnToolsServer{entry->name, entry->command, entry->args};
}

// Decided as the request gate decides a scope: the caller's overrides
// count unless they are suspended (the name now belongs to another node).
bool has_agents_scope(const state::DaemonState& st, const state::Caller& c) {
  // Without a policy there is nothing to grant the scope, so the answer is no.
  if (!st.policy) return false;
  // One copy serves both the override lookup and the decision, so a policy reload in between
  // cannot mix two versions.
  security::Policy p = st.policy->current();
  bool has_override = p.callers.count(security::normalize_caller_name(c.node)) > 0;
  // A local caller is never suspended, and without caller bindings nobody is. The bindings are
  // asked with the id as well as the name, since the name alone cannot tell two nodes apart.
  bool suspended = !c.is_local && st.caller_ids && st.caller_ids->overrides_suspended(c.node, c.id, has_override);
  auto d = suspended ? p.scope_refusal_suspended(c.node, http::Scope::agents, c.is_local)
                     : p.scope_refusal(c.node, http::Scope::agents, c.is_local);
  return std::holds_alternative<http::ScopeAllowed>(d);
}

}  // namespace

namespace {

// Puts a one-line form ahead of a command of several lines. Trailing newlines are not counted:
// "make\nmake install\n" is 2 lines and gets the prefix, while "ls\n" is one line and is returned
// as it came. The original text follows the prefix whole, trailing newlines included.
std::string command_detail(const std::string& detail) {
  std::string_view body = detail;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  if (lines < 2) return detail;
  return fmt::format("{} lines: {}\n{}", lines, text::shell_quote(body), detail);
}

}  // namespace

QuestionTexts question_texts(std::string_view key, std::string_view permission_id, std::string_view agent,
                             std::string_view folder, std::string_view title, const std::optional<std::string>& detail,
                             std::string_view kind) {
  // The second call leaves out `kind`, so it takes the path below and does not come back here.
  // Expanding the detail before the cut matters: the count and the one-line form stand at the
  // front, where truncation reaches them last.
  if (detail && kind == "execute") {
    return question_texts(key, permission_id, agent, folder, title, command_detail(*detail));
  }
  QuestionTexts t;
  t.endpoint = text::escape_untrusted(fmt::format("/v1/acp/sessions/{}/permissions/{}", key, permission_id));
  // Shortened twice: first the folder, then the finished sentence. The second cut comes after the
  // escaping, so kSummaryChars applies to the text as it is shown.
  t.summary = elide_middle(
      text::escape_untrusted(fmt::format("{} in {} wants to: {}", agent, elide_middle(folder, kFolderChars), title)),
      kSummaryChars);
  // Without a detail the summary stands in for it. A detail that is present but empty stays empty.
  t.detail = detail ? text::escape_untrusted(audit::truncate_with_ellipsis(*detail, kQuestionDetailBytes)) : t.summary;
  return t;
}

// The word picks the decision written to the log. A caller must expect nullopt, since other state
// words pass through the same channel.
std::optional<audit::AuditRecord> session_end_record(std::string_view word, const records::SessionSummary& s,
                                                     std::uint64_t now_ms) {
  std::string_view decision;
  if (word == "ended") {
    decision = "session-end";
  } else if (word == "killed") {
    decision = "session-killed";
  } else {
    return std::nullopt;
  }
  auto r = audit::session_action_record(s.started_by, s.key, decision, sessions::summary_text(s),
                                        std::chrono::steady_clock::now());
  // Both times are unsigned, so a wall clock set back during the chat would wrap to a huge
  // duration. Created at 5000 and ended at 9000 gives 4000; ended at 4000 gives 0.
  r.duration_ms = now_ms >= s.created_at ? now_ms - s.created_at : 0;
  return r;
}

// Waits for the person for as long as the request allows. The string alternative means that no
// question could be settled, which is different from a denial.
asio::awaitable<std::variant<acp::PermissionDecision, std::string>> DaemonSessionHooks::ask(
    acp::PermissionAskRequest req) {
  auto queue = queue_.lock();
  if (!queue) co_return std::string("j8d is stopping");
  // If the chat is no longer live the summary stays at its defaults, and the question is still
  // asked, with an empty agent name and folder.
  records::SessionSummary chat;
  if (auto registry = registry_.lock()) {
    if (auto rs = registry->find_live(req.session_key)) chat = rs->summary();
  }
  QuestionTexts t = question_texts(req.session_key, req.request_id, chat.provider_name, chat.cwd, req.title, req.detail,
                                   req.kind.value_or(""));
  approvals::ApprovalRequest a;
  // The approval is charged to whoever started the chat, while requester_kind marks that an agent
  // is the one asking.
  a.caller = chat.started_by;
  a.caller_key = chat.started_by;
  a.requester_kind = "agent";
  a.scope = http::Scope::agents;
  a.endpoint = std::move(t.endpoint);
  a.summary = std::move(t.summary);
  a.detail = std::move(t.detail);
  a.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(req.expires_in);
  std::string refused;
  try {
    auto asking = queue->request(std::move(a), req.on_id);
    // A timeout is passed on as no_decision and not as a rejection, so the runtime can tell
    // silence from a refusal.
    switch (co_await std::move(asking)) {
      case approvals::ApprovalOutcome::approved: co_return acp::PermissionDecision::allow_once;
      case approvals::ApprovalOutcome::approved_remember: co_return acp::PermissionDecision::allow_always;
      case approvals::ApprovalOutcome::denied: co_return acp::PermissionDecision::reject;
      case approvals::ApprovalOutcome::timed_out: co_return acp::PermissionDecision::no_decision;
    }
  } catch (const ApiError& e) {
    // Only an ApiError becomes a failure text; other exceptions go on to the caller.
    refused = e.what();
  }
  co_return refused.empty() ? std::string("the approval could not be created") : refused;
}

void DaemonSessionHooks::state_changed(std::string_view word, const records::SessionSummary& summary) {
  // Checked before anything is locked or spawned, so the other state changes cost nothing.
  if (word != "ended" && word != "killed") return;
  auto log = audit_.lock();
  if (!log) return;
  // The lambda captures nothing and takes its data as parameters by value. Parameters are kept in
  // the coroutine's frame, whereas captures would die with this temporary lambda, and `word` and
  // `summary` may be gone before the task runs.
  async::spawn([](std::shared_ptr<audit::AuditLog> log, std::string word,
                  records::SessionSummary s) -> asio::awaitable<void> {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto r = session_end_record(word, s, static_cast<std::uint64_t>(now));
    if (!r) co_return;
    auto appending = log->append_logged(*r);
    co_await std::move(appending);
  }(std::move(log), std::string(word), summary));
}

// Takes a fresh picture of homes, accounts and providers at each call. Missing stores are no
// error; they leave their part empty.
imports::ContinueContext continue_context(const std::shared_ptr<state::DaemonState>& state) {
  imports::ContinueContext c;
  c.device = state->device_name();
  std::vector<agentkit::LoginHome> homes = state->providers ? state->providers->homes() : std::vector<agentkit::LoginHome>{};
  for (const auto& h : homes) {
    // A home with no known account still gets an entry, with nullopt as its value, so it can be
    // told from a home that does not exist.
    std::optional<std::string> account;
    if (state->accounts) {
      account = state->accounts->account_for_home(h.provider, h.path,
                                                  h.source.kind == agentkit::HomeSource::Kind::default_folder);
    }
    c.homes[imports::home_instance_key(h.provider, h.path)] = account;
  }
  if (state->providers) {
    auto doc = state->providers->to_json();
    if (auto* list = doc.if_contains("providers"); list && list->is_array()) {
      for (const auto& p : list->get_array()) {
        // An entry without a string id has no key to be stored under, so it is skipped.
        if (!p.is_object() || !p.get_object().contains("id") || !p.at("id").is_string()) continue;
        auto flag = [&](std::string_view m) {
          auto* v = p.get_object().if_contains(m);
          return v && v->is_bool() && v->get_bool();
        };
        c.providers[std::string(p.at("id").get_string())] = {flag("runnable"), flag("fork")};
      }
    }
  }
  return c;
}

// The approval queue, audit log, kill switch, providers, accounts, settings and imports must
// already be on `state`: they are picked up here, and one set later is not seen by these services.
std::shared_ptr<sessions::SessionServices> make_session_services(const std::shared_ptr<state::DaemonState>& state,
                                                                 const std::filesystem::path& data) {
  auto hooks = std::make_shared<DaemonSessionHooks>(state->approval_queue, state->audit);
  auto s = std::make_shared<sessions::SessionServices>();
  s->registry = acp::SessionRegistry::create(data, state->device_name(), hooks);
  // The registry needs the hooks to be created and the hooks need the registry to look chats up,
  // so the second link is made afterwards. Until then ask would find no chat.
  hooks->set_registry(s->registry);
  s->kill = state->kill_switch;
  // The drivers by kind of agent. Each factory gives the driver of one
  // start; kinds without one are refused at the start.
  for (AgentKind kind : {AgentKind::acp, AgentKind::claude, AgentKind::codex, AgentKind::muse}) {
    // This trial call decides whether the kind gets a factory at all; the factory below
    // dereferences its own result on the strength of it.
    if (!acp::driver_for(kind, hooks)) continue;
    s->drivers[kind] = [hooks, kind](const sessions::DriverSettings&) { return *acp::driver_for(kind, hooks); };
  }
  s->state_changed = [hooks](std::string_view word, const records::SessionSummary& summary) {
    hooks->state_changed(word, summary);
  };
  // The state owns these services, so a closure holding the state strongly would form a cycle and
  // neither would ever be freed.
  std::weak_ptr<state::DaemonState> weak = state;
  if (auto providers = state->providers) {
    s->resolve_provider = [providers](const std::string& id) { return resolve_provider(*providers, id); };
    s->provider_can_fork = [providers](const std::string& id) { return provider_can_fork(*providers, id); };
  }
  if (auto accounts = state->accounts) {
    s->account_env = [accounts](AgentKind kind, const std::optional<std::string>& id) {
      auto account = accounts->resolve(kind == AgentKind::codex ? agents::AcctTool::codex : agents::AcctTool::claude, id);
      agents::AgentEnv env = accounts->env_for(account);
      // The id returned is that of the resolved account, so the caller learns which one was used
      // even when it named none.
      return std::make_pair(account.id, sessions::LaunchEnv{std::move(env.set), std::move(env.remove)});
    };
  }
  s->telemetry_opt_out = [settings = state->agent_settings](sessions::LaunchEnv& env) {
    // Without settings `keep` is false, so opting out is the default. The closure returns true
    // when telemetry is not kept.
    bool keep = settings && settings->cli_telemetry();
    agents::AgentEnv a{std::move(env.set), std::move(env.remove)};
    agents::apply_telemetry_opt_out(a, keep);
    env = sessions::LaunchEnv{std::move(a.set), std::move(a.remove)};
    return !keep;
  };
  if (auto imports = state->imports) {
    s->find_thread = [imports, weak](const std::string& id) -> std::optional<sessions::ImportedThreadFacts> {
      auto found = imports->with_index([&](imports::IndexDb& db) { return db.get_thread(id); });
      if (!found) return std::nullopt;
      // Locked only after the lookup: an unknown id gives nullopt even during a stop, while a
      // known one cannot be described without the state and throws.
      auto st = weak.lock();
      if (!st) throw j8::Error("j8d is stopping");
      sessions::ImportedThreadFacts f;
      f.has_parent = found->parent_id.has_value();
      // resume.value has two meanings: with kind none it is the reason the thread cannot be
      // resumed, otherwise it is the id to resume with. Exactly one of the two fields is therefore
      // filled.
      if (found->resume.kind == agentkit::ResumeKind::none) f.no_resume_reason = found->resume.value;
      bj::value view = imports::describe_continuation(continue_context(st), *found);
      f.view = view.as_object();
      f.live_elsewhere = found->live_pid.has_value();
      if (found->resume.kind != agentkit::ResumeKind::none) f.resume_id = found->resume.value;
      // Provider and account are read from the continuation's description and not from the stored
      // thread, so they agree with the view. An empty account stays unset.
      f.provider = text_member(f.view, "providerId");
      if (auto a = text_member(f.view, "accountId"); !a.empty()) f.account = a;
      f.cwd = found->cwd.value_or("");
      f.title = found->title.value_or("");
      return f;
    };
  }
  s->has_agents_scope = [weak](const state::Caller& c) {
    auto st = weak.lock();
    // Once the state is gone the answer is no.
    return st && has_agents_scope(*st, c);
  };
  s->own_tools = [] { return own_tools_server(); };
  return s;
}

void bind_session_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state) {
  using namespace http;
  // Without session services no chat route is bound. The handlers below share ownership of the
  // services, so these live at least as long as the routes. Only start, list and get are given the
  // caller.
  auto s = state->sessions;
  if (!s) return;
  router.bind<RouteId::acp_session_start>(adapt<State, Ext<state::Caller>, Json<sessions::StartBody>>(
      [s](StatePtr, state::Caller c, sessions::StartBody b) {
        return sessions::session_start_handler(s, c, std::move(b));
      }));
  router.bind<RouteId::acp_sessions_list>(adapt<State, Ext<state::Caller>>(
      [s](StatePtr, state::Caller c) { return sessions::list_sessions_handler(s, c); }));
  router.bind<RouteId::acp_session_get>(adapt<State, Ext<state::Caller>, PathParam>(
      [s](StatePtr, state::Caller c, std::string key) {
        return sessions::get_session_handler(s, c, std::move(key));
      }));
  router.bind<RouteId::acp_session_prompt>(adapt<State, PathParam, Json<sessions::PromptBody>>(
      [s](StatePtr, std::string key, sessions::PromptBody b) {
        return sessions::prompt_session_handler(s, std::move(key), std::move(b));
      }));
  router.bind<RouteId::acp_session_config>(adapt<State, PathParam, Json<sessions::ConfigBody>>(
      [s](StatePtr, std::string key, sessions::ConfigBody b) {
        return sessions::config_session_handler(s, std::move(key), std::move(b));
      }));
  router.bind<RouteId::acp_session_cancel>(adapt<State, PathParam>(
      [s](StatePtr, std::string key) { return sessions::cancel_session_handler(s, std::move(key)); }));
  router.bind<RouteId::acp_session_close>(adapt<State, PathParam>(
      [s](StatePtr, std::string key) { return sessions::close_session_handler(s, std::move(key)); }));
  router.bind<RouteId::acp_session_delete>(adapt<State, PathParam>(
      [s](StatePtr, std::string key) { return sessions::delete_session_handler(s, std::move(key)); }));
  router.bind<RouteId::acp_session_events>(adapt<State, PathParam, Query<records::SessionEventsQuery>, WsUpgradeIn>(
      [s](StatePtr, std::string key, records::SessionEventsQuery q, WsUpgrade up) {
        return sessions::session_events_handler(s, std::move(key), q, up);
      }));
}

// Both parameters are taken by value because they must outlive the suspension. state->sessions is
// assigned only after the blocking work has succeeded; if that throws, it keeps its old value.
boost::asio::awaitable<void> open_sessions(std::shared_ptr<state::DaemonState> state, std::filesystem::path data) {
  auto make_sessions = [state, data] { return make_session_services(state, data); };
  state->sessions = co_await async::run_blocking(std::move(make_sessions));
}

void start_sessions(const std::shared_ptr<state::DaemonState>& state) {
  // Chats left over from an earlier run are ended before the watchers start.
  if (state->sessions && state->sessions->registry) state->sessions->registry->end_leftovers();
  sessions::start_session_watchers(state->sessions);
}

// Does nothing when the sessions were never opened, so it can also be called after a start that
// failed early.
void stop_sessions(state::DaemonState& state) {
  if (state.sessions && state.sessions->registry) state.sessions->registry->stop_all();
}

}  // namespace j8::daemon::core
