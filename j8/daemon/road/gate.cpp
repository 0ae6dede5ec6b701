#include "j8/daemon/road/gate.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/audit/abandoned.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/road/admission.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/road/origin.hpp"
#include "j8/daemon/road/road_state.hpp"
#include "base/http/error_response.hpp"

namespace j8::daemon::core {
namespace {

using Clock = std::chrono::steady_clock;
using http::Request;
using http::Response;
using http::RouteEntry;
using state::Caller;

constexpr std::string_view kGate = "j8::daemon::gate";

struct RequestContext {
  std::mutex mu;
  std::string node, user, scope;
};

boost::asio::awaitable<void> write_abandoned(std::shared_ptr<audit::AuditLog> log, audit::AuditRecord record) {
  co_await log->append_logged(record);
}

// The record of a request that has not been answered yet; if it is dropped
// while armed, the client went away and a 499 record is written.
class RequestInFlight {
 public:
  // The state outlives every request (it is the router's gate's): held
  // without a share, whose count every worker's requests would update.
  RequestInFlight(state::RoadState& state, std::string caller_ip, std::string method, std::string endpoint,
                  std::string args, std::string route)
      : state_(state),
        caller_ip_(std::move(caller_ip)),
        method_(std::move(method)),
        endpoint_(std::move(endpoint)),
        args_(std::move(args)),
        route_(std::move(route)) {}
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
  ~RequestInFlight() {
    if (!armed_ || !state_.audit) return;
    try {
      audit::AuditCaller caller{caller_ip_, "", "", route_};
      std::string scope;
      {
        std::lock_guard lock(context.mu);
        caller.node = context.node;
        caller.user = context.user;
        scope = context.scope.empty() ? "-" : context.scope;
      }
      auto request = audit::make_record(caller, {.method = method_,
                                                 .endpoint = endpoint_,
                                                 .scope = std::move(scope),
                                                 .args = args_,
                                                 .duration_ms = audit::ms_since(start)});
      async::spawn(write_abandoned(state_.audit,
                                   audit::abandoned_request_record(std::move(request), approval_flag->load())));
    } catch (...) {
      // Nothing more can be done for a request whose task is being dropped.
    }
  }
  void disarm() { armed_ = false; }

  Clock::time_point start = Clock::now();
  RequestContext context;
  std::shared_ptr<std::atomic<bool>> approval_flag = std::make_shared<std::atomic<bool>>(false);

