/*
 * Listens for HTTP on loopback, checks who is calling, and either answers from local state or
 * relays the request to another device. start_dial_endpoint installs serve_and_track as the
 * server's handler; it reserves a tunnel slot for an upgrade, then calls serve_dial_request, which
 * runs loopback_gate before any route. A relayed request goes through dial, which races the
 * transport against the caller's departure and writes an audit record before answering. When the
 * answer is an upgrade, its run function is wrapped so that run_tunnel takes over the connection.
 * The shared Tunnels object links handler, tunnels and DialEndpointServer, whose destruction
 * closes the open tunnels.
 */
#include "j8/daemon/connect/dial_endpoint.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/process/environment_limit.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/escape.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "j8/daemon/connect/upgrade_bridge.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/error_response.hpp"
#include "base/http/raw_upgrade.hpp"
#include "base/http/server.hpp"
#include "remote/net/j8home/direct/responses.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
// The trailing slash counts: serve_dial_request routes to dial on this prefix, so a bare
// "/v1/connect/dial" ends in the 404 instead.
constexpr std::string_view kDialPrefix = "/v1/connect/dial/";

// These answers describe the state of the moment, so a client must not keep a copy and show it
// later as current.
http::Response json_no_store(const json::value& v) {
  auto r = http::Response::json(200, v);
  r.headers.set("cache-control", "no-store");
  return r;
}

// This machine goes under "self" and the other roster entries under "devices". If the roster lacks
// this machine's own id, "self" still carries the id, with a null name.
json::object devices_json(const DialContext& ctx) {
  const auto& roster = *ctx.record->roster();
  std::string self = roster.self_id();
  json::object me;
  me["id"] = self;
  if (auto p = roster.find(self)) {
    me["name"] = p->name;
  } else {
    me["name"] = nullptr;
  }
  json::array devices;
  for (const auto& p : roster.sorted_entries()) {
    if (p.id == self) continue;
    json::object d;
    d["id"] = p.id;
    d["name"] = p.name;
    d["os"] = p.os;
    d["policy_key"] = state::connect_caller_label(p.id);
    // An unset lan_presence, a device it does not know and a record without addresses all end the
    // same way: both lan fields are present and null, so a reader finds the same keys for each
    // device.
    auto seen = ctx.lan_presence ? ctx.lan_presence(p.id) : std::nullopt;
    if (seen && !seen->addresses.empty()) {
      d["lan_address"] = ipv4_text(seen->addresses.front().first);
      // A remembered address carries no time of its own here.
      if (seen->seen == Clock::time_point{}) {
        // A default time point means "no time known". Subtracting it from now would give the whole
        // span since the clock's epoch and pass it off as an age.
        d["lan_seen_s_ago"] = nullptr;
      } else {
        // Whole seconds, cut rather than rounded: seen 2.9 s ago reads as 2.
        d["lan_seen_s_ago"] = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - seen->seen).count();
      }
    } else {
      d["lan_address"] = nullptr;
      d["lan_seen_s_ago"] = nullptr;
    }
    devices.emplace_back(std::move(d));
  }
  json::object out;
  out["self"] = std::move(me);
  out["devices"] = std::move(devices);
  return out;
}

// The device's answer, or nothing when the caller left first; the forward
// is then cancelled, and with it the stream that carried the request. The
// race runs on a strand: its branches must not end on two workers at once.
asio::awaitable<std::optional<http::Response>> unless_caller_leaves(asio::awaitable<http::Response> forward,
                                                                    asio::awaitable<void> gone) {
  // The lambda captures nothing and takes both awaitables as parameters, which places them in the
  // coroutine's own frame for as long as the race runs.
  co_return co_await async::on_own_strand(
      [](asio::awaitable<http::Response> forward,
         asio::awaitable<void> gone) -> asio::awaitable<std::optional<http::Response>> {
        auto ex = co_await asio::this_coro::executor;
        // The position in the group matters below: index 0 is the forward, index 1 the watch for
        // the caller.
        auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(forward), asio::deferred),
                                                             asio::co_spawn(ex, std::move(gone), asio::deferred));
        // wait_for_one cancels the slower branch, but the group completes after both have ended.
        // When this returns, the forward no longer uses the request it was given.
        auto [order, forward_failure, response, watch_failure] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // A watch that ended with an error says nothing about the caller, so it does not count as
        // a departure and the forward's own outcome decides. When the caller did leave first, a
        // response the forward still produced is dropped.
        if (order[0] == 1 && !watch_failure) co_return std::nullopt;
        if (forward_failure) std::rethrow_exception(forward_failure);
        co_return std::move(response);
      }(std::move(forward), std::move(gone)));
}

