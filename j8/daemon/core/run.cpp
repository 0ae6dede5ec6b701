#include "j8/daemon/core/log_target.hpp"
#include "j8/daemon/core/run.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/signal.hpp"
#include "base/async/waker.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/account/routes.hpp"
#include "j8/daemon/approvals/admin.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "j8/daemon/road/admission.hpp"
#include "j8/daemon/core/agents_wiring.hpp"
#include "j8/daemon/core/boot.hpp"
#include "j8/daemon/core/clipboard_wiring.hpp"
#include "j8/daemon/core/stream_wiring.hpp"
#include "j8/daemon/core/connect_wiring.hpp"
#include "j8/daemon/core/files_wiring.hpp"
#include "j8/daemon/core/first_answer.hpp"
#include "j8/daemon/road/gate.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/core/imports_wiring.hpp"
#include "j8/daemon/core/info.hpp"
#include "j8/daemon/core/machine_wiring.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/core/netwatch.hpp"
#include "j8/daemon/core/screen_wiring.hpp"
#include "j8/daemon/core/security_wiring.hpp"
#include "j8/daemon/core/sessions_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/core/usage_wiring.hpp"
#include "j8/daemon/core/voice_wiring.hpp"
#include "j8/daemon/files/routes.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/import/routes.hpp"
#include "j8/daemon/import/service.hpp"
#include "j8/daemon/joins/service.hpp"
#include "j8/daemon/machine/awake.hpp"
#include "j8/daemon/machine/routes.hpp"
#include "j8/daemon/run/command.hpp"
#include "j8/daemon/run/routes.hpp"
#include "j8/daemon/screen/computer.hpp"
#include "j8/daemon/screen/routes.hpp"
#include "j8/daemon/security/identity.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/terminal/routes.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_signal(async::ShutdownSignal& signal) {
  int sig = co_await signal.wait();
  (void)sig;
}

asio::awaitable<void> stop_on_signal(http::Server& server, async::ShutdownSignal& signal, FirstAnswer& first) {
  int n = co_await signal.wait();
  first.release();
  // Told to stop: nothing restarts this daemon any more.
  note_daemon_stopping();
  log::info(kDaemon, "{} received: stopping (requests in flight get a short grace)", n == SIGINT ? "SIGINT" : "SIGTERM");
  server.stop();
}

// How long the services' start waits for a first request's answer (tests
// may set it longer, to see what waits).
std::chrono::milliseconds start_after() {
  const char* v = std::getenv("J8_TEST_START_AFTER_MS");
  if (v && *v && std::string_view(v).find_first_not_of("0123456789") == std::string_view::npos &&
      std::string_view(v).size() <= 9) {
    return std::chrono::milliseconds(std::atol(v));
  }
  return 50ms;
}

// Serves until the signal, running `start` once the server has sent its
// first answer, after start_after() without one, or at the signal: the
// services' watches and tasks (the import's pass, the stay-awake hold,
// discovery) are not on the path to the first answer. If `start` fails,
// the server stops and the failure ends the serving.
asio::awaitable<void> serve_until(http::Server& server, async::ShutdownSignal& signal, FirstAnswer& first,
                                  std::function<void()> start) {
  auto starting = [](http::Server& server, FirstAnswer& first, std::function<void()> start) -> asio::awaitable<void> {
    co_await first.wait(start_after());
    try {
      start();
    } catch (...) {
      server.stop();
      throw;
    }
  };
  auto serving = server.run();
  auto stopping = stop_on_signal(server, signal, first);
  co_await (std::move(serving) && std::move(stopping) && starting(server, first, std::move(start)));
}

std::uint16_t bind_with_retry_result(http::Server& server, const std::string& address, std::uint16_t port);