 private:
  state::RoadState& state_;
  std::string caller_ip_, method_, endpoint_, args_, route_;
  bool armed_ = true;
};

std::string endpoint_of(const Request& req) {
  std::string_view p = req.path();
  return p.empty() ? std::string("/") : std::string(p);
}

std::string result_text(const Response& res, const std::optional<std::string>& refusal) {
  if (refusal) return "denied: " + *refusal;
  if (const auto* note = res.extensions.get<http::AuditNote>()) return note->text;
  if (res.status >= 400) return fmt::format("status {}", res.status);
  return "ok";
}

Response refuse(const ApiError& e, std::string_view reason) {
  Response r = http::error_response(e);
  r.extensions.insert(http::AuditNote{"denied: " + std::string(reason)});
  return r;
}

struct Answer {
  Response response;
  std::string decision;
  std::string scope = "-";
  std::optional<std::string> refusal;
  std::string node, user;
};

// Routed: the guard, then the handler. Unrouted: the router's fallback.
// The state and caller are the awaiting step's: each copy of the state's
// count is an atomic step on a line every worker shares.
boost::asio::awaitable<void> route_request(const std::shared_ptr<state::RoadState>& state, Caller&& caller,
                                           const RouteEntry* entry, Request& req, const http::Next& next,
                                           RequestInFlight& flight, Answer& a) {
  if (!entry) {
    a.decision = "n/a";
    req.extensions.insert(std::move(caller));
    a.response = co_await next(req);
    co_return;
  }
  a.scope = std::string(http::scope_name(entry->scope));
  {
    std::lock_guard lock(flight.context.mu);
    flight.context.scope = a.scope;
  }
  std::shared_ptr<std::atomic<bool>> flag = flight.approval_flag;
  GuardOutcome outcome = co_await guard_request(state, std::move(caller), entry, req, flag);
  if (auto* refused = std::get_if<GuardRefused>(&outcome)) {
    a.decision = refused->tag;
    a.response = http::error_response(refused->error);
    co_return;
  }
  a.decision = std::get<GuardAllowed>(outcome).decision;
  a.response = co_await next(req);
}

// The account behind a connection does not change while it is open: asked
// once per connection and kept in the connection's slot. An owner that could
// not be told is asked again by the next request.
struct KnownOwner {
  LocalOwner owner;
};

boost::asio::awaitable<LocalOwner> connection_owner_once(const state::RoadState& state, Request& req,
                                                         SocketAddress peer, SocketAddress local) {
  // The accept asked the kernel already.
  if (req.extensions.get<AdmittedAccount>()) co_return OwnerSame{};
  const auto* slot_ptr = req.extensions.get<std::shared_ptr<http::ConnectionSlot>>();
  http::ConnectionSlot* slot = slot_ptr ? slot_ptr->get() : nullptr;
  if (slot) {
    if (const auto* known = slot->values.get<KnownOwner>()) co_return known->owner;
  }
  LocalOwner owner = co_await state.tailnet->local_owner(peer, local, state.identity_proofs);
  if (slot && !std::holds_alternative<OwnerUnknown>(owner)) slot->values.insert(KnownOwner{owner});
  co_return owner;
}

boost::asio::awaitable<void> tcp_request(const std::shared_ptr<state::RoadState>& state, Request& req,
                                         const RouteEntry* entry, const http::Next& next,
                                         const http::PeerAddress& peer, RequestInFlight& flight, Answer& a) {
  auto peer_ip = IpAddress::parse(peer.peer_ip).value_or(IpAddress{});
  std::optional<std::string> origin_refusal =
      check_request_origin(req.headers, state->host_names, state->tailnet_address);
  bool timed_out = false;
  std::string stable_id;
  if (!origin_refusal) {
    auto identify = [&](const device_records::Whois& who) {
      stable_id = who.stable_id();
      a.node = who.node_name();
      a.user = who.login();
      a.refusal = platform::check_caller_user({state->owner_login, state->owner_id}, who);
    };
    // A caller already known is read where it is kept, without a copy.
    if (const device_records::Whois* known = state->tailnet->known_whois(peer_ip)) {
      identify(*known);
    } else {
      std::optional<device_records::Whois> who;
      try {
        who = co_await state->tailnet->whois(peer_ip);
      } catch (const platform::TailscaleError& e) {
        a.refusal = std::string("could not identify caller: ") + e.what();
        timed_out = e.kind() == platform::TailscaleErrorKind::Spawn ||
                    e.kind() == platform::TailscaleErrorKind::TimedOut;
      }
      if (who) identify(*who);
    }
  }
  {
    std::lock_guard lock(flight.context.mu);
    flight.context.node = a.node;
    flight.context.user = a.user;
  }
  a.decision = "deny:identity";
  if (origin_refusal) {
    a.refusal = origin_refusal;
    a.decision = "deny:browser";
    a.response = refuse(ApiError::forbidden(*origin_refusal + "; j8d only answers J8's own clients"), *a.refusal);
    co_return;
  }
  if (a.refusal) {
    a.response = refuse(timed_out ? ApiError::unavailable("could not identify the calling device right now "
                                                          "(Tailscale did not answer in time); try again in a moment")
                                  : ApiError::forbidden("this device is not allowed to use this machine"),
                        *a.refusal);
    co_return;
  }
  bool local = is_local_peer(state->tailnet_address, peer_ip);
  std::optional<platform::LocalCaller> connection;
  if (local) {
    SocketAddress peer_sa{peer_ip, peer.peer_port};
    SocketAddress local_sa{
        state->tailnet_address ? IpAddress::from_v4(*state->tailnet_address) : IpAddress::from_v4(Ipv4{0x7F000001}),
        state->port};
    // The connection's own local end is what the socket table knows.
    if (auto own = IpAddress::parse(peer.local_ip)) local_sa = SocketAddress{*own, peer.local_port};
    connection = local_caller_of(peer_sa, local_sa);
    LocalOwner owner = co_await connection_owner_once(*state, req, peer_sa, local_sa);
    std::optional<std::string> message;
    if (auto* other = std::get_if<OwnerOther>(&owner)) {
      message = other_account_message(other->text);
    } else if (auto* unknown = std::get_if<OwnerUnknown>(&owner)) {
      // Refused in tailnet mode too: an owner we cannot tell is never taken
      // to be this user.
      message =
          fmt::format("could not tell which account on this machine opened the connection ({})", unknown->text);
    }
    if (message) {
      a.decision = "deny:local-account";
      a.refusal = message;
      a.response = refuse(
          ApiError::forbidden(*message + std::string(kOnlyThisAccount)), *message);
      co_return;
    }
  }
  Caller caller = (!state->tailnet_address && local)
                      ? Caller::local(a.node, a.user, peer_ip, stable_id)
                      : Caller::tailnet(a.node, a.user, peer_ip, local, stable_id);
  caller.connection = connection;
  co_await route_request(state, std::move(caller), entry, req, next, flight, a);
}

}  // namespace

bool over_connect_cap(std::string_view v) {
  auto n = text::parse_content_length(v);
  return !n || *n > kConnectBodyCap;
}

namespace {

boost::asio::awaitable<void> account_request(const std::shared_ptr<state::RoadState>& state, Request& req,
                                             const RouteEntry* entry, const http::Next& next, std::string key,
                                             bool direct, RequestInFlight& flight, Answer& a) {
  std::optional<std::string> browser = browser_refusal(req.headers);
  std::optional<std::string> device_name;
  if (state->lookup_account_device) device_name = state->lookup_account_device(key);
  a.node = state::connect_caller_label(key);
  a.user = state::device_caller_label(key, device_name ? *device_name : std::string("unknown device"));
  {
    std::lock_guard lock(flight.context.mu);
    flight.context.node = a.node;
    flight.context.user = a.user;
  }
  a.decision = "deny:identity";
  if (browser) {
    a.decision = "deny:browser";
    a.refusal = browser;
    a.response = refuse(ApiError::forbidden(*browser + "; j8d only answers J8's own clients"), *browser);
  } else if (!device_name) {
    a.refusal = "this device is not an approved device of the account (any more)";
    a.response = refuse(ApiError::forbidden("this device is not allowed to use this machine"), *a.refusal);
  } else {
    Caller caller = Caller::account_device(key, *device_name);
    if (direct) caller.via = state::CallerVia::direct;
    co_await route_request(state, std::move(caller), entry, req, next, flight, a);
  }
  if (!direct && !a.refusal && a.response.status >= 200 && a.response.status <= 299) {
    auto len = a.response.headers.get("content-length");
    if (len && over_connect_cap(*len)) {
      a.decision = "deny:connect-bulk";
      a.response = http::error_response(ApiError::connect_bulk(std::string(kConnectBulkMessage)));
    }
  }
}

// The state is the router's gate's, which outlives every request.
boost::asio::awaitable<Response> gate(const std::shared_ptr<state::RoadState>& state, Request& req,
                                      const RouteEntry* entry, const http::Next& next) {
  const auto* connect_peer = req.extensions.get<connect::ConnectPeer>();
  const auto* direct_peer = req.extensions.get<connect::DirectPeer>();
  const auto* tcp_peer = req.extensions.get<http::PeerAddress>();
  if (!connect_peer && !direct_peer && !tcp_peer) {
    co_return http::error_response(ApiError::forbidden("this request has no verified origin"));
  }
  std::string caller_ip = connect_peer ? "connect" : direct_peer ? "direct" : tcp_peer->peer_ip;
  if (!connect_peer && !direct_peer) {
    if (auto ip = IpAddress::parse(caller_ip)) caller_ip = ip->text();
  }
  std::string route = connect_peer ? "connect" : direct_peer ? "direct" : "";
  std::string endpoint = endpoint_of(req);
  std::string args = request_args_text(req.path(), req.query());
  RequestInFlight flight(*state, caller_ip, req.method_name, endpoint, args, route);

  Answer a;
  if (connect_peer || direct_peer) {
    std::string key = connect_peer ? connect_peer->key : direct_peer->key;
    co_await account_request(state, req, entry, next, std::move(key), !connect_peer, flight, a);
  } else {
    http::PeerAddress peer = *tcp_peer;
    co_await tcp_request(state, req, entry, next, peer, flight, a);
  }

  const auto* replaced = a.response.extensions.get<AuditDecision>();
  const audit::AuditRecord r =
      audit::make_record({caller_ip, a.node, a.user, route}, {.method = req.method_name,
                                                              .endpoint = endpoint,
                                                              .scope = a.scope,
                                                              .decision = replaced ? replaced->text : a.decision,
                                                              .args = args,
                                                              .status = static_cast<std::uint16_t>(a.response.status),
                                                              .result = result_text(a.response, a.refusal),
                                                              .duration_ms = audit::ms_since(flight.start)});
  if (state->audit) {
    if (auto wait = state->audit->append_logged_now(r, co_await boost::asio::this_coro::executor)) {
      co_await std::move(*wait);
    }
  }
  flight.disarm();
  co_return std::move(a.response);
}

}  // namespace

http::Gate request_gate(std::shared_ptr<state::RoadState> state) {
  return [state](Request& req, const RouteEntry* entry, const http::Next& next) {
    return gate(state, req, entry, next);
  };
}

}  // namespace j8::daemon::core
