/*
 * Joins the agent accounts, the agent manager and the usage tracker through callbacks and shared
 * pointers kept on DaemonState, and binds their routes. Order matters, because the state is read
 * as it is at the call: open_agent_accounts fills the accounts and settings that
 * make_agent_manager builds into its config, so it comes before open_agent_runs, and the binders
 * and usage links skip what is not there yet. Rate limits reported by runs go from the manager
 * through TrackerSink to the tracker. At shutdown stop_agent_runs waits a while for runs to end,
 * then finish_agent_runs stops the rest and flushes the records.
 */
#include "j8/daemon/core/agents_wiring.hpp"

#include <chrono>

#include <boost/json/value.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/agents/account_routes.hpp"
#include "j8/daemon/agents/account_usage.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/agents/agent_settings.hpp"
#include "j8/daemon/agents/manager.hpp"
#include "j8/daemon/agents/provider_registry.hpp"
#include "j8/daemon/agents/providers_route.hpp"
#include "j8/daemon/agents/run_routes.hpp"
#include "j8/daemon/agents/run_service.hpp"
#include "j8/daemon/agents/run_task.hpp"
#include "j8/daemon/core/security_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/usage/probe.hpp"
#include "j8/daemon/usage/store.hpp"
#include "platform/keystore.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::core {

namespace {

agents::RunAccount run_account(const agents::Account& a) {
  return {a.id, std::string(json::to_string(a.tool)), a.auth == agents::Auth::api_key};
}

agents::AcctTool acct_tool(records::JobTool t) {
  return t == records::JobTool::codex ? agents::AcctTool::codex : agents::AcctTool::claude;
}

// The runs' view of the daemon's agent-account store.
agents::RunAccounts store_accounts(std::shared_ptr<agents::AgentAccounts> store) {
  agents::RunAccounts a;
  a.get = [store](const std::string& id) -> std::optional<agents::RunAccount> {
    auto found = store->get(id);
    if (!found) return std::nullopt;
    return run_account(*found);
  };
  a.resolve = [store](records::JobTool tool, const std::optional<std::string>& id) {
    return run_account(store->resolve(acct_tool(tool), id));
  };
  a.find_by_org = [store](records::JobTool tool, const std::string& org) {
    return run_account(store->find_by_org(acct_tool(tool), org));
  };
  a.env_for = [store](const std::string& id) {
    auto found = store->get(id);
    if (!found) throw ApiError::not_found("no account " + id);
    return store->env_for(*found);
  };
  a.machine_name = [store] { return store->device_name(); };
  a.note_usage = [store](const std::string& id, records::JobTool tool,
                         const std::optional<boost::json::value>& report) {
    // Only Claude reports are stored here, and a report without either window is dropped, so it
    // does not replace an earlier reading with an empty one.
    if (tool != records::JobTool::claude || !report) return;
    agents::PlanWindows w = agents::claude_plan_windows(*report);
    if (!w.five_hour && !w.seven_day) return;
    agents::UsageObs obs;
    obs.observed_at = agents::now_text();
    // The windows are independent: a report with the five-hour one alone leaves the seven-day
    // reading unset in this observation.
    if (w.five_hour) obs.five_hour = device_records::WindowReading{w.five_hour->used_percent, w.five_hour->resets_at};
    if (w.seven_day) obs.seven_day = device_records::WindowReading{w.seven_day->used_percent, w.seven_day->resets_at};
    store->set_usage(id, std::move(obs));
  };
  a.codex_rate_limits = [store](const std::string& id) { return agents::codex_limits_record(*store, id); };
  return a;
}

agents::Runs run_services(const std::shared_ptr<state::DaemonState>& s) {
  auto r = std::make_shared<agents::RunServices>();
  r->manager = s->agents;
  r->audit = s->audit;
  r->presence = s->presence;
  r->kill_switch_engaged = s->kill_switch_engaged;
  return r;
}

// Claude Code and Codex accounts only; a plan login is what has limits.
std::optional<usage::UsageAccount> usage_account_of(const agents::Account& a) {
  if (a.tool != agents::AcctTool::claude && a.tool != agents::AcctTool::codex) return std::nullopt;
  usage::UsageAccount u;
  u.id = a.id;
  u.codex = a.tool == agents::AcctTool::codex;
  u.plan_limited = a.auth == agents::Auth::subscription_login;
  u.config_dir = a.config_dir;
  // Comes after `codex` and `plan_limited` are set, since it uses both. A Codex plan login with no
  // config directory becomes "Codex (this machine)"; an API-key account without one, or a login
  // with its own directory, keeps its stored label.
  u.label = !a.config_dir && u.plan_limited ? (u.codex ? "Codex (this machine)" : "Claude (this machine)") : a.label;
  return u;
}

std::vector<usage::UsageAccount> usage_accounts(const agents::AgentAccounts& store) {
  std::vector<usage::UsageAccount> out;
  // Held in a local so that the array being walked outlives the loop's range expression.
  const boost::json::value list = store.list();
  for (const auto& v : list.as_array()) {
    const auto* id = v.is_object() ? v.as_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) continue;
    // The full record is looked up by id, so an account gone since the listing is skipped, as is
    // one whose tool usage_account_of turns away.
    if (auto a = store.get(id->as_string()))
      if (auto u = usage_account_of(*a)) out.push_back(std::move(*u));
  }
  return out;
}

