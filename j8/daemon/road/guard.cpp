#include "j8/daemon/road/guard.hpp"

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/json/record.hpp"
#include "base/text/ascii.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/road/close_watch.hpp"
#include "j8/daemon/road/stream_gone.hpp"

namespace j8::daemon::core {
namespace {

std::optional<std::string> body_text(const boost::json::value* body, std::string_view name) {
  if (!body || !body->is_object()) return std::nullopt;
  const auto* m = body->as_object().if_contains(name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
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

// Watches the request's connection, for a gate that waits for a person.
std::function<boost::asio::awaitable<void>()> client_watch(const http::Request& request) {
  // A request that came over a device's stream: the stream tells.
  if (const auto* stream = request.extensions.get<connect::StreamGone>()) return stream->wait;
  if (!request.extensions.get<http::PeerAddress>()) return {};
  // The addresses are read when a gate waits (seldom), not for every
  // request; the watch is called while the request is handled, so the
  // request is there. Addresses that cannot be read give no watch.
  return [&request]() -> boost::asio::awaitable<void> {
    const auto* peer = request.extensions.get<http::PeerAddress>();
    std::optional<IpAddress> local_ip = peer ? IpAddress::parse(peer->local_ip) : std::nullopt;
    std::optional<IpAddress> peer_ip = peer ? IpAddress::parse(peer->peer_ip) : std::nullopt;
    if (!local_ip || !peer_ip) return async::until_cancelled();
    return wait_client_gone(SocketAddress{*local_ip, peer->local_port}, SocketAddress{*peer_ip, peer->peer_port});
  };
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

}  // namespace

boost::asio::awaitable<GuardOutcome> guard_request(const std::shared_ptr<state::RoadState>& state, state::Caller&& caller,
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
  RoadPath guarded;
  // A route that names no path has nothing to resolve: no step to wait for.
  if (state->guard_path && route->file.from != http::PathFrom::none) {
    guarded = co_await state->guard_path(caller, *route, f.query, body);
  }
  if (state->describe_request) {
    f.describe = [&state, route, &f, body, &shown = guarded.shown] {
      return state->describe_request(*route, f.path, f.query, body, shown);
    };
  }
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
    if (state->describe_change) f.sensitive_change = state->describe_change(caller, *route, f.path, body);
  } catch (const std::exception& e) {
    describe_failure = e.what();
  }
  if (describe_failure) {
    co_return GuardRefused{"error", ApiError::internal("could not describe this security change for the presence "
                                                       "confirmation: " + *describe_failure)};
  }

  // The approval gate's answer, or ClientGone when the client leaves while
  // the gate waits for a person (the gate then withdraws its pending
  // approval).
  std::string decision;
  std::optional<ApiError> refusal;
  std::optional<bool> left_while_asking;
  try {
    decision = co_await state->approval_gate(caller, *route, f);
  } catch (const approvals::ClientLeft& e) {
    left_while_asking = e.approval_wait;
  } catch (const ApiError& e) {
    refusal = e;
  }
  if (left_while_asking) {
    // The withdrawn wait cleared the mark; the abandoned-request record
    // still has to say the request was waiting.
    if (f.approval_flag) f.approval_flag->store(*left_while_asking);
    throw ClientGone("the client went away while the request was waiting");
  }
  if (refusal) co_return GuardRefused{std::string(refusal_tag(refusal->kind())), std::move(*refusal)};
  if (decision == "allow:account-silent") request.extensions.insert(SilentPair{});
  if (guarded.hand_over) guarded.hand_over(request);
  request.extensions.insert(std::move(caller));
  co_return GuardAllowed{std::move(decision)};
}

}  // namespace j8::daemon::core
