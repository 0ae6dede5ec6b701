#include "j8/daemon/core/guard.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "base/text/ascii.hpp"
#include "j8/daemon/approvals/change_descriptions.hpp"
#include "j8/daemon/approvals/gate.hpp"
#include "j8/daemon/core/close_watch.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/security/approver_keys.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace j8::daemon::core {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kObserveRoutes[] = {
    "ax",           "audit",           "windows",         "displays",         "screenshot",
    "clipboard_get", "captures_list",  "captures_latest", "captures_get",     "captures_create",
    "import_summary", "import_threads", "import_thread",  "import_projects",  "import_config",
    "import_settings_get", "acp_sessions_list", "acp_session_get", "agents_list", "agent_get", "agent_log"};

std::optional<std::string> body_text(const boost::json::value* body, std::string_view name) {
  if (!body || !body->is_object()) return std::nullopt;
  const auto* m = body->as_object().if_contains(name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// A caller's path as the files handlers take it: absolute, or "~" and
// "~/..." under the home folder. Anything else names no path here.
std::optional<stdfs::path> caller_path(const std::string& p) {
  if (p == "~" || p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return stdfs::path(home) / p.substr(std::min<std::size_t>(p.size(), 2));
  }
  if (p.empty() || p.front() != '/') return std::nullopt;
  return stdfs::path(p);
}

// An existing path, every link resolved.
std::optional<std::string> canonical(const std::string& p) {
  auto given = caller_path(p);
  if (!given) return std::nullopt;
  std::error_code ec;
  auto c = stdfs::canonical(*given, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// A destination: its real parent folder plus its file name; no ".." parts.
std::optional<std::string> destination(const std::string& p) {
  auto given = caller_path(p);
  if (!given) return std::nullopt;
  stdfs::path path(*given);
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  if (!path.has_filename()) return std::nullopt;
  std::error_code ec;
  auto parent = stdfs::canonical(path.parent_path().empty() ? stdfs::path(".") : path.parent_path(), ec);
  if (ec || !stdfs::is_directory(parent, ec)) return std::nullopt;
  return (parent / path.filename()).string();
}

enum class Resolve { none, canonical, destination };

struct ResolveJob {
  Resolve how;
  std::string value;
  std::optional<std::string> operator()() const {
    return how == Resolve::canonical ? canonical(value) : destination(value);
  }
};

boost::asio::awaitable<std::optional<std::string>> resolve(Resolve how, std::optional<std::string> value) {
  if (!value) co_return std::nullopt;
  if (how == Resolve::none) co_return value;
  ResolveJob job{how, *value};
  std::optional<std::string> resolved = co_await async::run_blocking(std::move(job));
  co_return resolved;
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

std::optional<ReplacementKey> replacement_key(std::string_view route, const boost::json::value* body) {
  if (route == "clipboard_sync") return ReplacementKey{std::string(route), std::nullopt, std::nullopt};
  if (route == "voice_session_create") {
    return ReplacementKey{std::string(route), body_text(body, "replaces"), body_text(body, "mode").value_or("")};
  }
  return std::nullopt;
}

namespace {

// A grant target still to be resolved on the file system.
struct GrantSource {
  GrantKind kind = GrantKind::read;
  Resolve how = Resolve::none;
  std::optional<std::string> value;
};

// The route's grant target when it needs no file system, or its source.
// Most routes have none, and find it out without suspending.
std::variant<std::monostate, GrantTarget, GrantSource> grant_source(std::string_view route, std::string_view path,
                                                                   std::string_view query,
                                                                   const boost::json::value* body) {
  auto param = [&](std::string_view n) { return query_param(query, n); };
  GrantSource s;
  if (route == "files_get") {
    s.value = param("path"), s.how = Resolve::canonical;
  } else if (route == "files_stat" || route == "files_tree") {
    bool for_upload = param("for") == std::optional<std::string>("upload");
    s.value = param("path"), s.how = for_upload ? Resolve::destination : Resolve::canonical;
  } else if (route == "files_put") {
    s.value = param("path"), s.how = Resolve::destination, s.kind = GrantKind::write;
  } else if (route == "files_upload") {
    s.value = body_text(body, "path"), s.how = Resolve::destination, s.kind = GrantKind::write;
  } else if (route == "files_untar") {
    s.value = param("path"), s.how = Resolve::destination, s.kind = GrantKind::extract;
  } else if (route == "files_bundle") {
    s.value = body_text(body, "root"), s.how = Resolve::canonical;
  } else if (route == "files_upload_chunk" || route == "files_upload_finish") {
    std::string_view p = path;
    for (int i = 0; i < 4 && !p.empty(); ++i) {
      auto slash = p.find('/');
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    }
    // Decoded, as the handler's path parameter is.
    s.value = text::percent_decode(p.substr(0, p.find('/')));
    s.kind = GrantKind::upload;
  } else if (route.starts_with("code_")) {
    return GrantTarget{GrantKind::read, std::string("\0j8-code-proxy", 14)};
  } else {
    for (auto r : kObserveRoutes) {
      if (r == route) return GrantTarget{GrantKind::read, std::string("\0observe", 8)};
    }
    return std::monostate{};
  }
  return s;
}

boost::asio::awaitable<std::optional<GrantTarget>> resolve_grant(GrantSource s) {
  std::optional<std::string> resolved = co_await resolve(s.how, std::move(s.value));
  if (!resolved) co_return std::nullopt;
  co_return GrantTarget{s.kind, std::move(*resolved)};
}

// The protected-path check of a route: where its path comes from, how it is
// resolved and which check it goes through.
enum class PathCheck { none, read, write, tree_write };
struct PathCheckSource {
  PathCheck check = PathCheck::none;
  Resolve how = Resolve::none;
  std::optional<std::string> value;
};

PathCheckSource path_check_source(std::string_view route, std::string_view query, const boost::json::value* body) {
  auto param = [&](std::string_view n) { return query_param(query, n); };
  PathCheckSource s;
  if (route == "files_get" || route == "files_list" || route == "files_stat" || route == "files_tree") {
    if (param("for") == std::optional<std::string>("upload")) return s;
    s = {PathCheck::read, Resolve::canonical, param("path")};
  } else if (route == "files_bundle") {
    s = {PathCheck::read, Resolve::canonical, body_text(body, "root")};
  } else if (route == "files_partial") {
    s = {PathCheck::read, Resolve::destination, param("path")};
  } else if (route == "files_put") {
    s = {PathCheck::write, Resolve::destination, param("path")};
  } else if (route == "files_upload") {
    s = {PathCheck::write, Resolve::destination, body_text(body, "path")};
  } else if (route == "files_untar") {
    s = {PathCheck::tree_write, Resolve::destination, param("path")};
  } else if (route == "fs_fork" || route == "fs_restore") {
    s = {PathCheck::tree_write, Resolve::destination, body_text(body, "path")};
  }
  return s;
}

struct PathCheckJob {
  std::shared_ptr<const security::ProtectedPaths> list;
  PathCheckSource source;
  PathRefusal operator()() const {
    std::optional<std::string> resolved =
        source.how == Resolve::canonical ? canonical(*source.value) : destination(*source.value);
    if (!resolved) return {};
    stdfs::path path(*resolved);
    switch (source.check) {
      case PathCheck::read:
        if (auto reason = list->read_refusal(path)) return PathRefusal{3, std::string(*reason)};
        return {};
      case PathCheck::write:
      case PathCheck::tree_write: {
        security::WriteVerdict v =
            source.check == PathCheck::write ? list->write_refusal(path) : list->tree_write_refusal(path);
        return PathRefusal{static_cast<std::uint8_t>(v.kind), std::string(v.reason)};
      }
      case PathCheck::none: break;
    }
    return {};
  }
};

}  // namespace

boost::asio::awaitable<PathRefusal> protected_path_refusal(std::shared_ptr<const security::ProtectedPaths> list,
                                                           std::string_view route, std::string_view query,
                                                           const boost::json::value* body) {
  PathCheckSource source = path_check_source(route, query, body);
  if (!list || source.check == PathCheck::none || !source.value) co_return PathRefusal{};
  PathCheckJob job{std::move(list), std::move(source)};
  PathRefusal refusal = co_await async::run_blocking(std::move(job));
  co_return refusal;
}

boost::asio::awaitable<std::optional<GrantTarget>> grant_target(std::string_view route, std::string_view path,
                                                                std::string_view query,
                                                                const boost::json::value* body) {
  auto source = grant_source(route, path, query, body);
  if (auto* ready = std::get_if<GrantTarget>(&source)) co_return std::move(*ready);
  if (auto* s = std::get_if<GrantSource>(&source)) {
    std::optional<GrantTarget> resolved = co_await resolve_grant(std::move(*s));
    co_return resolved;
  }
  co_return std::nullopt;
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
    if (unreadable && approvals::is_security_change_route(route->name)) co_return GuardRefused{"error", *unreadable};
  }
  const boost::json::value* body = f.body ? &*f.body : nullptr;

  f.description = describe_request(*route, f.path, f.query, body);
  auto grant = grant_source(route->name, f.path, f.query, body);
  if (auto* ready = std::get_if<GrantTarget>(&grant)) {
    f.grant = std::move(*ready);
  } else if (auto* source = std::get_if<GrantSource>(&grant)) {
    f.grant = co_await resolve_grant(std::move(*source));
  }
  f.replacement = replacement_key(route->name, body);
  f.path_refusal = co_await protected_path_refusal(state->protected_paths, route->name, f.query, body);
  if (body && body->is_object()) {
    const auto* e = body->as_object().if_contains("engaged");
    f.engaging = e && e->is_bool() && e->as_bool();
  }
  if (route->name == "stream_pair") f.client_id = body_text(body, "client_id");
  // Fail closed: a security change that cannot be described is refused,
  // never let through without the person's presence.
  std::optional<std::string> describe_failure;
  try {
    f.sensitive_change = approvals::describe_security_change(change_sources(state), {caller.label, caller.is_local},
                                                             route->name, f.path, body);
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
  request.extensions.insert(std::move(caller));
  co_return GuardAllowed{std::move(decision)};
}

}  // namespace j8::daemon::core