// Reports of accounts the store no longer knows go under the report's key.
class TrackerSink : public agents::UsageSink {
 public:
  TrackerSink(std::weak_ptr<usage::UsageTracker> tracker, std::shared_ptr<agents::AgentAccounts> accounts)
      : tracker_(std::move(tracker)), accounts_(std::move(accounts)) {}
  void on_rate_limits(const std::string& account, records::JobTool tool, const boost::json::value& report,
                      std::int64_t observed_ms) override {
    // The sink does not keep the tracker alive; a report that comes after the tracker is gone is
    // dropped.
    auto t = tracker_.lock();
    if (!t) return;
    std::optional<usage::UsageAccount> u;
    if (accounts_)
      if (auto a = accounts_->get(account)) u = usage_account_of(*a);
    // Also reached when there is no store, or for a known account whose tool usage_account_of
    // turns away. The report's key serves as both id and label, and the account counts as
    // plan-limited.
    if (!u) {
      u = usage::UsageAccount{account, account, std::nullopt, tool == records::JobTool::codex, true};
    }
    t->on_rate_limits(*u, report, observed_ms);
  }

 private:
  std::weak_ptr<usage::UsageTracker> tracker_;
  std::shared_ptr<agents::AgentAccounts> accounts_;
};

}  // namespace

void link_usage_to_agents(const std::shared_ptr<state::DaemonState>& state) {
  if (!state->usage) return;
  if (state->agents) state->agents->set_usage_sink(std::make_shared<TrackerSink>(state->usage, state->accounts));
}

std::vector<usage::UsageAccount> tracked_usage_accounts(const std::shared_ptr<agents::AgentAccounts>& store) {
  return store ? usage_accounts(*store) : std::vector<usage::UsageAccount>{};
}

