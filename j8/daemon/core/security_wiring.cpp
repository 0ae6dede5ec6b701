#include "j8/daemon/core/security_wiring.hpp"

#include "j8/daemon/connect/status.hpp"
#include "j8/daemon/connect/supervisor.hpp"

#include "base/fs/data_dir.hpp"
#include "j8/daemon/account/device_request.hpp"
#include "j8/daemon/account/routes.hpp"

#include "j8/daemon/joins/joined_store.hpp"
#include "j8/daemon/joins/journal.hpp"
#include "j8/daemon/joins/service.hpp"
#include "j8/daemon/joins/table.hpp"

#include "j8/daemon/approvals/bindings.hpp"
#include "j8/daemon/approvals/grants.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/approvals/policy_source.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/grants.hpp"
#include "j8/daemon/security/presence.hpp"

namespace j8::daemon::core {
namespace {

approvals::Via via_of(state::CallerVia v) {
  switch (v) {
    case state::CallerVia::local: return approvals::Via::local;
    case state::CallerVia::connect: return approvals::Via::connect;
    case state::CallerVia::direct: return approvals::Via::direct;
    default: return approvals::Via::tailnet;
  }
}

std::optional<approvals::GrantSubject> grant_subject(const std::optional<GrantTarget>& t) {
  if (!t) return std::nullopt;
  switch (t->kind) {
    case GrantKind::read: return approvals::GrantSubject{approvals::GrantKindOf::read, t->text};
    case GrantKind::write: return approvals::GrantSubject{approvals::GrantKindOf::file_written, t->text};
    case GrantKind::extract: return approvals::GrantSubject{approvals::GrantKindOf::tree_written, t->text};
    case GrantKind::upload: break;  // an upload id leaves no path grant
  }
  return std::nullopt;
}

approvals::ProtectedVerdict verdict_of(const PathRefusal& r) {
  using V = approvals::ProtectedVerdict;
  switch (r.kind) {
    case 1: return V{V::write_warning, r.reason};
    case 2: return V{V::write_refusal, r.reason};
    case 3: return V{V::read_refusal, r.reason};
    default: return V{};
  }
}

// The gate and the caller live in this frame for the gate's whole wait.
boost::asio::awaitable<std::string> check_request(std::shared_ptr<approvals::Gate> gate, approvals::Caller caller,
                                                  const http::RouteEntry& route, approvals::GateInput input) {
  std::string decision = co_await gate->check(caller, route, std::move(input));
  co_return decision;
}

}  // namespace

approvals::Caller approvals_caller(const state::Caller& c) {
  approvals::Caller a;
  a.node = c.node;
  a.label = c.label;
  a.user = c.user;
  a.local = c.is_local;
  a.connection = c.connection;
  a.via = via_of(c.via);
  if (const auto* device = std::get_if<state::AccountDevice>(&c.key)) {
    a.device_id = device->key;
    a.stable_id = c.id;
  } else {
    a.stable_id = std::get<state::TailnetNode>(c.key).stable_id;
    a.ip = c.ip.text();
  }
  return a;
}

approvals::GateInput gate_input(const GuardFacts& f) {
  approvals::GateInput in;
  in.path = f.path;
  in.summary = f.description.summary;
  in.details = f.description.full;
  in.verdict = verdict_of(f.path_refusal);
  in.grant = grant_subject(f.grant);
  if (f.replacement) {
    in.resume = approvals::ResumeSubject{f.replacement->route, f.replacement->mode, f.replacement->replaces};
  }
  in.security_change = f.sensitive_change;
  in.engaged = f.engaging;
  in.client_id = f.client_id;
  in.wait_mark = f.approval_flag;
  in.client_gone = f.client_gone;
  return in;
}

std::shared_ptr<approvals::Gate> make_approval_gate(const std::shared_ptr<state::DaemonState>& state) {
  approvals::GateServices s;
  s.policy = std::make_shared<approvals::PolicyStoreSource>(state->policy);
  s.kill = state->kill_switch;
  s.queue = state->approval_queue;
  if (auto bindings = state->caller_ids) {
    s.overrides_suspended = [bindings](const approvals::Caller& c, bool has_overrides) {
      return bindings->overrides_suspended(c.node, c.stable_id, has_overrides);
    };
    s.forget_binding = [bindings](std::string_view node) { bindings->forget(node); };
  }
  if (auto table = state->joins; table && state->joined) {
    s.join_preauthorised = [table, joined = state->joined](const approvals::Caller& c, const approvals::GateInput& in) {
      if (!in.client_id || !joined->find_for_caller(c.node, c.stable_id)) return false;
      return table->is_preauthorised(c.node, *in.client_id);
    };
  }
  if (auto presence = state->presence) {
    s.require_presence = [presence](const approvals::Caller& c, std::string change) {
      std::optional<std::string> requester;
      if (!c.local) requester = c.label;
      return security::require_presence(presence, std::move(requester), std::move(change), c.connection);
    };
    s.confirmation_showing = [presence] { return presence->showing(); };
  }
  if (auto resume = state->resume_grants) {
    s.clear_recent_pairs = [resume] { resume->clear(); };
    s.take_recent_pair = [resume](std::string_view node, std::string_view key) {
      return resume->take(std::string(node), std::string(key));
    };
  }
  if (auto grants = state->grants) {
    s.grant_covers = [grants](const approvals::GrantSubject& subject, std::string_view node) {
      return approvals::grants_cover(grants->snapshot(), subject, node, security::SteadyClock::now());
    };
    s.grant_describe = [](const approvals::GrantSubject& subject) { return approvals::describe_grant(subject); };
    s.grant_record = [grants](const approvals::GrantSubject& subject, std::string_view node) {
      if (auto g = approvals::grant_left_by(subject)) grants->add(std::string(node), g->path, g->kind);
    };
  }
  return std::make_shared<approvals::Gate>(std::move(s));
}

std::shared_ptr<approvals::AdminServices> make_admin_services(const std::shared_ptr<state::DaemonState>& state) {
  auto s = std::make_shared<approvals::AdminServices>();
  s->queue = state->approval_queue;
  s->policy = state->policy;
  s->approvers = state->approvers;
  s->bindings = state->caller_ids;
  s->kill = state->kill_switch;
  s->audit = state->audit;
  // Handlers read the caller the request gate put on the request.
  s->caller_of = [](const http::Request& req) -> std::optional<approvals::Caller> {
    if (const auto* c = req.extensions.get<state::Caller>()) return approvals_caller(*c);
    return std::nullopt;
  };
  std::weak_ptr<state::DaemonState> weak = state;
  s->self_host = [weak] {
    auto st = weak.lock();
    return st ? st->self_host() : std::string();
  };
  if (auto grants = state->grants) {
    s->clear_grants = [grants] { grants->clear(); };
    s->revoke_grants = [grants](std::string_view host) { grants->revoke_caller(host); };
  }
  if (auto joined = state->joined) {
    s->joined_computers = [joined] {
      std::vector<std::pair<std::string, std::string>> out;
      for (auto& [name, e] : joined->list()) out.emplace_back(name, e.stable_id);
      return out;
    };
    s->set_joined_ask_each_time = [joined](std::string_view host, std::string_view stable_id) {
      auto r = joined->set_trust(host, stable_id, device_records::JoinTrust::ask);
      if (auto* failure = std::get_if<std::string>(&r)) throw Error(*failure);
    };
    s->may_read_details = [joined](const approvals::Caller& c) {
      return !c.local && c.via == approvals::Via::tailnet && joined->find_for_caller(c.node, c.stable_id).has_value();
    };
  }
  if (auto table = state->joins) {
    s->forget_join_host = [table](std::string_view host) { table->forget_host(host); };
  }
  return s;
}

std::shared_ptr<joins::JoinServices> make_join_services(const std::shared_ptr<state::DaemonState>& state) {
  auto s = std::make_shared<joins::JoinServices>();
  s->admin = make_admin_services(state);
  s->table = state->joins;
  s->joined = state->joined;
  s->presence = state->presence;
  s->machine = state->node_name;
  s->journal = state->joined->path().parent_path() / joins::kJournalFileName;
  return s;
}

namespace {

// The invite keeps the connect service alive while it runs.
boost::asio::awaitable<boost::json::object> direct_invite_on(std::shared_ptr<connect::ConnectService> service,
                                                             std::optional<std::string> hint,
                                                             account::AccountServices::ConfirmStep confirm) {
  if (!service) throw ApiError::unavailable("J8 is shutting down");
  auto made = connect::DirectInvites::invite(service->invites(), std::move(hint), std::move(confirm));
  co_return co_await std::move(made);
}

}  // namespace

std::shared_ptr<account::AccountServices> make_account_services(const std::shared_ptr<state::DaemonState>& state) {
  auto s = std::make_shared<account::AccountServices>();
  s->admin = make_admin_services(state);
  s->presence = state->presence;
  s->data = j8::fs::data_dir();
  // The account routes report and restart the daemon's one connect layer.
  if (auto service = state->connect) {
    std::weak_ptr<connect::ConnectService> weak = service;
    s->connect_status = [weak]() -> boost::json::object {
      auto svc = weak.lock();
      return svc ? connect::connect_status_json(*svc->record()) : boost::json::object{};
    };
    s->restart_connect = [weak] {
      if (auto svc = weak.lock()) svc->record()->signal_change();
    };
    s->home = [weak]() -> std::shared_ptr<home::direct::DirectHome> {
      auto svc = weak.lock();
      return svc ? svc->home() : nullptr;
    };
    s->has_home = [home = s->home] { return home() != nullptr; };
    s->install_home = [weak](std::shared_ptr<home::direct::DirectHome> h) {
      if (auto svc = weak.lock()) svc->install_home(std::move(h));
    };
    s->resolve_device = [roster = service->record()->roster()](const std::string& query) -> std::optional<std::string> {
      auto found = roster->resolve_device(query);
      if (auto* peer = std::get_if<connect::RosterPeer>(&found)) return peer->id;
      return std::nullopt;
    };
    s->request_device = account::connect_device_requester(service->record());
    s->direct_invite = [weak](std::optional<std::string> hint, account::AccountServices::ConfirmStep confirm) {
      return direct_invite_on(weak.lock(), std::move(hint), std::move(confirm));
    };
  }
  return s;
}

void wire_approval_gate(const std::shared_ptr<state::DaemonState>& state) {
  std::shared_ptr<approvals::Gate> gate = make_approval_gate(state);
  state->approval_gate = [gate](const state::Caller& caller, const http::RouteEntry& route, const GuardFacts& facts) {
    return check_request(gate, approvals_caller(caller), route, gate_input(facts));
  };
}

}  // namespace j8::daemon::core