// Relies on serve_dial_request having matched kDialPrefix, since the prefix is cut off by length
// alone. The early answers, 404 for a name that does not resolve and 400 for this machine itself,
// return before the audit record is built.
asio::awaitable<http::Response> dial(const DialContext& ctx, http::Request& request, Clock::time_point start) {
  std::string_view path = request.path();
  std::string_view rest = path.substr(kDialPrefix.size());
  // For "/v1/connect/dial/laptop/v1/x?y=1" the rest is "laptop/v1/x": the segment becomes "laptop"
  // and the forwarded path "/v1/x", to which the query "?y=1" is added from the raw target.
  // Without a slash after the device, the forwarded path is "/".
  auto slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  std::string forwarded = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  auto q = request.target.find('?');
  if (q != std::string::npos) forwarded += request.target.substr(q);
  // Decoding can yield arbitrary bytes, so UTF-8 is enforced after it, not before. The forwarded
  // path is not decoded here.
  std::string device = text::to_valid_utf8(text::percent_decode(segment));

  auto resolved = ctx.record->roster()->resolve_device(device);
  if (auto* why = std::get_if<std::string>(&resolved)) co_return http::error_response(ApiError::not_found(*why));
  // A copy in the coroutine's frame, so the peer stays valid across the awaits below whatever
  // becomes of the roster.
  RosterPeer peer = std::get<RosterPeer>(resolved);
  if (peer.id == ctx.record->roster()->self_id()) {
    co_return http::error_response(ApiError::bad_request("that is this machine; call it directly"));
  }

  // The audit line gets the path without its query, so query values stay out of the log.
  std::string args_path = forwarded.substr(0, forwarded.find('?'));
  std::string method(request.method_text());
  std::optional<http::Response> answered;
  const auto* connection = request.extensions.get<http::PeerAddress>();
  // Watching needs both the hook and the address of the caller's connection. If either is absent
  // the forward runs unwatched, to its own end.
  if (ctx.gate.client_gone && connection) {
    auto forwarding = ctx.transport->forward(request, peer, forwarded);
    auto watching = ctx.gate.client_gone(*connection);
    answered = co_await unless_caller_leaves(std::move(forwarding), std::move(watching));
  } else {
    answered = co_await ctx.transport->forward(request, peer, forwarded);
  }
  const bool left = !answered;
  // Nobody is left to read this answer; the 499 serves the audit record, which takes its status
  // from here.
  http::Response response = left ? http::Response::text(499, "") : std::move(*answered);

  // The more specific explanation wins: a departed caller, then a note the transport attached,
  // then the bare status. Anything below 400 reads as "ok", so a 101 upgrade or a 304 does too.
  std::string result;
  if (left) {
    result = "the caller went away before the device answered; the request was withdrawn";
  } else if (const auto* note = response.extensions.get<http::AuditNote>()) {
    result = note->text;
  } else {
    result = response.status < 400 ? "ok" : "refused or failed on the way";
  }
  // Written once the answer is known but before it is returned. For a streamed body or a tunnel,
  // the duration therefore covers the time up to the answer's head, not the transfer after it.
  const audit::AuditRecord rec =
      audit::make_record({"127.0.0.1", "local", "-", "connect-dial"},
                         {.method = method,
                          .endpoint = "/v1/connect/dial",
                          .scope = "-",
                          .decision = "allow:local",
                          .args = audit::truncate_with_ellipsis(fmt::format("to {} {} {}", peer.name, method, args_path), 300),
                          .status = static_cast<std::uint16_t>(response.status),
                          .result = std::move(result),
                          .duration_ms = audit::ms_since(start)});
  if (ctx.gate.audit) co_await ctx.gate.audit->append_logged(rec);
  co_return response;
}

}  // namespace

