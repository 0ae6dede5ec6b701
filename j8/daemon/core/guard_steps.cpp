#include "j8/daemon/core/guard_steps.hpp"

#include <filesystem>

#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/approvals/change_descriptions.hpp"
#include "j8/daemon/approvals/describe.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/core/files_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/security/approver_keys.hpp"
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
approvals::SecurityChangeSources change_sources(const state::DaemonState* state) {
  approvals::SecurityChangeSources s;
  s.kill_engaged = [st = state] { return st->kill_switch_engaged(); };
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


void hand_guard_steps(state::DaemonState& state) {
  state::DaemonState* st = &state;
  state.guard_path = [st](const state::Caller& caller, const http::RouteEntry& route, std::string_view query,
                          const boost::json::value* body) -> boost::asio::awaitable<RoadPath> {
    GuardedPath g = co_await guard_path(st->protected_paths, caller.on_this_machine(), route, query, body);
    RoadPath out;
    if (!g.resolved) co_return out;
    out.resolved = true;
    out.shown = g.resolved->shown();
    out.grant = std::move(g.grant);
    out.refusal = std::move(g.refusal);
    out.hand_over = [resolved = std::move(g.resolved)](http::Request& request) mutable {
      request.extensions.insert(std::move(resolved));
    };
    co_return out;
  };
  state.describe_request = [](const http::RouteEntry& route, std::string_view path, std::string_view query,
                              const boost::json::value* body, std::optional<std::string> shown) {
    return describe_request(route, path, query, body, std::move(shown));
  };
  state.describe_change = [st](const state::Caller& caller, const http::RouteEntry& route, std::string_view path,
                               const boost::json::value* body) {
    return approvals::describe_security_change(change_sources(st), {caller.label, caller.is_local}, route, path, body);
  };
}

}  // namespace j8::daemon::core
