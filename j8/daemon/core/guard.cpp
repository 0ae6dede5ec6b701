#include "j8/daemon/core/guard.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "base/text/ascii.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/approvals/change_descriptions.hpp"
#include "j8/daemon/approvals/gate.hpp"
#include "j8/daemon/connect/stream_gone.hpp"
#include "j8/daemon/core/close_watch.hpp"
#include "j8/daemon/core/files_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace j8::daemon::core {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> body_text(const boost::json::value* body, std::string_view name) {
  if (!body || !body->is_object()) return std::nullopt;
  const auto* m = body->as_object().if_contains(name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// What the security-change sentence reads of the shared state, which
// outlives the request: plain pointers keep these small enough to build for
// every request without allocating.
approvals::SecurityChangeSources change_sources(const std::shared_ptr<state::DaemonState>& state) {
  approvals::SecurityChangeSources s;
  s.kill_engaged = [st = state.get()] { return st->kill_switch_engaged(); };
  if (auto* policy = state->policy.get()) s.current_policy = [policy] { return policy->current(); };
  if (auto* keys = state->approvers.get()) s.approver_keys = [keys] { return keys->snapshot(); };
  if (auto* queue = state->approval_queue.get()) {
    s.pending_approval = [queue](const std::string& id) { return queue->get(id); };
  }
  if (auto* accounts = state->accounts.get()) {
    s.agent_account = [accounts](const std::string& id) -> std::optional<approvals::AgentAccountFacts> {
      auto a = accounts->get(id);
      if (!a) return std::nullopt;
      return approvals::AgentAccountFacts{std::string(json::to_string(a->tool)), a->label,
                                          a->auth == agents::Auth::api_key};
    };
  }
  return s;
}

// The body as every later step sees it: the route handler's own reading when
// the handler reads a record (left on the request for the handler to take),
// else the strict reader's free value, as the handlers that take one read it.
std::optional<boost::json::value> read_body_value(http::Request& request, std::string_view bytes,
                                                  std::optional<ApiError>& refusal) {
  if (const auto* reader = request.extensions.get<http::BodyReader>(); reader && reader->read && *reader->read) {
    http::BodyReading reading = (*reader->read)(request, bytes);
    std::optional<boost::json::value> value = reading.value;
    refusal = reading.refusal;
    request.extensions.insert(std::move(reading));
    return value;
  }
  try {
    return json::from_json<boost::json::value>(bytes);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

// The approval gate's answer, or ClientGone when the client leaves while the
// gate waits for a person (the gate then withdraws its pending approval).
boost::asio::awaitable<std::string> ask_gate(const std::shared_ptr<state::DaemonState>& state,
                                             const state::Caller& caller, const http::RouteEntry& route,
                                             const GuardFacts& f) {
  std::string decision;
  std::optional<bool> left_while_asking;
  try {
    decision = co_await state->approval_gate(caller, route, f);
  } catch (const approvals::ClientLeft& e) {
    left_while_asking = e.approval_wait;
  }
  if (left_while_asking) {
    // The withdrawn wait cleared the mark; the abandoned-request record
    // still has to say the request was waiting.
    if (f.approval_flag) f.approval_flag->store(*left_while_asking);
    throw ClientGone("the client went away while the request was waiting");
  }
  co_return decision;
}

// Watches the request's connection, for a gate that waits for a person.
std::function<boost::asio::awaitable<void>()> client_watch(const http::Request& request) {
  // A request that came over a device's stream: the stream tells.
  if (const auto* stream = request.extensions.get<connect::StreamGone>()) return stream->wait;
  const auto* peer = request.extensions.get<http::PeerAddress>();
  if (!peer) return {};
  std::optional<IpAddress> local_ip = IpAddress::parse(peer->local_ip);
  std::optional<IpAddress> peer_ip = IpAddress::parse(peer->peer_ip);
  if (!local_ip || !peer_ip) return {};
  SocketAddress local{*local_ip, peer->local_port};
  SocketAddress remote{*peer_ip, peer->peer_port};
  return [local, remote] { return wait_client_gone(local, remote); };
}

}  // namespace

std::optional<ReplacementKey> replacement_key(const http::RouteEntry& route, const boost::json::value* body) {
  switch (route.resume) {
    case http::Resume::none: break;
    case http::Resume::clipboard_sync: return ReplacementKey{std::string(route.name), std::nullopt, std::nullopt};
    case http::Resume::voice_session:
      return ReplacementKey{std::string(route.name), body_text(body, "replaces"), body_text(body, "mode").value_or("")};
  }
  return std::nullopt;
}

namespace {

// The route's grant target when it names no path of this machine.
std::optional<GrantTarget> fixed_grant(const http::RouteEntry& route, std::string_view path) {
  switch (route.grant) {
    case http::Grant::upload: {
      std::string_view p = path;
      for (int i = 0; i < 4 && !p.empty(); ++i) {
        auto slash = p.find('/');
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
      }
      // Decoded, as the handler's path parameter is.
      return GrantTarget{GrantKind::upload, text::percent_decode(p.substr(0, p.find('/')))};
    }
    case http::Grant::code_proxy: return GrantTarget{GrantKind::read, std::string("\0j8-code-proxy", 14)};
    case http::Grant::observe: return GrantTarget{GrantKind::read, std::string("\0observe", 8)};
    case http::Grant::none:
    case http::Grant::read:
    case http::Grant::write:
    case http::Grant::extract: break;
  }
  return std::nullopt;
}

std::optional<GrantKind> path_grant(http::Grant g) {
  switch (g) {
    case http::Grant::read: return GrantKind::read;
    case http::Grant::write: return GrantKind::write;
    case http::Grant::extract: return GrantKind::extract;
    default: return std::nullopt;
  }
}

files::ResolvedPath::How resolve_how(http::PathHow how) {
  return how == http::PathHow::existing ? files::ResolvedPath::How::existing : files::ResolvedPath::How::destination;
}

using http::PathCheck;

// The text of the route's file path as the request carries it, and how the
// row says it is checked: a look before an upload is not read-checked, and
// its grant covers the place about to be written.
struct RoutePath {
  std::optional<std::string> text;
  PathCheck check = PathCheck::none;
  bool grant_as_destination = false;
};

RoutePath route_path(const http::FilePath& file, std::string_view query, const boost::json::value* body) {
  RoutePath rp;
  switch (file.from) {
    case http::PathFrom::none: return rp;
    case http::PathFrom::query: rp.text = query_param(query, file.member); break;
    case http::PathFrom::body: rp.text = body_text(body, file.member); break;
  }
  rp.check = file.check;
  if (file.upload_look && is_upload_look(query)) {
    rp.check = PathCheck::none;
    rp.grant_as_destination = true;
  }
  return rp;
}

struct PathCheckJob {
  std::shared_ptr<const security::ProtectedPaths> list;
  PathCheck check;
  stdfs::path path;
  PathRefusal operator()() const {
    switch (check) {
      case PathCheck::read:
        if (auto reason = list->read_refusal(path)) return PathRefusal{3, std::string(*reason)};
        return {};
      case PathCheck::write:
      case PathCheck::tree_write: {
        security::WriteVerdict v = check == PathCheck::write ? list->write_refusal(path) : list->tree_write_refusal(path);
        return PathRefusal{static_cast<std::uint8_t>(v.kind), std::string(v.reason)};
      }
      case PathCheck::none: break;
    }
    return {};
  }
};

}  // namespace

boost::asio::awaitable<GuardedPath> guard_path(std::shared_ptr<const security::ProtectedPaths> list,
                                               bool on_this_machine, const http::RouteEntry& route,
                                               std::string_view query, const boost::json::value* body) {
  RoutePath rp = route_path(route.file, query, body);
  if (!rp.text) co_return GuardedPath{};
  // Resolved and judged in one blocking job: each hop between the pool and
  // the request's thread waits for a CPU, on a busy machine for milliseconds.
  auto guard = [list = std::move(list), on_this_machine, how = resolve_how(route.file.how),
                grant = path_grant(route.grant), rp = std::move(rp)]() mutable {
    GuardedPath out;
    auto resolved = std::make_shared<files::ResolvedPath>(files::resolve_path_now(*rp.text, how, on_this_machine));
    out.resolved = resolved;
    if (grant && rp.grant_as_destination) {
      files::ResolvedPath d =
          files::resolve_path_now(std::move(*rp.text), files::ResolvedPath::How::destination, on_this_machine);
      if (d.path) out.grant = GrantTarget{*grant, d.path->string()};
    } else if (grant && resolved->path) {
      out.grant = GrantTarget{*grant, resolved->path->string()};
    }
    if (list && rp.check != PathCheck::none && resolved->path)
      out.refusal = PathCheckJob{std::move(list), rp.check, *resolved->path}();
    return out;
  };
  co_return co_await async::run_blocking(std::move(guard));
}

boost::asio::awaitable<GuardOutcome> guard_request(std::shared_ptr<state::DaemonState> state, state::Caller caller,
                                                   const http::RouteEntry* route, http::Request& request,
                                                   std::shared_ptr<std::atomic<bool>> approval_flag) {
  GuardFacts f;
  f.approval_flag = std::move(approval_flag);
  f.client_gone = client_watch(request);
  f.path = request.path().empty() ? std::string("/") : std::string(request.path());
  f.query = std::string(request.query());

  if (route->body_limit) {
    std::uint64_t limit = *route->body_limit;
    bool capped = false;
    if (caller.via == state::CallerVia::connect && limit > kConnectBodyCap) {
      limit = kConnectBodyCap;
      capped = true;
    }
    std::optional<std::string> bytes;
    bool too_large = false;
    std::optional<std::string> malformed;
    try {
      std::string_view got = co_await request.read_body(limit);
      bytes.emplace(got);
    } catch (const http::BodyTooLarge&) {
      too_large = true;
    } catch (const http::BodyMalformed& e) {
      // The client's fault, answered and audited as such.
      malformed = std::string("malformed request body: ") + e.what();
    } catch (const http::BodyReadError& e) {
      throw ClientGone(e.what());
    }
    if (malformed) co_return GuardRefused{"error", ApiError::bad_request(std::move(*malformed))};
    if (too_large) {
      if (capped) co_return GuardRefused{"error", ApiError::connect_bulk(std::string(kConnectBulkMessage))};
      co_return GuardRefused{"error",
                             ApiError::bad_request(fmt::format("request body is too large (max {} bytes)", limit))};
    }
    std::optional<ApiError> unreadable;
    f.body = read_body_value(request, *bytes, unreadable);
    request.set_body(std::move(*bytes));
    // Fail closed: a security change whose body its handler cannot read is
    // refused here, before any description of it is needed.
    if (unreadable && route->security_change != http::SecurityChange::none) co_return GuardRefused{"error", *unreadable};
  }
  const boost::json::value* body = f.body ? &*f.body : nullptr;

  // The request's path is resolved once, here, with the files library's
  // own functions; the description, the grant, the protected-path check and
  // the handler all take this one result.
  GuardedPath guarded = co_await guard_path(state->protected_paths, files_caller(caller).on_this_machine,
                                            *route, f.query, body);
  std::optional<std::string> shown;
  if (guarded.resolved) shown = guarded.resolved->shown();
  f.description = describe_request(*route, f.path, f.query, body, shown);
  f.grant = guarded.resolved ? std::move(guarded.grant) : fixed_grant(*route, f.path);
  f.replacement = replacement_key(*route, body);
  f.path_refusal = std::move(guarded.refusal);
  if (body && body->is_object()) {
    const auto* e = body->as_object().if_contains("engaged");
    f.engaging = e && e->is_bool() && e->as_bool();
  }
  if (route->id == http::RouteId::stream_pair) f.client_id = body_text(body, "client_id");
  // Fail closed: a security change that cannot be described is refused,
  // never let through without the person's presence.
  std::optional<std::string> describe_failure;
  try {
    f.sensitive_change = approvals::describe_security_change(change_sources(state), {caller.label, caller.is_local},
                                                             *route, f.path, body);
  } catch (const std::exception& e) {
    describe_failure = e.what();
  }
  if (describe_failure) {
    co_return GuardRefused{"error", ApiError::internal("could not describe this security change for the presence "
                                                       "confirmation: " + *describe_failure)};
  }

  std::string decision;
  std::optional<ApiError> refusal;
  try {
    decision = co_await ask_gate(state, caller, *route, f);
  } catch (const ApiError& e) {
    refusal = e;
  }
  if (refusal) co_return GuardRefused{std::string(refusal_tag(refusal->kind())), std::move(*refusal)};
  if (decision == "allow:account-silent") request.extensions.insert(SilentPair{});
  if (guarded.resolved) request.extensions.insert(std::move(guarded.resolved));
  request.extensions.insert(std::move(caller));
  co_return GuardAllowed{std::move(decision)};
}

}  // namespace j8::daemon::core