// Dial paths collapse to one fixed text, which keeps device names and forwarded paths out of
// refusal records: "/v1/connect/dial/laptop/x" is logged as "/v1/connect/dial". Other paths come
// from the caller as they are, so they are escaped and cut to 80.
std::string refusal_endpoint(std::string_view path) {
  if (path.empty()) path = "/";
  if (path.size() >= 16 && path.starts_with("/v1/connect/dial")) return "/v1/connect/dial";
  return audit::truncate_with_ellipsis(text::escape_untrusted(path), 80);
}

asio::awaitable<http::Response> record_dial_refusal(const ApiError& error, std::string_view decision,
                                                    std::string_view detail, const http::Request& request,
                                                    Clock::time_point start, const std::string& peer_ip,
                                                    audit::AuditLog* audit) {
  // The recorded status is a fixed 403, so `error` has to be a forbidden one, as it is in the
  // calls from loopback_gate. `detail` may hold text from outside and is escaped before it is
  // stored.
  const audit::AuditRecord rec =
      audit::make_record({peer_ip, "local", "-", "connect-dial"},
                         {.method = std::string(request.method_text()),
                          .endpoint = refusal_endpoint(request.path()),
                          .scope = "-",
                          .decision = std::string(decision),
                          .args = "-",
                          .status = 403,
                          .result = audit::truncate_with_ellipsis(text::escape_untrusted(detail), 300),
                          .duration_ms = audit::ms_since(start)});
  // Without a log the refusal is still answered. `error` is read after this await, so the caller
  // must keep it alive until the coroutine ends.
  if (audit) co_await audit->append_logged(rec);
  co_return http::error_response(error);
}

// The two header checks come first because they need no waiting; the account lookup is awaited
// last. The first check that fails ends the gate, so a refused request leaves one record.
asio::awaitable<std::optional<http::Response>> loopback_gate(const DialGate& gate, http::Request& request,
                                                             Clock::time_point start) {
  http::PeerAddress peer;
  if (const auto* p = request.extensions.get<http::PeerAddress>()) peer = *p;
  auto* audit = gate.audit.get();
  if (auto reason = gate.browser_refusal(request.headers)) {
    // The caller reads the longer sentence, while the audit record gets the bare reason.
    auto e = ApiError::forbidden(*reason + "; this endpoint only answers J8's own clients");
    co_return co_await record_dial_refusal(e, "deny:browser", *reason, request, start, peer.peer_ip, audit);
  }
  // Only the listener's own port: a Host naming another loopback port is a
  // request meant for another program.
  if (!home::direct::loopback_host_ok(request.headers, peer.local_port)) {
    std::string m = "the request is not addressed to this loopback endpoint (DNS rebinding?)";
    co_return co_await record_dial_refusal(ApiError::forbidden(m), "deny:host", m, request, start, peer.peer_ip,
                                           audit);
  }
  PeerVerdict verdict = co_await gate.peer_account(peer);
  // Passing takes a positive match: an account that could not be determined is refused like a
  // foreign one, with a different sentence.
  if (verdict.kind != PeerVerdict::Kind::same) {
    std::string sentence =
        verdict.kind == PeerVerdict::Kind::other
            ? fmt::format("the connection comes from another account on this machine ({})", verdict.detail)
            : fmt::format("could not tell which account on this machine opened the connection ({})", verdict.detail);
    auto e = ApiError::forbidden(sentence + "; only the account that runs J8 may use it from this machine");
    co_return co_await record_dial_refusal(e, "deny:peer", sentence, request, start, peer.peer_ip, audit);
  }
  co_return std::nullopt;
}

