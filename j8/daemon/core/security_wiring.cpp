#include "j8/daemon/core/log_target.hpp"
#include "j8/daemon/core/security_wiring.hpp"

#include "j8/daemon/clipboard/sync_server.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <tuple>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/own_strand.hpp"
#include "base/async/sync.hpp"
#include "base/crypto/sha256.hpp"

#include "j8/daemon/connect/status.hpp"
#include "j8/daemon/connect/supervisor.hpp"

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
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
#include "j8/daemon/core/stream_wiring.hpp"
#include "j8/daemon/voice/service.hpp"
#include "j8/daemon/files/services.hpp"
#include "j8/daemon/files/uploads.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/security/identity.hpp"
#include "j8/daemon/security/integrity.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/security/protected_paths.hpp"
#include "j8/daemon/security/security_file_watch.hpp"
#include "platform/keystore.hpp"
#include "platform/notifications.hpp"
#include "platform/presence_verifier.hpp"
#include "j8/daemon/security/grants.hpp"
#include "j8/daemon/security/policy.hpp"
#include "j8/daemon/security/presence.hpp"

namespace j8::daemon::core {
namespace {

std::optional<approvals::GrantSubject> grant_subject(const std::optional<GrantTarget>& t) {
  if (!t) return std::nullopt;
  switch (t->kind) {
    case GrantKind::read: return approvals::GrantSubject{approvals::GrantKindOf::read, t->text, {}};
    case GrantKind::write: return approvals::GrantSubject{approvals::GrantKindOf::file_written, t->text, {}};
    case GrantKind::extract: return approvals::GrantSubject{approvals::GrantKindOf::tree_written, t->text, {}};
    case GrantKind::upload: break;  // needs the upload table: upload_subject
  }
  return std::nullopt;
}

// A chunk or finish is about the file its session writes: the caller's own
// open session gives its destination; another's or none gives no subject
// (the handler refuses those).
std::optional<approvals::GrantSubject> upload_subject(const std::shared_ptr<files::UploadTable>& uploads,
                                                      const std::string& node, const std::string& id) {
  if (!uploads) return std::nullopt;
  auto session = uploads->grant_of(id, node);
  if (!session) return std::nullopt;
  return approvals::GrantSubject{approvals::GrantKindOf::upload, session->destination.string(), id};
}

// Whether the upload session the subject names still holds its start's
// approval for `node`.
bool start_grants(const std::shared_ptr<files::UploadTable>& uploads, const approvals::GrantSubject& subject,
                  std::string_view node) {
  if (!uploads || subject.kind != approvals::GrantKindOf::upload) return false;
  auto session = uploads->grant_of(subject.upload_id, std::string(node));
  return session && session->start_granted;
}

// The state's upload table, looked up at each use: the files API is set up
// after the gate is wired.
struct UploadsOf {
  std::weak_ptr<state::DaemonState> state;
  std::shared_ptr<files::UploadTable> operator()() const {
    auto st = state.lock();
    return st && st->files_api ? st->files_api->uploads : nullptr;
  }
};
UploadsOf upload_table(const std::shared_ptr<state::DaemonState>& state) { return UploadsOf{state}; }

approvals::ProtectedVerdict verdict_of(const PathRefusal& r) {
  using V = approvals::ProtectedVerdict;
  switch (r.kind) {
    case 1: return V{V::write_warning, r.reason};
    case 2: return V{V::write_refusal, r.reason};
    case 3: return V{V::read_refusal, r.reason};
    default: return V{};
  }
}

// The gate checks of one caller's requests whose approval would leave a
// grant, while they run. A request that the grant of one running would cover
// waits for that one to end first, then goes to the gate itself: the
// parallel bundles and files of a folder copy ask the person once, not once
// each. A check that asks nobody ends at once, so the wait costs little.
class ChecksLeavingGrants {
 public:
  // Ends the check's entry and wakes the requests that wait on it.
  class Entry {
   public:
    Entry() = default;
    Entry(std::shared_ptr<ChecksLeavingGrants> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Entry(Entry&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) {}
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        Entry gone(std::move(*this));
        owner_ = std::move(o.owner_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Entry() {
      if (owner_) owner_->end(id_);
    }

   private:
    std::shared_ptr<ChecksLeavingGrants> owner_;
    std::uint64_t id_ = 0;
  };

  // Either the running check whose grant covers the subject (to wait for),
  // or this request's own entry (none when its approval leaves no grant).
  std::variant<std::shared_ptr<async::Event>, Entry> wait_or_enter(const approvals::GrantSubject& subject,
                                                                     const std::string& node) {
    std::lock_guard lock(mu_);
    std::vector<security::TransferGrant> pending;
    const auto forever = security::SteadyClock::time_point::max();
    for (const auto& r : running_) {
      if (r.grant.caller != node) continue;
      if (approvals::grants_cover({r.grant}, subject, node, security::SteadyClock::time_point::min())) return r.done;
    }
    auto left = approvals::grant_left_by(subject);
    if (!left) return Entry();
    std::uint64_t id = ++next_id_;
    running_.push_back({id, security::TransferGrant{node, left->path, left->kind, forever},
                        std::make_shared<async::Event>()});
    return Entry(self_.lock(), id);
  }

  static std::shared_ptr<ChecksLeavingGrants> make() {
    auto p = std::make_shared<ChecksLeavingGrants>();
    p->self_ = p;
    return p;
  }

 private:
  struct Running {
    std::uint64_t id;
    security::TransferGrant grant;
    std::shared_ptr<async::Event> done;
  };
  void end(std::uint64_t id) {
    std::shared_ptr<async::Event> done;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.id == id; });
      if (it == running_.end()) return;
      done = std::move(it->done);
      running_.erase(it);
    }
    done->set();
  }