void add_usage_limit_checks(const std::shared_ptr<state::DaemonState>& state) {
  if (!state->usage || !state->accounts) return;
  // Starts from the tracker's present sources, so those not replaced below stay as they are when
  // the set is handed back at the end.
  auto sources = state->usage->sources();
  sources.env_for = [store = state->accounts](const std::string& id) {
    auto found = store->get(id);
    if (!found) throw j8::Error("no account " + id);
    agents::AgentEnv env = store->env_for(*found);
    return usage::AccountEnvChanges{std::move(env.set), std::move(env.remove)};
  };
  // Looked up at each call, unlike the paths in make_agent_manager, which are fixed when the
  // manager is made.
  sources.program = [](bool codex) {
    return codex ? agents::agent_program_path("J8_CODEX_BIN", "codex")
                 : agents::agent_program_path("J8_CLAUDE_BIN", "claude");
  };
  // Captures the registry as it is now: when open_agent_providers has not run yet, the version
  // stays unknown. With a registry, its record is read at each call, so a version that appears in
  // it later is picked up.
  sources.claude_version = [providers = state->providers]() -> std::optional<std::string> {
    if (!providers) return std::nullopt;
    const boost::json::object all = providers->to_json();
    const auto* list = all.if_contains("providers");
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& p : list->as_array()) {
      const auto* o = p.if_object();
      if (!o || !o->if_contains("id") || o->at("id") != "claude") continue;
      if (const auto* v = o->if_contains("version"); v && v->is_string()) return std::string(v->as_string());
    }
    return std::nullopt;
  };
  sources.codex_server = usage::kit_app_server_starter();
  state->usage->set_scan_sources(std::move(sources));
}

std::shared_ptr<agents::AgentManager> make_agent_manager(const std::shared_ptr<state::DaemonState>& state,
                                                         const std::filesystem::path& data) {
  agents::ManagerConfig config;
  config.data_dir = data;
  config.claude = agents::agent_program_path("J8_CLAUDE_BIN", "claude");
  config.codex = agents::agent_program_path("J8_CODEX_BIN", "codex");
  // Without accounts or settings the matching callbacks keep their ManagerConfig defaults.
  // Telemetry is a callback rather than a value, so a later change of the setting counts without a
  // new manager.
  if (state->accounts) config.accounts = store_accounts(state->accounts);
  if (auto settings = state->agent_settings) config.keep_telemetry = [settings] { return settings->cli_telemetry(); };
  return agents::AgentManager::create(std::move(config));
}

void bind_agent_run_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state) {
  // The route binders' vocabulary, here only: other files share this one's
  // translation unit.
  using namespace http;
  // Without a manager no run route is bound; `s` is shared by the handlers and holds the manager
  // as of this call.
  if (!state->agents) return;
  agents::Runs s = run_services(state);
  router.bind<RouteId::agents_start>(adapt<State, Ext<state::Caller>, Json<StartBody>>(
      [s](StatePtr, state::Caller c, StartBody b) { return agents::start_agent_run(s, c, std::move(b)); }));
  router.bind<RouteId::agents_list>(adapt<State>([s](StatePtr) { return agents::list_agent_runs(s); }));
  router.bind<RouteId::agent_get>(
      adapt<State, PathParam>([s](StatePtr, std::string id) { return agents::get_agent_run(s, std::move(id)); }));
  router.bind<RouteId::agent_stop>(
      adapt<State, PathParam>([s](StatePtr, std::string id) { return agents::stop_agent_run(s, std::move(id)); }));
  router.bind<RouteId::agent_log>(adapt<State, PathParam, WsUpgradeIn>(
      [s](StatePtr, std::string id, WsUpgrade up) { return agents::follow_agent_log(s, std::move(id), up); }));
  router.bind<RouteId::agent_message>(adapt<State, OptExt<state::Caller>, PathParam, Json<MessageBody>>(
      [s](StatePtr, std::optional<state::Caller> c, std::string id, MessageBody b) {
        return agents::send_agent_message(s, c, std::move(id), std::move(b));
      }));
}

boost::asio::awaitable<void> open_agent_accounts(std::shared_ptr<state::DaemonState> state, std::filesystem::path data) {
  auto open_accounts = [data] {
    return agents::AgentAccounts::open(
        data, agents::AgentKeyStore(std::shared_ptr<platform::Keystore>(platform::system_keystore())));
  };
  // Opening runs on the blocking pool, while the state is filled in by this coroutine, accounts
  // first and then settings. If opening the accounts throws, the settings are not loaded.
  state->accounts = co_await async::run_blocking(std::move(open_accounts));
  state->accounts->set_device_name(state->device_name());
  auto load_settings = [data] { return agents::AgentSettings::load(data); };
  state->agent_settings = co_await async::run_blocking(std::move(load_settings));
}

