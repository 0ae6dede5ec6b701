#include "j8/daemon/core/run.hpp"

#include <algorithm>
#include <csignal>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/async/time.hpp"
#include "base/async/waker.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/account/routes.hpp"
#include "j8/daemon/agents/account_routes.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/agents/agent_settings.hpp"
#include "j8/daemon/agents/provider_registry.hpp"
#include "j8/daemon/agents/providers_route.hpp"
#include "j8/daemon/agents/manager.hpp"
#include "j8/daemon/agents/run_service.hpp"
#include "j8/daemon/usage/routes.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"
#include "j8/daemon/usage/store.hpp"
#include "j8/daemon/road/admission.hpp"
#include "j8/daemon/core/agents_wiring.hpp"
#include "j8/daemon/core/sessions_wiring.hpp"
#include "j8/daemon/sessions/routes.hpp"
#include "j8/daemon/import/routes.hpp"
#include "j8/daemon/import/service.hpp"
#include "j8/voice/speakers.hpp"
#include "platform/audio_output.hpp"
#include "j8/daemon/core/clipboard_wiring.hpp"
#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/approvals/bindings.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "j8/daemon/core/boot.hpp"
#include "j8/daemon/core/connect_wiring.hpp"
#include "j8/daemon/connect/supervisor.hpp"
#include "j8/daemon/core/files_wiring.hpp"
#include "j8/daemon/road/gate.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/core/info.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/core/netwatch.hpp"
#include "j8/daemon/core/restart_quiet.hpp"
#include "j8/daemon/core/security_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/files/routes.hpp"
#include "j8/daemon/run/command.hpp"
#include "j8/daemon/run/routes.hpp"
#include "j8/daemon/terminal/routes.hpp"
#include "j8/daemon/files/uploads.hpp"
#include "j8/daemon/screen/computer.hpp"
#include "j8/daemon/screen/routes.hpp"
#include "base/http/server.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/grants.hpp"
#include "j8/daemon/security/identity.hpp"
#include "j8/daemon/security/integrity.hpp"
#include "j8/daemon/joins/joined_store.hpp"
#include "j8/daemon/joins/journal.hpp"
#include "j8/daemon/joins/service.hpp"
#include "j8/daemon/joins/table.hpp"
#include "j8/daemon/machine/awake.hpp"
#include "j8/daemon/machine/codeproxy.hpp"
#include "j8/daemon/machine/codeproxy_rules.hpp"
#include "j8/daemon/machine/routes.hpp"
#include "j8/daemon/machine/update_pending.hpp"
#include "j8/daemon/machine/update_service.hpp"
#include <boost/json.hpp>
#include "j8/daemon/security/presence.hpp"
#include "j8/daemon/security/protected_paths.hpp"
#include "j8/daemon/security/security_file_watch.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/security/protected_paths.hpp"
#include "platform/keystore.hpp"
#include "platform/power.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::daemon::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kDaemon = "j8::daemon";

// A background service whose subsystem is not in this build: it reports
// itself and has nothing to run or stop.
void start_unavailable_service(std::string_view name) {
  log::info(kDaemon, "{}: not available in this build", name);
}

// Idle upload sessions end after 20 minutes even when no new upload starts.
asio::awaitable<void> expire_upload_sessions(std::shared_ptr<files::FilesServices> files) {
  const auto every = std::min<std::chrono::seconds>(60s, std::chrono::seconds(files ? files->limits.idle_expiry_s : 60));
  while (true) {
    co_await async::sleep_for(every);
    if (!files) continue;
    auto expire = [uploads = files->uploads, idle = files->limits.idle_expiry_s] {
      files::expire_idle_uploads(*uploads, idle);
    };
    co_await async::run_blocking(std::move(expire));
  }
}

asio::awaitable<void> wait_signal(async::ShutdownSignal& signal) {
  int sig = co_await signal.wait();
  (void)sig;
}