  std::mutex mu_;
  std::vector<Running> running_;
  std::uint64_t next_id_ = 0;
  std::weak_ptr<ChecksLeavingGrants> self_;
};

// The gate and the caller live in this frame for the gate's whole wait.
boost::asio::awaitable<std::string> check_request(std::shared_ptr<approvals::Gate> gate,
                                                  std::shared_ptr<ChecksLeavingGrants> running,
                                                  state::Caller caller, const http::RouteEntry& route,
                                                  approvals::GateInput input) {
  using namespace boost::asio::experimental::awaitable_operators;
  ChecksLeavingGrants::Entry entry;
  while (input.grant) {
    auto found = running->wait_or_enter(*input.grant, caller.node);
    if (auto* mine = std::get_if<ChecksLeavingGrants::Entry>(&found)) {
      entry = std::move(*mine);
      break;
    }
    auto done = std::get<std::shared_ptr<async::Event>>(found);
    if (!input.client_gone) {
      co_await done->wait();
      continue;
    }
    auto ended = co_await async::on_own_strand(done->wait() || input.client_gone());
    if (ended.index() == 1) throw approvals::ClientLeft(true);
  }
  std::string decision = co_await gate->check(caller, route, std::move(input));
  co_return decision;
}

}  // namespace

approvals::GateInput gate_input(const GuardFacts& f) {
  approvals::GateInput in;
  in.path = f.path;
  // The facts outlive the gate's check, which they are made for.
  if (f.describe) {
    in.describe = [&f](approvals::GateInput& to) {
      RequestDescription d = f.describe();
      to.summary = std::move(d.summary);
      to.details = std::move(d.full);
    };
  }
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
    s.overrides_suspended = [bindings](const state::Caller& c, bool has_overrides) {
      return bindings->overrides_suspended(c.node, c.id, has_overrides);
    };
    s.forget_binding = [bindings](std::string_view node) { bindings->forget(node); };
  }
  if (auto table = state->joins; table && state->joined) {
    s.join_preauthorised = [table, joined = state->joined](const state::Caller& c, const approvals::GateInput& in) {
      if (!in.client_id || !joined->find_for_caller(c.node, c.id)) return false;
      return table->is_preauthorised(c.node, *in.client_id);
    };
  }
  if (auto presence = state->presence) {
    s.require_presence = [presence](const state::Caller& c, std::string change) {
      std::optional<std::string> requester;
      if (!c.is_local) requester = c.label;
      return security::require_presence(presence, std::move(requester), std::move(change), c.connection);
    };
    s.confirmation_showing = [presence] { return presence->showing(); };
  }
  // A node's second clipboard-sync connection replaces its live one.
  s.clipboard_sync_active = [weak = std::weak_ptr<state::DaemonState>(state)](std::string_view node) {
    auto st = weak.lock();
    return st && st->clipboard && st->clipboard->hub && st->clipboard->hub->contains(node);
  };
  s.voice_session_owned_by = [weak = std::weak_ptr<state::DaemonState>(state)](std::string_view id,
                                                                               std::string_view node) {
    auto st = weak.lock();
    return st && st->voice && st->voice->owned_by(id, node);
  };
  s.voice_session_replaceable = [weak = std::weak_ptr<state::DaemonState>(state)](
                                    std::string_view id, std::string_view node, std::string_view mode) {
    auto st = weak.lock();
    return st && st->voice && st->voice->replaceable(id, node, mode);
  };
  s.silent_pair_ready = stream_silent_pair_hook(state);
  if (auto resume = state->resume_grants) {
    s.clear_recent_pairs = [resume] { resume->clear(); };
    s.take_recent_pair = [resume](std::string_view node, std::string_view key) {
      return resume->take(std::string(node), std::string(key));
    };
  }
  if (auto grants = state->grants) {
    // An upload's chunks and finish pass on its start's approval for as long
    // as the session lives, however long the upload takes.
    s.grant_covers = [grants, uploads = upload_table(state)](const approvals::GrantSubject& subject,
                                                             std::string_view node) {
      if (start_grants(uploads(), subject, node)) return true;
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
  std::weak_ptr<state::DaemonState> weak = state;
  s->self_host = [weak] {
    auto st = weak.lock();
    return st ? st->self_host() : std::string();
  };
  if (auto grants = state->grants) {
    // Narrowed access ends the grants open uploads hold from their starts too.
    s->clear_grants = [grants, uploads = upload_table(state)] {
      grants->clear();
      if (auto table = uploads()) table->withdraw_start_grants([](const std::string&) { return true; });
    };
    s->revoke_grants = [grants, uploads = upload_table(state)](std::string_view host) {
      grants->revoke_caller(host);
      auto table = uploads();
      if (!table) return;
      std::string normal = security::normalize_caller_name(host);
      table->withdraw_start_grants(
          [&](const std::string& owner) { return security::normalize_caller_name(owner) == normal; });
    };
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
    // A joined computer reads while the key its join added stays registered:
    // removing that key withdraws what the key was for.
    s->may_read_details = [joined, keys = state->approvers](const state::Caller& c) {
      if (c.is_local || c.via != state::CallerVia::tailnet || !keys) return false;
      auto entry = joined->find_for_caller(c.node, c.id);
      if (!entry) return false;
      auto held = keys->snapshot();
      return std::any_of(held.begin(), held.end(),
                         [&](const auto& k) { return k.fingerprint == entry->approver_fingerprint; });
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
    s->forget_device = [roster = service->record()->roster()](const std::string& id) { roster->forget(id); };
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

approvals::GateInput gate_input(const GuardFacts& facts, const std::shared_ptr<files::UploadTable>& uploads,
                                const std::string& node) {
  approvals::GateInput in = gate_input(facts);
  if (facts.grant && facts.grant->kind == GrantKind::upload) in.grant = upload_subject(uploads, node, facts.grant->text);
  return in;
}

void wire_approval_gate(const std::shared_ptr<state::DaemonState>& state) {
  std::shared_ptr<approvals::Gate> gate = make_approval_gate(state);
  auto running = ChecksLeavingGrants::make();
  state->approval_gate = [gate, running, uploads = upload_table(state)](
                             const state::Caller& caller, const http::RouteEntry& route, const GuardFacts& facts) {
    // The upload table is looked up only for an upload's grant: a share of
    // it and of the state, taken and dropped, cost four counter updates on
    // every request that the runtime's processors pass between their caches.
    const bool upload = facts.grant && facts.grant->kind == GrantKind::upload;
    approvals::GateInput input = upload ? gate_input(facts, uploads(), caller.node) : gate_input(facts);
    // Without a grant there is no check of the same grant to wait for: the
    // gate itself, without a step around it. The caller outlives the wait.
    if (!input.grant) return gate->check(caller, route, std::move(input));
    return check_request(gate, running, caller, route, std::move(input));
  };
}

namespace {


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
    auto key = std::make_shared<const security::StateIntegrity>(security::StateIntegrity::key_for(data, *keystore));
    // OpenSSL reads its configuration and starts its providers at its first
    // use: here, beside the other opens, not in the policy's check after them.
    const std::array<std::uint8_t, 32> zeros{};
    (void)crypto::hmac_sha256(zeros, {});
    return key;
  }
};

struct BuildProtectedPaths {
  std::filesystem::path data;
  std::shared_ptr<const security::ProtectedPaths> operator()() const {
    return std::make_shared<const security::ProtectedPaths>(security::ProtectedPaths::build(data));
  }
};

struct SecurityFiles {
  std::shared_ptr<security::ApproverKeys> approvers;
  std::shared_ptr<approvals::CallerBindings> caller_ids;
  std::shared_ptr<joins::JoinedStore> joined;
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
    return f;
  }
};

// The watch borrows the stores; this task keeps the state, and so them, alive.
boost::asio::awaitable<void> watch_security_files(std::shared_ptr<state::DaemonState> state) {
  security::SecurityFileWatch w;
  w.policy = state->policy.get();
  w.approvers = state->approvers.get();
  if (state->joined) w.joined = &state->joined->warnings();
  w.audit = state->audit.get();
  if (state->tailnet_address) {
    w.own_address = [text = state->tailnet_address->text()] { return std::optional<std::string>(text); };
  }
  w.notify = [](std::string_view title, std::string_view body) { platform::notify_user(title, body); };
  co_await security::security_file_watch(std::move(w));
}

}  // namespace

boost::asio::awaitable<SecurityBase> open_security_base(std::filesystem::path data) {
  using namespace boost::asio::experimental::awaitable_operators;
  SecurityBase base;
  std::filesystem::path audit_path = data / "audit.log";
  // Independent of each other, so side by side on the blocking pool: the
  // start waits for the longest of them, not for their sum.
  OpenAudit open_audit{audit_path};
  LoadKey load_key{data};
  BuildProtectedPaths build_paths{data};
  std::tie(base.audit, base.key, base.protected_paths) =
      co_await (async::run_blocking(std::move(open_audit)) && async::run_blocking(std::move(load_key)) &&
                async::run_blocking(std::move(build_paths)));
  log::info(kDaemon, "state integrity key: {}", base.key->describe());

  base.policy = security::PolicyStore::load(data / "policy.json", base.key);
  base.kill = approvals::KillSwitch::load(data / "state.json");
  co_return base;
}

boost::asio::awaitable<void> open_security(std::shared_ptr<state::DaemonState> state, std::filesystem::path data) {
  state->approval_queue = std::make_shared<approvals::ApprovalQueue>();
  state->grants = std::make_shared<security::TransferGrants>();
  state->resume_grants = std::make_shared<security::ResumeGrants>();
  OpenSecurityFiles open_files{data, state->integrity};
  SecurityFiles files = co_await async::run_blocking(std::move(open_files));
  state->approvers = std::move(files.approvers);
  state->caller_ids = std::move(files.caller_ids);
  state->joined = std::move(files.joined);
  state->joins = std::make_shared<joins::JoinTable>();
  state->presence = security::Presence::create(state->device_name(), platform::system_presence_verifier());
  state->presence->set_notifier(
      [](std::string_view title, std::string_view body) { platform::notify_user(title, body); });
  wire_approval_gate(state);
  if (state->joined && state->approvers && state->caller_ids && state->audit) {
    auto recovering = joins::recover_interrupted_join(make_join_services(state));
    co_await std::move(recovering);
  }
  state->identity_proofs = std::make_shared<security::IdentityProofTable>();
}

void start_security_watch(const std::shared_ptr<state::DaemonState>& state) {
  async::spawn(watch_security_files(state));
}

}  // namespace j8::daemon::core