// The shared state for the network decision's outcome, over the security
// layer's stores.
std::shared_ptr<state::DaemonState> make_state(const BootOutcome& boot, const SecurityBase& security,
                                               agents::PeerDevices peers) {
  auto tailnet = boot.connect_only
                     ? TailnetLookup::new_connect_only(
                           platform::self_whois(boot.node_name, boot.owner_login, boot.owner_id))
                     : TailnetLookup::new_tailscale(boot.tailnet_address, boot.self_whois);
  auto state = state::DaemonState::create(boot.owner_login, boot.owner_id, boot.node_name, boot.tailnet_address,
                                          security.audit, security.policy, tailnet);
  state->kill_switch_engaged = [kill = security.kill] { return kill->engaged(); };
  state->peer_devices = std::move(peers);
  state->integrity = security.key;
  state->kill_switch = security.kill;
  state->protected_paths = security.protected_paths;
  return state;
}

// The services, each made over what the ones before it made.
asio::awaitable<void> open_services(std::shared_ptr<state::DaemonState> state, std::filesystem::path data,
                                    bool connect_only) {
  co_await open_files(state, data);
  state->connect = make_connect_service(state, data);
  open_screen(state, data);
  // The first answer's probe of interfaces and displays, beside the rest.
  async::spawn(take_first_info_probe(state->computer));
  co_await open_agent_accounts(state, data);
  open_agent_providers(state);
  co_await open_usage(state, data);
  co_await open_imports(state, data);
  co_await open_agent_runs(state, data);
  co_await open_sessions(state, data);
  start_usage(state);
  open_voice(state);
  co_await open_clipboard(state, data);
  start_stream_service(state, data);
  co_await open_machine(state, data, connect_only);
}

// Their watches and tasks, in this order.
void start_services(const std::shared_ptr<state::DaemonState>& state) {
  // Reported in the daemon's log only: even at the lowest priority its
  // thread held a processor for milliseconds from the start's own work.
  async::spawn(audit::check_audit_chain_at_start(state->audit->path()));
  async::spawn(clear_update_marker_later());
  start_security_watch(state);
  start_agent_providers(state);
  start_agent_runs(state);
  start_power_watch(state);
  start_computer_use(state);
  start_update_service(state);
  start_sessions(state);
  start_voice(state);
  start_imports(state);
  start_upload_expiry(state);
  start_connect_service(state);
}

// What ends before the process goes, in this order: at shutdown, and before
// a restart that installs an update.
void stop_services(state::DaemonState& s) {
  stop_imports(s);
  stop_voice(s);
  finish_agent_runs(s);
  stop_sessions(s);
  stop_machine(s);
}

// What serves the API, ended by its destruction. Members end bottom-up:
// the connect layer lets go of the application first (its routes hold the
// state that holds the connect layer), then the identity socket closes,
// dropping every proof it recorded, then the server goes.
struct Serving {
  std::shared_ptr<FirstAnswer> first;
  std::shared_ptr<http::Server> server;
  std::unique_ptr<security::IdentityServer> identity;
  std::unique_ptr<ConnectAppLink> on_connect;
};

// The server of `app` in `serving`, admitting connections as the listener
// does, linked to the connect layer and bound to `address`; the port bound.
std::uint16_t listen_app(Serving& serving, const std::shared_ptr<state::DaemonState>& state,
                         std::shared_ptr<http::Router> app, const std::string& address, std::uint16_t port) {
  // Connections are served on the runtime's workers, not on the daemon
  // run's own thread.
  serving.server = std::make_shared<http::Server>(
      async::Runtime::current()->executor(),
      serving.first->wrap([app](http::Request& r) { return app->handle(r); }));
  serving.server->set_admission(
      [tailnet = state->tailnet_address](const http::PeerAddress& peer) {
        return admit_listener_connection(tailnet, peer);
      },
      &is_reserved_request);
  serving.on_connect = std::make_unique<ConnectAppLink>(state->connect, std::move(app), serving.server);
  return bind_with_retry_result(*serving.server, address, port);
}