asio::awaitable<http::Response> serve_dial_request(const DialContext& ctx, http::Request& request) {
  // Taken before the gate, so audited durations include the time spent on the checks.
  auto start = Clock::now();
  try {
    if (auto refused = co_await loopback_gate(ctx.gate, request, start)) co_return std::move(*refused);

    std::string_view path = request.path();
    if (path.empty()) path = "/";
    // Local routes match on method and exact path together. The right path with another method
    // falls through to the 404 at the end.
    if (request.method == http::Method::post && path == "/v1/connect/network-changed") {
      bool coalesced = ctx.network_changed();
      co_return json_no_store(json::object{{"ok", true}, {"coalesced", coalesced}});
    }
    if (request.method == http::Method::get && path == "/v1/connect/status") {
      co_return json_no_store(connect_status_json(*ctx.record));
    }
    if (request.method == http::Method::get && path == "/v1/connect/devices") {
      co_return json_no_store(devices_json(ctx));
    }
    // No method check here: the method is passed on with the request, and the other device decides
    // about it.
    if (path.starts_with(kDialPrefix)) co_return co_await dial(ctx, request, start);
    co_return http::error_response(ApiError::not_found("no such endpoint"));
  } catch (...) {
    co_return http::response_for_exception(std::current_exception());
  }
}

std::chrono::seconds dial_tunnel_idle_limit() {
  return process::shortened_by_environment("J8_DIAL_TUNNEL_IDLE_S", kDialTunnelIdle);
}

namespace {

// Ties an http::Server to the task that runs it. start() is called once, before the object is
// handed out; when it fails, the object is dropped and its text reported.
class RunningServer final : public LoopbackServer {
 public:
  ~RunningServer() override {
    // Stopping the server ends its run, and with it the task. The task is
    // not cancelled as well: run() waits for its accept loop on another
    // strand, and a cancellation forwarded there while that loop ends on
    // its own thread touches freed memory.
    if (server_) server_->stop();
  }

  std::optional<std::string> start(http::Handler handler, std::uint16_t port, async::Executor ex) {
    server_ = std::make_shared<http::Server>(ex, std::move(handler));
    // A connection that does not complete a request head in 30 s is closed.
    server_->set_idle_limit(std::chrono::seconds(30));
    try {
      // Binding happens before the task is spawned, so a port already in use comes back to the
      // caller as text instead of failing later in the background. port_ keeps the port that
      // listen() reports.
      port_ = server_->listen("127.0.0.1", port);
    } catch (const boost::system::system_error& e) {
      return fmt::format("cannot listen on 127.0.0.1:{}: {}", port, e.code().message());
    } catch (const std::exception& e) {
      return fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error_chain(e));
    }
    // The server is a parameter of the coroutine, not a capture: the lambda object is gone after
    // this statement, while the coroutine frame keeps its own share of the server until run()
    // returns.
    task_ = async::spawn_cancellable(ex,
                                     [](std::shared_ptr<http::Server> s) -> asio::awaitable<void> {
                                       co_await s->run();
                                     }(server_));
    return std::nullopt;
  }

  std::uint16_t port() const override { return port_; }
  // True as well when no task was ever started, so a failed start never looks like a running
  // server.
  bool ended() const override { return !task_ || task_->done(); }

 private:
  std::shared_ptr<http::Server> server_;
  std::optional<async::TaskHandle> task_;
  std::uint16_t port_ = 0;
};

// The connections upgraded through the endpoint (WebSocket tunnels to other
// devices). They leave the server's connections once upgraded, so they are
// counted here instead: a pool of kDialTunnelLimit slots, each taken before
// the upgrade is dialled and given back when its tunnel ends (or the answer
// was not an upgrade). They end with the endpoint: connect turned off ends
// them.
struct Tunnels {
  // Guards the fields below.
  async::WakeMutex mu;
  std::map<std::uint64_t, std::shared_ptr<http::ByteStream>> open;
  // Ids count upwards and are not handed out twice, so a late remove() cannot hit another tunnel's
  // entry.
  std::uint64_t next = 0;
  // Can exceed open.size(): an upgrade still being dialled holds a slot but has no stream yet.
  std::size_t slots = 0;
  // Set by close_all and not cleared again; add() turns streams away from then on.
  bool closed = false;