asio::awaitable<void> stop_on_signal(http::Server& server, async::ShutdownSignal& signal) {
  int n = co_await signal.wait();
  // Told to stop: nothing restarts this daemon any more.
  note_daemon_stopping();
  log::info(kDaemon, "{} received: stopping (requests in flight get a short grace)", n == SIGINT ? "SIGINT" : "SIGTERM");
  server.stop();
}

asio::awaitable<void> serve_until(http::Server& server, async::ShutdownSignal& signal) {
  auto serving = server.run();
  auto stopping = stop_on_signal(server, signal);
  co_await (std::move(serving) && std::move(stopping));
}

std::uint16_t bind_with_retry_result(http::Server& server, const std::string& address, std::uint16_t port);

struct OpenAudit {
  std::filesystem::path path;
  std::shared_ptr<audit::AuditLog> operator()() const {
    // Opening a FIFO in its place would wait forever. The rotated file is
    // only read by the chain check, which reports what it finds there.
    with_context("opening audit log " + path.string(), [&] { fs::check_state_file_kind(path); });
    return audit::AuditLog::open(path, audit::kAuditMaxBytes);
  }
};

struct LoadKey {
  std::filesystem::path data;
  std::shared_ptr<const security::StateIntegrity> operator()() const {
    auto keystore = platform::system_keystore();
    return std::make_shared<const security::StateIntegrity>(security::StateIntegrity::key_for(data, *keystore));
  }
};

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// The watch borrows the stores; this task keeps the state, and so them, alive.
asio::awaitable<void> watch_security_files(std::shared_ptr<state::DaemonState> state) {
  security::SecurityFileWatch w;
  w.policy = state->policy.get();
  w.approvers = state->approvers.get();
  if (state->joined) w.joined = &state->joined->warnings();
  w.audit = state->audit.get();
  if (state->tailnet_address) {
    w.own_address = [text = state->tailnet_address->text()] { return std::optional<std::string>(text); };
  }
  w.notify = [](std::string_view title, std::string_view body) { notify_user(title, body); };
  co_await security::security_file_watch(std::move(w));
}

struct SecurityFiles {
  std::shared_ptr<security::ApproverKeys> approvers;
  std::shared_ptr<approvals::CallerBindings> caller_ids;
  std::shared_ptr<joins::JoinedStore> joined;
  std::shared_ptr<const security::ProtectedPaths> protected_paths;
};

struct OpenSecurityFiles {
  std::filesystem::path data;
  std::shared_ptr<const security::StateIntegrity> key;
  SecurityFiles operator()() const {
    SecurityFiles f;
    f.approvers = security::ApproverKeys::open(data / security::kApproversFileName, key);
    f.caller_ids = std::make_shared<approvals::CallerBindings>(
        approvals::CallerBindings::load(data / approvals::kCallerIdsFileName));
    f.joined = joins::JoinedStore::load(data / joins::kJoinedFileName, key);
    f.protected_paths = std::make_shared<const security::ProtectedPaths>(security::ProtectedPaths::build(data));
    return f;
  }
};

}  // namespace

asio::awaitable<std::string> policy_only_gate(std::shared_ptr<state::DaemonState> state, const state::Caller& caller,
                                              const http::RouteEntry& route) {
  if (!state) throw ApiError::unavailable("the daemon is shutting down");
  if (route.kill_guarded && state->kill_switch_engaged()) {
    throw ApiError::locked(std::string(approvals::kKillSwitchLockedText));
  }
  if (!state->policy) co_return "allow";
  security::Policy p = state->policy->current();
  auto d = p.scope_refusal(caller.node, route.scope, caller.is_local);
  if (auto* refused = std::get_if<security::ScopeRefused>(&d)) throw ApiError::forbidden(refused->text);
  if (std::holds_alternative<security::ScopeNeedsApproval>(d)) {
    throw ApiError::unavailable("this request needs approval, and approvals are not available in this build yet");
  }
  co_return "allow";
}