void open_agent_providers(const std::shared_ptr<state::DaemonState>& state) {
  // The closure keeps its own copy of the device name, so the registry does not hold the state
  // that owns it.
  state->providers = agents::ProviderRegistry::create(state->device_name(), [device = state->device_name()] {
    return agentkit::build_agent_env(device);
  });
}

boost::asio::awaitable<void> open_agent_runs(std::shared_ptr<state::DaemonState> state, std::filesystem::path data) {
  // make_agent_manager reads the accounts and settings on a pool thread, so both must be on the
  // state before this starts.
  auto load_runs = [state, data] { return make_agent_manager(state, data); };
  state->agents = co_await async::run_blocking(std::move(load_runs));
}

// The registry must exist, so open_agent_providers comes first.
void start_agent_providers(const std::shared_ptr<state::DaemonState>& state) { state->providers->start(); }

// Call after open_agent_runs, which sets the manager handed over here.
void start_agent_runs(const std::shared_ptr<state::DaemonState>& state) {
  agents::start_agents_service(state->agents, state->kill_switch);
}

boost::asio::awaitable<void> stop_agent_runs(std::shared_ptr<state::DaemonState> state) {
  using namespace std::chrono_literals;
  if (!state->agents) co_return;
  state->agents->stop_all(std::string(agents::kDaemonStoppedError));
  // Polls at most 30 times, 100 ms apart, hence three seconds; if the count reaches zero after two
  // waits, it returns at about 200 ms. Runs still going after that are left to finish_agent_runs.
  for (int i = 0; i < 30 && state->agents->count_running() > 0; ++i) co_await async::sleep_for(100ms);
}

void finish_agent_runs(state::DaemonState& state) {
  if (!state.agents) return;
  // Stops first and flushes second: a flush before the stop would miss any record the stop
  // changes.
  state.agents->stop_all(std::string(agents::kDaemonStoppedError));
  state.agents->flush_records();
}

void bind_agent_account_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state) {
  if (state->accounts && state->agent_settings) {
    auto services = std::make_shared<agents::AccountServices>();
    services->accounts = state->accounts;
    services->settings = state->agent_settings;
    services->audit = state->audit;
    services->providers = state->providers;
    services->peers = state->peer_devices;
    if (auto runs = state->agents) {
      services->account_in_use = [runs](std::string_view id) {
        // Counts active runs alone, so an account with nothing but finished runs is not in use.
        // The list is fetched afresh at each question.
        for (const auto& r : runs->list()) {
          if (r.account == id && agents::is_active(r.status)) return true;
        }
        return false;
      };
    }
    // The admin services are made when all four parts exist; with one missing, `admin` stays
    // unset.
    if (state->approval_queue && state->kill_switch && state->policy && state->audit) {
      services->admin = make_admin_services(state);
    }
    if (auto tracker = state->usage) {
      services->limits_record = [tracker](const std::string& id, bool refresh) -> std::optional<boost::json::value> {
        auto entries = tracker->account_limits(id, usage::RefreshMode{refresh, std::chrono::nanoseconds(0)});
        // No entries becomes an empty result; otherwise the first entry alone is taken, as one id
        // was asked for.
        if (entries.empty()) return std::nullopt;
        return std::move(entries.front());
      };
    }
    agents::bind_account_routes(router, std::move(services));
  }
  if (state->providers) {
    router.bind<http::RouteId::agent_providers>(http::adapt<http::State, http::FQuery<agents::ProvidersQuery>>(
        [](http::StatePtr s, agents::ProvidersQuery q) {
          // Named arguments: g++ 12 mishandles a temporary handed to a coroutine.
          std::shared_ptr<agents::ProviderRegistry> registry = s->providers;
          return agents::providers_answer(registry, q);
        }));
  }
}

}  // namespace j8::daemon::core
