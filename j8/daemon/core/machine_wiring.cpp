#include "j8/daemon/core/log_target.hpp"
#include "j8/daemon/core/machine_wiring.hpp"

#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/async/waker.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/core/boot.hpp"
#include "j8/daemon/core/info.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/core/netwatch.hpp"
#include "j8/daemon/core/restart_quiet.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/joins/joined_store.hpp"
#include "j8/daemon/machine/awake.hpp"
#include "j8/daemon/machine/codeproxy.hpp"
#include "j8/daemon/machine/codeproxy_rules.hpp"
#include "j8/daemon/machine/routes.hpp"
#include "j8/daemon/machine/update_pending.hpp"
#include "j8/daemon/machine/update_service.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/integrity.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/security/presence.hpp"
#include "platform/power.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::daemon::core {
namespace {


// The token goes only to a listener of this daemon's own account.
std::shared_ptr<machine::CodeProxy> make_code_proxy(const std::shared_ptr<state::DaemonState>& state,
                                                   const std::filesystem::path& data) {
  auto code = std::make_shared<machine::CodeProxy>();
  code->config_path = data / machine::kCodeFileName;
  code->daemon_port = daemon_port();
  code->kill_switch = state->kill_switch;
  code->audit = state->audit;
  code->not_ours = [proofs = state->identity_proofs](platform::Ipv4Endpoint ours,
                                                     platform::Ipv4Endpoint theirs) -> std::optional<std::string> {
    SocketAddress peer{IpAddress::from_v4(Ipv4{theirs.addr}), theirs.port};
    SocketAddress local{IpAddress::from_v4(Ipv4{ours.addr}), ours.port};
    LocalOwner owner = connection_owner(peer, local, proofs.get());
    if (std::holds_alternative<OwnerSame>(owner)) return std::nullopt;
    if (auto* other = std::get_if<OwnerOther>(&owner)) return other->text;
    return std::get<OwnerUnknown>(owner).text;
  };
  return code;
}

// The security facts the doctor shows: where the key lives, the presence
// verifier, and the latest refusal among the policy, approver-key and
// joined-trust files' guards.
machine::SecurityFacts security_facts(const state::DaemonState& s) {
  machine::SecurityFacts facts;
  facts.key_in_data_dir = s.integrity && s.integrity->source == security::KeySource::File;
  facts.presence_method = s.presence ? s.presence->verifier().name() : std::string("none");
  std::uint64_t latest = 0;
  for (const security::IntegrityWarnings* w :
       {s.policy ? &s.policy->warnings() : nullptr, s.approvers ? &s.approvers->warnings() : nullptr,
        s.joined ? &s.joined->warnings() : nullptr}) {
    if (!w) continue;
    auto t = w->tally();
    facts.refused += t.count;
    if (t.last && t.last_order > latest) {
      latest = t.last_order;
      facts.last_refused = machine::RefusedFile{t.last->kind, t.last->path, t.last->reason, t.last->moved_to};
    }
  }
  return facts;
}

std::function<machine::DoctorInputs()> doctor_inputs(const std::shared_ptr<state::DaemonState>& state,
                                                     const std::filesystem::path& data, bool connect_only) {
  return [weak = std::weak_ptr<state::DaemonState>(state), data, connect_only] {
    machine::DoctorInputs in;
    in.data_dir = data;
    in.connect_only = connect_only;
    in.computer_use = machine::ComputerUseFacts{};
    if (auto s = weak.lock()) {
      in.computer_use->helper_installed = s->has_computer_helper;
      in.security = security_facts(*s);
      if (s->presence) {
        in.presence_probe = [presence = s->presence] { return presence->verifier().unavailable_reason(); };
      }
    }
    return in;
  };
}

std::shared_ptr<machine::UpdateHooks> update_hooks(const std::shared_ptr<state::DaemonState>& state,
                                                   const std::filesystem::path& data) {
  auto update = std::make_shared<machine::UpdateHooks>();
  update->data_dir = data;
  update->idle = [weak = std::weak_ptr<state::DaemonState>(state)] {
    auto s = weak.lock();
    return s && restart_is_quiet(*s);
  };
  update->restart = [weak = std::weak_ptr<state::DaemonState>(state)](const std::string& reason) {
    if (auto s = weak.lock()) s->run_shutdown_hook();
    restart_daemon_process(reason);
  };
  return update;
}

}  // namespace

void roll_back_failed_update(const std::filesystem::path& data) {
  auto failed = machine::check_pending_update(data, machine::kOwnVersion);
  if (!failed) return;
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

boost::asio::awaitable<void> open_machine(std::shared_ptr<state::DaemonState> state, std::filesystem::path data,
                                          bool connect_only) {
  auto load_awake = [data] {
    return machine::AwakeService::load(data / machine::kAwakeFileName, platform::logind_sleep_inhibitor(),
                                       [] { return platform::read_battery(); });
  };
  auto services = std::make_shared<machine::MachineServices>();
  services->awake = co_await async::run_blocking(std::move(load_awake));
  services->lan_interfaces = [] { return lan_interface_list(); };
  services->code = make_code_proxy(state, data);
  services->doctor_inputs = doctor_inputs(state, data, connect_only);
  services->update = update_hooks(state, data);
  state->machine = std::move(services);
}

void start_power_watch(const std::shared_ptr<state::DaemonState>& state) {
  async::spawn(async::own_strand(async::Runtime::current()->executor()), state->machine->awake->run_power_watch());
}

void start_update_service(const std::shared_ptr<state::DaemonState>& state) {
  async::spawn(machine::run_update_service(state->machine->update));
}

void stop_machine(state::DaemonState& state) {
  if (state.machine && state.machine->awake) state.machine->awake->stop();
}

}  // namespace j8::daemon::core