std::shared_ptr<http::Router> build_app(std::shared_ptr<state::DaemonState> state) {
  auto router = std::make_shared<http::Router>(state);
  router->bind<http::RouteId::info>(http::adapt<http::State, http::Ext<state::Caller>>(
                           [](http::StatePtr s, state::Caller c) { return info_handler(std::move(s), std::move(c)); }));
  // A state without the approvals layer's stores (the gate's own tests)
  // leaves the admin routes at their placeholders.
  if (state->approval_queue && state->kill_switch && state->policy && state->audit) {
    approvals::bind_admin_routes(*router, make_admin_services(state));
    if (state->joins && state->joined && state->presence && state->approvers && state->caller_ids) {
      joins::bind_join_routes(*router, make_join_services(state));
    }
    if (state->presence) account::bind_account_routes(*router, make_account_services(state));
  }
  if (state->files_api) files::bind_files_routes(*router, state->files_api);
  if (state->connect) bind_connect_routes(*router, state->connect);
  if (state->accounts && state->agent_settings) {
    auto services = std::make_shared<agents::AccountServices>();
    services->accounts = state->accounts;
    services->settings = state->agent_settings;
    services->audit = state->audit;
    services->providers = state->providers;
    services->peers = state->peer_devices;
    if (auto runs = state->agents) {
      services->account_in_use = [runs](std::string_view id) {
        for (const auto& r : runs->list()) {
          if (r.account == id && agents::is_active(r.status)) return true;
        }
        return false;
      };
    }
    if (state->approval_queue && state->kill_switch && state->policy && state->audit) {
      services->admin = make_admin_services(state);
    }
    if (auto tracker = state->usage) {
      services->limits_record = [tracker](const std::string& id, bool refresh) -> std::optional<boost::json::value> {
        auto entries = tracker->account_limits(id, usage::RefreshMode{refresh, std::chrono::nanoseconds(0)});
        if (entries.empty()) return std::nullopt;
        return std::move(entries.front());
      };
    }
    agents::bind_account_routes(*router, std::move(services));
  }
  if (state->providers) {
    router->bind<http::RouteId::agent_providers>(http::adapt<http::State, http::FQuery<agents::ProvidersQuery>>(
        [](http::StatePtr s, agents::ProvidersQuery q) {
          // Named arguments: g++ 12 mishandles a temporary handed to a coroutine.
          std::shared_ptr<agents::ProviderRegistry> registry = s->providers;
          return agents::providers_answer(registry, q);
        }));
  }
  bind_agent_run_routes(*router, state);
  bind_session_routes(*router, state);
  if (state->usage) {
    usage::UsageTracker::AccountForHome account_for_home;
    if (auto accounts = state->accounts) {
      account_for_home = [accounts](std::string_view provider, const std::string& real, bool is_default) {
        return accounts->account_for_home(provider, real, is_default);
      };
    }
    usage::bind_usage_routes(*router, state->usage, std::move(account_for_home));
  }
  imports::bind_import_kit_routes(*router, [device = lower_ascii(state->node_name)] {
    return agentkit::build_agent_env(device);
  });
  if (state->imports) {
    imports::bind_import_routes(*router, state->imports, [state] { return continue_context(state); });
  }
  if (state->screen) screen::bind_screen_routes(*router, state->screen);
  bind_clipboard_routes(*router, state);
  if (state->machine) machine::bind_machine_routes(*router, state->machine);
  if (state->computer) screen::bind_computer_routes(*router, state->computer);
  if (state->kill_switch) {
    auto runs = std::make_shared<daemon::run::RunServices>();
    runs->kill = state->kill_switch;
    runs->slots = state->run_slots;
    daemon::run::bind_run_routes(*router, std::move(runs));
    auto terminals = std::make_shared<daemon::terminal::TerminalServices>();
    terminals->kill = state->kill_switch;
    terminals->audit = state->audit;
    terminals->slots = state->terminal_slots;
    terminals->limits = daemon::terminal::terminal_limits_from_environment();
    daemon::terminal::bind_terminal_route(*router, std::move(terminals), [](const state::Caller& c) {
      const char* route = c.via == state::CallerVia::connect  ? "connect"
                          : c.via == state::CallerVia::direct ? "direct"
                                                              : "";
      return daemon::terminal::TerminalCaller{c.node, c.user, c.ip.text(), c.ip_text(), route};
    });
  }
  router->set_gate(request_gate(state));
  return router;
}