void log_start(const BootOutcome& boot, const state::DaemonState& state, const std::filesystem::path& data,
               const std::string& where) {
  log::info(kDaemon, "j8d {} listening on http://{} ({}) as node {}, owner {}; data dir: {}; audit log: {}", kVersion,
            where, boot.connect_only ? "connect_only" : "tailnet", boot.node_name, boot.owner_login, data.string(),
            state.audit->path().string());
  security::Policy p = state.policy->current();
  auto mode = [&](http::Scope s) {
    auto it = p.default_.find(s);
    return security::mode_name(it == p.default_.end() ? security::builtin_mode(s) : it->second);
  };
  log::info(kDaemon, "policy ({}): files_write={} run={} control={} agents={} admin={}; kill switch {}",
            state.policy->path().string(), mode(http::Scope::files_write), mode(http::Scope::run),
            mode(http::Scope::control), mode(http::Scope::agents), mode(http::Scope::admin),
            state.kill_switch->engaged() ? "ENGAGED" : "off");
}

}  // namespace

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
  bind_agent_account_routes(*router, state);
  bind_agent_run_routes(*router, state);
  bind_session_routes(*router, state);
  bind_usage_tracker_routes(*router, state);
  imports::bind_import_kit_routes(*router, [device = state->device_name()] {
    return agentkit::build_agent_env(device);
  });
  if (state->imports) {
    imports::bind_import_routes(*router, state->imports, [state] { return continue_context(state); });
  }
  if (state->screen) screen::bind_screen_routes(*router, state->screen);
  bind_clipboard_routes(*router, state);
  bind_stream_routes(*router, state);
  if (state->machine) machine::bind_machine_routes(*router, state->machine);
  bind_voice_routes(*router, state);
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

  // The data directory and the security layer's opens, set going before
  // the network mode is decided beside them, against the shutdown signal.
  std::filesystem::path data = fs::ensure_data_dir();
  roll_back_failed_update(data);
  // The opens' failure is carried out of the race as a value: a side of
  // `||` that fails counts as not done, so a thrown one would leave the
  // start waiting for the signal instead of ending it with the failure.
  auto opening = [](std::filesystem::path d) -> asio::awaitable<std::variant<SecurityBase, std::exception_ptr>> {
    try {
      co_return co_await open_security_base(std::move(d));
    } catch (...) {
      co_return std::current_exception();
    }
  }(data);
  auto deciding = decide_network_mode(connect_only);
  auto interrupted = wait_signal(signal);
  auto decided = co_await ((std::move(opening) && std::move(deciding)) || std::move(interrupted));
  if (decided.index() == 1) co_return;
  auto [opened, boot] = std::get<0>(std::move(decided));
  if (auto* failed = std::get_if<std::exception_ptr>(&opened)) std::rethrow_exception(*failed);
  SecurityBase security = std::get<SecurityBase>(std::move(opened));
  auto state = make_state(boot, security, std::move(peers));
  co_await open_security(state, data);

  co_await open_services(state, data, boot.connect_only);
  state->set_shutdown_hook([weak = std::weak_ptr<state::DaemonState>(state)] {
    if (auto s = weak.lock()) stop_services(*s);
  });

  // The application on its address, then the start-up lines.
  auto app = build_app(state);
  std::optional<Serving> serving(std::in_place);
  serving->first = FirstAnswer::create(ex);
  std::string address = state->tailnet_address ? state->tailnet_address->text() : "127.0.0.1";
  std::uint16_t port = daemon_port();
  std::uint16_t bound = listen_app(*serving, state, std::move(app), address, port);
  log_start(boot, *state, data, fmt::format("{}:{}", address, bound));

  // The local identity socket, served until shutdown.
  serving->identity = security::IdentityServer::start(
      security::identity_socket_path(security::identity_socket_dir(), bound), state->identity_proofs);

  auto start = [&state, &boot, port] {
    start_services(state);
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
  };

  // Served until the signal, the services started beside it; then every
  // service ends what it started.
  std::exception_ptr serve_error;
  try {
    co_await serve_until(*serving->server, signal, *serving->first, std::move(start));
  } catch (...) {
    serve_error = std::current_exception();
  }
  co_await stop_computer_use(state);
  co_await stop_agent_runs(state);
  state->run_shutdown_hook();
  serving.reset();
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