  // A slot of the pool, held by one upgraded connection.
  struct Slot {
    // Does not count itself: take_slot has already raised `slots`. A Slot created any other way
    // would lower the count once too often.
    explicit Slot(std::shared_ptr<Tunnels> t) : owner(std::move(t)) {}
    // Each destruction gives back one place, so a copy would return the same place twice. Shared
    // pointers to one Slot are used instead.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::shared_ptr<Tunnels> owner;
    ~Slot() {
      std::lock_guard lock(owner->mu);
      --owner->slots;
    }
  };
  static std::shared_ptr<Slot> take_slot(const std::shared_ptr<Tunnels>& t) {
    {
      // Test and increment share one lock, so two requests cannot both take the last place. With
      // 64 taken, the next call returns null and leaves the count alone.
      std::lock_guard lock(t->mu);
      if (t->slots >= kDialTunnelLimit) return nullptr;
      ++t->slots;
    }
    return std::make_shared<Slot>(t);
  }

  // Nothing when the endpoint has ended; the caller's connection is closed.
  std::optional<std::uint64_t> add(const std::shared_ptr<http::ByteStream>& s) {
    std::lock_guard lock(mu);
    // Checked under the lock that close_all takes: a stream is either in the map before the swap
    // and closed there, or it sees `closed` and is closed here. None slips between the two.
    if (closed) {
      s->close();
      return std::nullopt;
    }
    open[next] = s;
    return next++;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    // After close_all the id is no longer in the map, and erasing it does nothing.
    open.erase(id);
  }
  void close_all() {
    std::map<std::uint64_t, std::shared_ptr<http::ByteStream>> gone;
    {
      std::lock_guard lock(mu);
      closed = true;
      // The streams are moved out and closed after the lock is released, so a close that leads to
      // remove() or to a returned slot does not block on `mu`.
      gone.swap(open);
    }
    for (auto& [id, s] : gone) s->close();
  }
};

// The caller's side of a tunnel, noting when bytes last moved either way
// (the bridge reads and writes both directions through it).
class ActivityStream final : public http::ByteStream {
 public:
  // The idle time starts at construction. With last_ left at 0, idle() would be the whole span
  // since the clock's epoch and the tunnel could be closed at once.
  explicit ActivityStream(std::shared_ptr<http::ByteStream> inner) : inner_(std::move(inner)) { touch(); }
  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    auto n = co_await inner_->read_some(into);
    // Noted when the read completes, not when it starts: a read that merely waits for bytes does
    // not keep the tunnel open.
    touch();
    co_return n;
  }
  asio::awaitable<std::size_t> write_some(std::span<const char> from) override {
    auto n = co_await inner_->write_some(from);
    touch();
    co_return n;
  }
  void shutdown_send() override { inner_->shutdown_send(); }
  void close() override { inner_->close(); }
  std::chrono::steady_clock::duration idle() const {
    return std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(
                                                  std::chrono::steady_clock::duration(last_.load()));
  }

 private:
  void touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::shared_ptr<http::ByteStream> inner_;
  // The clock's raw tick count, since that fits an atomic; idle() rebuilds the time point from it.
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

using UpgradedRun = decltype(http::RawUpgrade::run);