asio::awaitable<void> run_daemon(bool connect_only, agents::PeerDevices peers) {
  async::set_task_failure_handler([](std::exception_ptr e) {
    log::error(kDaemon, "background task failed: {}", error_chain(e));
  });
  auto ex = co_await asio::this_coro::executor;
  async::ShutdownSignal signal(ex);
  async::keep_freed_memory();
  keep_start_command_line();
  (void)replaced_process();  // read (and cleared from the environment) once

  // 2. Network mode, against the shutdown signal.
  auto deciding = decide_network_mode(connect_only);
  auto interrupted = wait_signal(signal);
  auto decided = co_await (std::move(deciding) || std::move(interrupted));
  if (decided.index() == 1) co_return;
  BootOutcome boot = std::get<0>(std::move(decided));

  // 3-4. Data directory and audit log.
  std::filesystem::path data = fs::ensure_data_dir();
  // A freshly installed build that keeps dying is recorded as failed.
  // A freshly installed build that keeps dying gives way to the one before it.
  if (auto failed = machine::check_pending_update(data, machine::kOwnVersion)) {
    std::optional<std::string> why;
    std::filesystem::path running;
    try {
      running = machine::running_program();
      why = machine::restore_previous_build(running);
    } catch (const std::exception& e) {
      why = error_chain(e);
    }
    if (!why) {
      log::error(kDaemon, "j8 {} keeps failing; the previous build is back at {} and starts now", failed->version,
                 running.string());
      restart_daemon_process("rolling back a failed update");
    } else {
      log::error(kDaemon,
                 "j8 {} keeps failing and the previous build could not be restored ({}); run `j8 update` or reinstall",
                 failed->version, *why);
    }
  }
  std::filesystem::path audit_path = data / "audit.log";
  OpenAudit open_audit{audit_path};
  std::shared_ptr<audit::AuditLog> audit_log = co_await async::run_blocking(std::move(open_audit));
  // Reported in the daemon's log; the start does not wait for it.
  async::spawn(audit::check_audit_chain_at_start(audit_path));

  // 5. State integrity key.
  LoadKey load_key{data};
  std::shared_ptr<const security::StateIntegrity> key = co_await async::run_blocking(std::move(load_key));
  log::info(kDaemon, "state integrity key: {}", key->describe());

  // 6-7. Policy and kill switch.
  std::shared_ptr<security::PolicyStore> policy = security::PolicyStore::load(data / "policy.json", key);
  auto kill = approvals::KillSwitch::load(data / "state.json");

  // 8-9. Tailnet lookups and the shared state.
  auto tailnet = boot.connect_only
                     ? TailnetLookup::new_connect_only(
                           platform::self_whois(boot.node_name, boot.owner_login, boot.owner_id))
                     : TailnetLookup::new_tailscale(boot.tailnet_address, boot.self_whois);
  auto state = state::DaemonState::create(boot.owner_login, boot.owner_id, boot.node_name, boot.tailnet_address,
                                          audit_log, policy, tailnet);
  state->kill_switch_engaged = [kill] { return kill->engaged(); };
  state->peer_devices = std::move(peers);
  state->integrity = key;
  state->kill_switch = kill;
  state->approval_queue = std::make_shared<approvals::ApprovalQueue>();
  state->grants = std::make_shared<security::TransferGrants>();
  state->resume_grants = std::make_shared<security::ResumeGrants>();
  OpenSecurityFiles open_files{data, key};
  SecurityFiles files = co_await async::run_blocking(std::move(open_files));
  state->approvers = std::move(files.approvers);
  state->caller_ids = std::move(files.caller_ids);
  state->joined = std::move(files.joined);
  state->joins = std::make_shared<joins::JoinTable>();
  state->protected_paths = std::move(files.protected_paths);
  state->presence = security::Presence::create(lower_ascii(boot.node_name), platform::system_presence_verifier());
  state->presence->set_notifier([](std::string_view title, std::string_view body) { notify_user(title, body); });
  wire_approval_gate(state);
  // A join apply that a crash interrupted is undone before anything is served.
  if (state->joined && state->approvers && state->caller_ids && state->audit) {
    auto recovering = joins::recover_interrupted_join(make_join_services(state));
    co_await std::move(recovering);
  }
  state->identity_proofs = std::make_shared<security::IdentityProofTable>();
  {
    auto build_protected = [data] {
      return std::make_shared<const security::ProtectedPaths>(security::ProtectedPaths::build(data));
    };
    std::shared_ptr<const security::ProtectedPaths> protected_places = co_await async::run_blocking(build_protected);
    state->files_api = make_files_services(state, std::move(protected_places));
  }

  state->connect = make_connect_service(state, data);
  state->computer = screen::ComputerHelper::create(data);
  state->has_computer_helper = state->computer->supervisor() != nullptr;
  {
    auto services = std::make_shared<screen::ScreenServices>();
    services->captures = std::make_shared<records::CaptureStore>(
        data / "captures", [](const std::filesystem::path& p, std::string_view bytes) { fs::write_state_file(p, bytes); });
    services->has_helper = state->has_computer_helper;
    services->computer = state->computer;
    state->screen = std::move(services);
  }
  {
    auto open_accounts = [data] {
      return agents::AgentAccounts::open(
          data, agents::AgentKeyStore(std::shared_ptr<platform::Keystore>(platform::system_keystore())));
    };
    state->accounts = co_await async::run_blocking(std::move(open_accounts));
    state->accounts->set_device_name(lower_ascii(boot.node_name));
    auto load_settings = [data] { return agents::AgentSettings::load(data); };
    state->agent_settings = co_await async::run_blocking(std::move(load_settings));
  }
  state->providers = agents::ProviderRegistry::create(lower_ascii(boot.node_name), [device = lower_ascii(boot.node_name)] {
    return agentkit::build_agent_env(device);
  });
  {
    auto open_usage = [data, device = lower_ascii(boot.node_name)] {
      return usage::UsageTracker::open(data, device, [](std::string_view title, std::string_view body) {
        notify_user(title, body);
      });
    };
    state->usage = co_await async::run_blocking(std::move(open_usage));
    usage::UsageTracker::ScanSources sources;
    const std::string device = lower_ascii(boot.node_name);
    sources.env = [device] { return agentkit::build_agent_env(device); };
    sources.homes = [providers = state->providers, device] {
      std::vector<agentkit::LoginHome> found = providers ? providers->homes() : std::vector<agentkit::LoginHome>{};
      const agentkit::AgentEnv env = agentkit::build_agent_env(device);
      if (found.empty()) found = agentkit::discover_agent_homes(env);
      std::vector<usage::ScanHome> homes;
      for (const auto& h : found) {
        std::string path = h.path.string();
        std::replace(path.begin(), path.end(), '\\', '/');
        homes.push_back({h.provider, h.provider + ":home:" + path, h.path.string(), agentkit::tilde_path(h.path, env.home),
                         h.source.kind == agentkit::HomeSource::Kind::default_folder});
      }
      return homes;
    };
    sources.accounts = [accounts = state->accounts] { return tracked_usage_accounts(accounts); };
    state->usage->set_scan_sources(std::move(sources));
    add_usage_limit_checks(state);
  }
  {
    auto open_imports = [data, device = lower_ascii(boot.node_name), providers = state->providers] {
      return imports::ImportService::open(
          data, device, [device] { return agentkit::build_agent_env(device); },
          [providers] { return providers ? providers->homes() : std::vector<agentkit::LoginHome>{}; },
          [providers, device] {
            if (!providers) return imports::ImportAgents{};
            return imports::resolve_import_agents(providers->to_json(), agentkit::build_agent_env(device).home);
          });
    };
    state->imports = co_await async::run_blocking(std::move(open_imports));
    if (state->usage) {
      state->usage->set_title_lookup([imports = state->imports](const std::vector<std::string>& ids) {
        return imports->with_index([&](imports::IndexDb& db) {
          std::map<std::string, std::string> titles;
          for (const auto& id : ids) {
            if (auto t = db.get_thread(id); t && t->title) titles[id] = *t->title;
          }
          return titles;
        });
      });
      state->usage->set_project_lookup([imports = state->imports] {
        return imports->with_index([](imports::IndexDb& db) {
          std::vector<usage::KnownProject> out;
          for (auto& p : db.list_projects()) {
            out.push_back({std::move(p.id), std::move(p.title), std::move(p.path),
                           p.git ? p.git->remote_key : std::nullopt});
          }
          return out;
        });
      });
    }
  }
  {
    auto load_runs = [state, data] { return make_agent_manager(state, data); };
    state->agents = co_await async::run_blocking(std::move(load_runs));
  }
  {
    auto make_sessions = [state, data] { return make_session_services(state, data); };
    state->sessions = co_await async::run_blocking(std::move(make_sessions));
  }
  link_usage_to_agents(state);
  if (state->usage) state->usage->start_tick_thread();
  state->speakers = std::make_shared<voice::Speakers>(platform::system_audio_output());
  {
    auto make_clipboard = [state, data] { return make_clipboard_services(state, data); };
    state->clipboard = co_await async::run_blocking(std::move(make_clipboard));
  }

  {
    auto load_awake = [data] {
      return machine::AwakeService::load(data / machine::kAwakeFileName, platform::logind_sleep_inhibitor(),
                                         [] { return platform::read_battery(); });
    };
    auto services = std::make_shared<machine::MachineServices>();
    services->awake = co_await async::run_blocking(std::move(load_awake));
    services->lan_interfaces = [] { return lan_interface_list(); };
    auto code = std::make_shared<machine::CodeProxy>();
    code->config_path = data / machine::kCodeFileName;
    code->daemon_port = daemon_port();
    code->kill_switch = kill;
    code->audit = audit_log;
    // The token goes only to a listener of this daemon's own account.
    code->not_ours = [proofs = state->identity_proofs](platform::Ipv4Endpoint ours,
                                                       platform::Ipv4Endpoint theirs) -> std::optional<std::string> {
      SocketAddress peer{IpAddress::from_v4(Ipv4{theirs.addr}), theirs.port};
      SocketAddress local{IpAddress::from_v4(Ipv4{ours.addr}), ours.port};
      LocalOwner owner = connection_owner(peer, local, proofs.get());
      if (std::holds_alternative<OwnerSame>(owner)) return std::nullopt;
      if (auto* other = std::get_if<OwnerOther>(&owner)) return other->text;
      return std::get<OwnerUnknown>(owner).text;
    };
    services->code = std::move(code);
    services->doctor_inputs = [weak = std::weak_ptr<state::DaemonState>(state), data,
                               connect_only = boot.connect_only] {
      machine::DoctorInputs in;
      in.data_dir = data;
      in.connect_only = connect_only;
      in.computer_use = machine::ComputerUseFacts{};
      if (auto s = weak.lock()) {
        in.computer_use->helper_installed = s->has_computer_helper;
        in.security = machine::SecurityFacts{
            s->integrity && s->integrity->source == security::KeySource::File,
            s->presence ? s->presence->verifier().name() : std::string("none")};
        if (s->presence) {
          in.presence_probe = [presence = s->presence] { return presence->verifier().unavailable_reason(); };
        }
        // The latest refusal among the policy, approver-key and joined-trust
        // files' guards.
        std::uint64_t latest = 0;
        for (const security::IntegrityWarnings* w :
             {s->policy ? &s->policy->warnings() : nullptr, s->approvers ? &s->approvers->warnings() : nullptr,
              s->joined ? &s->joined->warnings() : nullptr}) {
          if (!w) continue;
          auto t = w->tally();
          in.security->refused += t.count;
          if (t.last && t.last_order > latest) {
            latest = t.last_order;
            in.security->last_refused = machine::RefusedFile{t.last->kind, t.last->path, t.last->reason, t.last->moved_to};
          }
        }
      }
      return in;
    };
    auto update = std::make_shared<machine::UpdateHooks>();
    update->data_dir = data;
    update->record_check = [weak = std::weak_ptr<state::DaemonState>(state)](const machine::UpdateCheck& c) {
      boost::json::object o;
      o["latest"] = c.latest;
      o["available"] = c.available;
      o["notes_url"] = c.notes_url ? boost::json::value(*c.notes_url) : boost::json::value(nullptr);
      if (auto s = weak.lock()) s->update_status.record_check(json::write_compact(o));
    };
    update->record_failure = [weak = std::weak_ptr<state::DaemonState>(state)](const std::string& e) {
      if (auto s = weak.lock()) s->update_status.record_check_failure(e);
    };
    update->snapshot = [weak = std::weak_ptr<state::DaemonState>(state)] {
      machine::UpdateSnapshot out;
      auto s = weak.lock();
      if (!s) return out;
      auto snap = s->update_status.snapshot();
      out.checked_at = snap.checked_at;
      out.checked_at_text = snap.checked_at_text;
      out.error = snap.last_failure;
      if (snap.result) {
        auto v = boost::json::parse(*snap.result).as_object();
        machine::UpdateCheck c;
        c.current = std::string(machine::kOwnVersion);
        c.latest = std::string(v["latest"].as_string());
        c.available = v["available"].as_bool();
        if (v["notes_url"].is_string()) c.notes_url = std::string(v["notes_url"].as_string());
        out.result = c;
      }
      return out;
    };
    update->idle = [weak = std::weak_ptr<state::DaemonState>(state)] {
      auto s = weak.lock();
      return s && restart_is_quiet(*s);
    };
    update->restart = [weak = std::weak_ptr<state::DaemonState>(state)](const std::string& reason) {
      if (auto s = weak.lock()) s->run_shutdown_hook();
      restart_daemon_process(reason);
    };
    services->update = std::move(update);
    state->machine = std::move(services);
  }
  state->set_shutdown_hook([weak = std::weak_ptr<state::DaemonState>(state)] {
    auto s = weak.lock();
    if (!s) return;
    if (s->imports) s->imports->stop();
    // A speaker still open goes with the daemon.
    if (s->speakers) s->speakers->stop_all();
    if (s->agents) {
      s->agents->stop_all(std::string(agents::kDaemonStoppedError));
      s->agents->flush_records();
    }
    // The chats' agents end with the daemon (they stay stored, to continue).
    if (s->sessions && s->sessions->registry) s->sessions->registry->stop_all();
    // The hold on sleep ends with the daemon.
    if (s->machine && s->machine->awake) s->machine->awake->stop();
  });

  // 10-13. Application, address, bind.
  auto app = build_app(state);
  // Connections are served on the runtime's workers; `ex` is this task's own
  // single thread.
  auto shared_server = std::make_shared<http::Server>(async::Runtime::current()->executor(),
                                                     [app](http::Request& r) { return app->handle(r); });
  http::Server& server = *shared_server;
  server.set_admission(
      [tailnet = state->tailnet_address](const http::PeerAddress& peer) {
        return admit_listener_connection(tailnet, peer);
      },
      &is_reserved_request);
  state->connect->set_app(app, shared_server);
  std::string address = state->tailnet_address ? state->tailnet_address->text() : "127.0.0.1";
  std::uint16_t port = daemon_port();
  std::uint16_t bound = bind_with_retry_result(server, address, port);
  std::string where = fmt::format("{}:{}", address, bound);

  // 14-15. The start-up lines.
  log::info(kDaemon, "j8d {} listening on http://{} ({}) as node {}, owner {}; data dir: {}; audit log: {}", kVersion,
            where, boot.connect_only ? "connect_only" : "tailnet", boot.node_name, boot.owner_login, data.string(),
            audit_log->path().string());
  {
    security::Policy p = policy->current();
    auto mode = [&](http::Scope s) {
      auto it = p.default_.find(s);
      return security::mode_name(it == p.default_.end() ? security::builtin_mode(s) : it->second);
    };
    log::info(kDaemon, "policy ({}): files_write={} run={} control={} agents={} admin={}; kill switch {}",
              policy->path().string(), mode(http::Scope::files_write), mode(http::Scope::run),
              mode(http::Scope::control), mode(http::Scope::agents), mode(http::Scope::admin),
              kill->engaged() ? "ENGAGED" : "off");
  }

  // 16. The local identity socket, served until shutdown.
  auto identity = security::IdentityServer::start(
      security::identity_socket_path(security::identity_socket_dir(), bound), state->identity_proofs);

  // 17-21. Watches and services.
  async::spawn(clear_update_marker_later());
  async::spawn(watch_security_files(state));
  state->providers->start();
  agents::start_agents_service(state->agents, state->kill_switch);
  async::spawn(async::own_strand(async::Runtime::current()->executor()), state->machine->awake->run_power_watch());
  async::spawn(screen::computer_service_task(state->computer, state->kill_switch));
  async::spawn(screen::helper_idle_task(state->computer));
  async::spawn(machine::run_update_service(state->machine->update));
  sessions::start_session_watchers(state->sessions);
  for (auto name : {"voice service"}) {
    start_unavailable_service(name);
  }
  if (state->imports) state->imports->start();
  async::spawn(expire_upload_sessions(state->files_api));
  connect::start_connect_supervisor(state->connect);
  log::info(kDaemon, "computer use: helper {} (Accessibility {}); Screen Recording {}; stay awake: {}",
            state->has_computer_helper ? "installed" : "not installed", "n/a", "n/a",
            state->machine->awake->status().enabled ? "on" : "off");
  // Watched only once the start-up is complete: a restart into tailnet mode
  // never cuts the services' start short.
  if (state->tailnet_address) {
    async::spawn(run_network_watch(*state->tailnet_address));
  } else {
    start_boot_watcher(port, boot.restart_when_tailscale_up);
  }

  // 23. Serve until the signal.
  std::exception_ptr serve_error;
  try {
    co_await serve_until(server, signal);
  } catch (...) {
    serve_error = std::current_exception();
  }
  // A running helper goes with the daemon.
  if (auto* helper = state->computer->supervisor()) co_await helper->stop_helper(true);
  // The runs' tasks see their stop flags and end their agents.
  if (state->agents) {
    state->agents->stop_all(std::string(agents::kDaemonStoppedError));
    for (int i = 0; i < 30 && state->agents->count_running() > 0; ++i) co_await async::sleep_for(100ms);
  }
  state->run_shutdown_hook();
  // The connect service keeps the application, whose handlers keep the
  // service: let go of it so the daemon's objects are freed at exit.
  state->connect->set_app(nullptr, nullptr);
  // Closing the socket drops every proof it recorded.
  identity.reset();
  // The server holds the router, whose routes hold the state that holds the
  // connect service: it lets go of the server so that all of them can end.
  state->connect->set_app(nullptr, nullptr);
  if (serve_error) {
    try {
      std::rethrow_exception(serve_error);
    } catch (...) {
      std::throw_with_nested(j8::Error("server error"));
    }
  }
  log::info(kDaemon, "shut down");
}

namespace {

std::uint16_t bind_with_retry_result(http::Server& server, const std::string& address, std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    try {
      return server.listen(address, port);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::system::errc::address_not_available && std::chrono::steady_clock::now() < deadline) {
        log::warn(kDaemon, "{}:{} is not assignable yet, retrying: {}", address, port, e.code().message());
        std::this_thread::sleep_for(2s);
        continue;
      }
      // A restart: the daemon this one replaces lets go of the port as it ends.
      if (e.code() == boost::system::errc::address_in_use && replaced_process() &&
          std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      std::throw_with_nested(j8::Error(fmt::format("binding {}:{} (is another j8 daemon running?)", address, port)));
    }
  }
}

}  // namespace

}  // namespace j8::daemon::core