// Closes the tunnel once nothing has moved for the idle limit.
asio::awaitable<void> end_when_idle(std::shared_ptr<ActivityStream> s, std::chrono::milliseconds limit) {
  while (true) {
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(s->idle());
    if (idle >= limit) break;
    // Sleeps just for what is left, then looks again. With a limit of 600 s and bytes last moved
    // 200 s ago it sleeps 400 s; traffic in the meantime only leads to another round.
    co_await async::sleep_for(limit - idle);
  }
  log::info(kLog, "R8 Aririre: closing an upgraded connection idle for {} s",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  s->close();
  // Returning here would win the race in run_tunnel and cancel the bridge. Waiting lets the bridge
  // end by itself on the closed stream, after which this branch is cancelled.
  co_await async::until_cancelled();
}

asio::awaitable<void> run_tunnel(std::shared_ptr<Tunnels> tunnels, std::shared_ptr<Tunnels::Slot> slot,
                                 UpgradedRun bridge, std::shared_ptr<http::ByteStream> caller) {
  using namespace asio::experimental::awaitable_operators;
  // The plain stream is registered, so close_all reaches the connection directly. Without an id
  // the endpoint has ended, and add() has already closed the caller.
  auto id = tunnels->add(caller);
  if (!id) co_return;
  auto watched = std::make_shared<ActivityStream>(caller);
  // The strand keeps bridge and idle watch from running at the same moment. The limit is read once
  // per tunnel, here at its start.
  co_await async::on_own_strand(bridge(watched) || end_when_idle(watched, dial_tunnel_idle_limit()));
  tunnels->remove(*id);
}

// The coroutine owns its shares of ctx and tunnels, so a request in progress does not depend on
// the endpoint object still existing.
asio::awaitable<http::Response> serve_and_track(std::shared_ptr<DialContext> ctx, std::shared_ptr<Tunnels> tunnels,
                                                http::Request& request) {
  std::shared_ptr<Tunnels::Slot> slot;
  if (carries_upgrade(request)) {
    // Taken before anything is dialled, so a full pool costs no stream to a device. If the answer
    // turns out not to be an upgrade, the slot goes back when this coroutine's frame is destroyed.
    slot = Tunnels::take_slot(tunnels);
    if (!slot) {
      co_return http::error_response(ApiError::unavailable(
          fmt::format("too many upgraded connections through the dial endpoint ({} at once)", kDialTunnelLimit)));
    }
  }
  http::Response response = co_await serve_dial_request(*ctx, request);
  if (const auto* raw = response.extensions.get<http::RawUpgrade>(); raw && raw->run) {
    http::RawUpgrade tracked;
    // `raw` points into the response's extensions, so its run function is copied before the insert
    // below changes them. Capturing the slot carries it past the end of this coroutine and into
    // the tunnel.
    tracked.run = [tunnels, slot, bridge = raw->run](std::shared_ptr<http::ByteStream> caller) {
      return run_tunnel(tunnels, slot, bridge, std::move(caller));
    };
    response.extensions.insert(std::move(tracked));
  }
  co_return response;
}

class DialEndpointServer final : public LoopbackServer {
 public:
  DialEndpointServer(std::unique_ptr<LoopbackServer> server, std::shared_ptr<Tunnels> tunnels)
      : server_(std::move(server)), tunnels_(std::move(tunnels)) {}
  // Tunnels are closed before the members go and the server stops. An upgrade that completes in
  // between finds `closed` set in add() and is closed as well.
  ~DialEndpointServer() override { tunnels_->close_all(); }
  std::uint16_t port() const override { return server_->port(); }
  bool ended() const override { return server_->ended(); }

 private:
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<Tunnels> tunnels_;
};

}  // namespace

std::variant<std::unique_ptr<LoopbackServer>, std::string> start_loopback_server(
    http::Handler handler, std::uint16_t port, std::optional<async::Executor> ex) {
  auto server = std::make_unique<RunningServer>();
  // The current runtime is consulted only when no executor was passed.
  if (auto failure = server->start(std::move(handler), port, ex ? *ex : async::Runtime::current()->executor()))
    return *failure;
  return std::unique_ptr<LoopbackServer>(std::move(server));
}

std::variant<std::unique_ptr<DialEndpoint>, std::string> start_dial_endpoint(std::shared_ptr<DialContext> ctx,
                                                                             std::uint16_t port) {
  auto tunnels = std::make_shared<Tunnels>();
  // A plain lambda that passes copies of its captures to the coroutine, which therefore does not
  // refer back to the handler object while it is suspended.
  http::Handler handler = [ctx, tunnels](http::Request& r) { return serve_and_track(ctx, tunnels, r); };
  auto started = start_loopback_server(std::move(handler), port, async::Runtime::current()->session_executor());
  auto* ep = std::get_if<std::unique_ptr<LoopbackServer>>(&started);
  // DialEndpoint is another name for LoopbackServer, so both variants are one type and the failure
  // text can be returned as it is.
  if (!ep) return started;
  log::info(kLog, "R8 Aririre: loopback dial endpoint on 127.0.0.1:{}", (*ep)->port());
  return std::unique_ptr<DialEndpoint>(std::make_unique<DialEndpointServer>(std::move(*ep), std::move(tunnels)));
}

}  // namespace j8::daemon::connect
