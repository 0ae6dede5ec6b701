/*
 * Serves the account's devices that reach this computer over the LAN. LanRoad::start builds the
 * direct server and its listeners, then the home socket, then a loop that takes streams from that
 * socket. Each stream must pass the roster and the peer registry before it gets a coroutine of its
 * own, and its requests go through direct_route to the home service or to the daemon's router. A
 * Registration counts a stream in the registry while it is served, and drop_device makes the
 * registry refuse that device from then on.
 */
#include "j8/daemon/connect/lan_road.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/escape.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/connect/dial_endpoint.hpp"
#include "j8/daemon/connect/home_request.hpp"
#include "j8/daemon/connect/serve_stream.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/error_response.hpp"
#include "base/http/request_target.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/j8home/direct/responses.hpp"
#include "remote/net/j8home/http/front.hpp"
#include "remote/net/z8uze/connect_support.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"
#include "remote/shared/j8-connect/lan_addresses.hpp"
#include "remote/shared/j8-connect/lan_direct.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::vector<j8::connect::LanCandidate> lan_direct_candidates(std::uint16_t port,
                                                             const std::vector<std::string>& interfaces) {
  std::vector<j8::connect::LanCandidate> out;
  if (port == 0) return out;
  for (const auto& a : j8::connect::list_lan_ipv4(interfaces)) {
    j8::connect::LanCandidate c{a.name, asio::ip::address_v4(a.address), port, a.prefix};
    // What a listener cannot serve (a /31 or /32 has no neighbours).
    if (j8::connect::check_lan_interface(c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// --- the peer registry -------------------------------------------------

DirectPeerRegistry::Registration::~Registration() { registry_->release(device_, link_); }

// Returns null for a device that was forgotten. Streams of one session share an entry, so three
// open streams give one entry with streams at 3. A peer with no address or an IPv6 one gets a
// Registration but no entry, and release() later finds nothing to count down.
std::unique_ptr<DirectPeerRegistry::Registration> DirectPeerRegistry::admit(
    const std::string& device_id, std::uint64_t link, const std::optional<asio::ip::address>& peer) {
  auto now = std::chrono::system_clock::now();
  std::function<void(std::uint32_t, bool)> observer;
  {
    std::lock_guard lock(mu_);
    if (refused_.contains(device_id)) return nullptr;
    if (peer && peer->is_v4()) {
      auto& e = entries_[{device_id, link}];
      e.address = peer->to_v4();
      e.last_active = now;
      ++e.streams;
      // Copied under the lock but called after it, so an observer may call back into the registry
      // without deadlocking on mu_.
      observer = observer_;
    }
    // Runs after the count went up, so the entry just admitted cannot be pruned.
    prune_locked(now);
  }
  if (observer) observer(peer->to_v4().to_uint(), true);
  // shared_from_this() needs the registry to be owned by a shared_ptr; the Registration then keeps
  // it alive until the stream ends, even if the road is gone.
  return std::make_unique<Registration>(shared_from_this(), device_id, link);
}

void DirectPeerRegistry::release(const std::string& device_id, std::uint64_t link) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({device_id, link});
  // Normal after forget_device() or clear(), which drop entries while their streams may still be
  // open.
  if (it == entries_.end()) return;
  if (it->second.streams > 0) --it->second.streams;
  it->second.last_active = std::chrono::system_clock::now();
}

void DirectPeerRegistry::forget_device(const std::string& device_id) {
  std::vector<std::uint32_t> gone;
  std::function<void(std::uint32_t, bool)> observer;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, e] : entries_) {
      if (k.first == device_id) gone.push_back(e.address.to_uint());
    }
    std::erase_if(entries_, [&](const auto& e) { return e.first.first == device_id; });
    // Nothing takes a device out of refused_ again, clear() included, so even a device put back on
    // the roster is refused by this registry.
    refused_.insert(device_id);
    observer = observer_;
  }
  if (observer) {
    for (auto a : gone) observer(a, false);
  }
}

void DirectPeerRegistry::set_observer(std::function<void(std::uint32_t, bool)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void DirectPeerRegistry::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void DirectPeerRegistry::prune() {
  std::lock_guard lock(mu_);
  prune_locked(std::chrono::system_clock::now());
}

// The caller holds mu_. An entry without streams stays at 599 seconds idle and goes at 600. A
// last_active ahead of now, as after the system clock was set back, counts as zero idle time.
void DirectPeerRegistry::prune_locked(std::chrono::system_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) {
    auto idle = now > e.second.last_active ? now - e.second.last_active : std::chrono::system_clock::duration::zero();
    return e.second.streams == 0 && idle >= kMaxIdle;
  });
}

std::vector<asio::ip::address_v4> DirectPeerRegistry::addresses() const {
  std::lock_guard lock(mu_);
  std::set<asio::ip::address_v4> out;
  for (const auto& [k, e] : entries_) out.insert(e.address);
  return {out.begin(), out.end()};
}

// --- the home service ----------------------------------------------------

namespace {

// Accepts a leading slash and then only bytes 0x21 to 0x7e. Spaces, control bytes and raw UTF-8
// are refused, so they must come percent-encoded.
bool plain_target(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Packs the first eight bytes of the session id, most significant first, into the registry's link
// number; an id of just 01 02 would give 0x0102.
std::uint64_t link_of(const j8::connect::SessionId& id) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < id.size(); ++i) v = (v << 8) | id[i];
  return v;
}

}  // namespace

// Each refusal returns before the home service is called. ctx and device_id are references, so the
// caller must keep both alive until the coroutine ends.
asio::awaitable<http::Response> serve_direct_home(const DirectHomeContext& ctx, const std::string& device_id,
                                                  http::Request& request) {
  if (ctx.kill_switch_engaged && ctx.kill_switch_engaged()) {
    co_return http::error_response(ApiError::locked("the kill switch is engaged on this machine"));
  }
  auto name = ctx.roster ? approved_peer_name(*ctx.roster, device_id) : std::nullopt;
  if (!name) co_return http::error_response(ApiError::forbidden("this device is not allowed to use this machine"));
  auto home = ctx.home ? ctx.home() : nullptr;
  if (!home) {
    co_return home::direct::error_json_response(404, "not_the_home", "this computer is not the owner's home");
  }
  auto start = Clock::now();
  std::string_view path = request.path();
  std::string rest = "/";
  // Position 15 is the slash after home, which stays: /v1/direct/home/x becomes /x, while
  // /v1/direct/home alone keeps the default /.
  if (path.size() > 15 && path.starts_with("/v1/direct/home/")) rest = std::string(path.substr(15));
  std::string method(request.method_text());
  if (device_id != home->owner_id() && !z8uze::is_open_home_request(method, rest)) {
    co_return home::direct::error_json_response(403, "root_only",
                                                "only the account's owner may ask the home service for that");
  }
  std::string target = rest;
  if (!request.query().empty()) target += "?" + std::string(request.query());
  if (!plain_target(target)) co_return home::direct::error_json_response(400, "bad_request", "bad path");
  request.target = target;
  std::string peer = home::direct::direct_peer_address(device_id);
  http::Response response = co_await serve_home_request(home, peer, request);
  // Only requests that passed every check above get here, so the decision is allow whatever status
  // the home service gave.
  if (method != "GET" && ctx.audit) {
    auto node = state::connect_caller_label(device_id);
    const audit::AuditCaller caller{"direct", node, *name + " (" + node.substr(8, 8) + ")", "direct"};
    const audit::AuditRecord rec =
        audit::make_record(caller, {.method = method,
                                    .endpoint = "/v1/direct/home",
                                    .scope = "-",
                                    .decision = "allow",
                                    .args = audit::truncate_with_ellipsis(text::escape_untrusted(rest), 120),
                                    .status = static_cast<std::uint16_t>(response.status),
                                    .result = "home service",
                                    .duration_ms = audit::ms_since(start)});
    co_await ctx.audit->append_logged(rec);
  }
  co_return response;
}

// --- the road --------------------------------------------------------------

namespace {

asio::awaitable<http::Response> direct_route(std::shared_ptr<const http::Router> app, DirectHomeContext ctx,
                                             http::Request& request) {
  std::string_view path = request.path();
  // The exact path or a slash after it is required, so /v1/direct/homes goes to the daemon's
  // router.
  if (path == "/v1/direct/home" || path.starts_with("/v1/direct/home/")) {
    const auto* peer = request.extensions.get<DirectPeer>();
    if (!peer) co_return http::error_response(ApiError::internal("the request came without its device"));
    std::string device = peer->key;
    co_return co_await serve_direct_home(ctx, device, request);
  }
  co_return co_await app->handle(request);
}

// Runs detached, so it owns all it uses. The registration keeps the stream counted until
// serve_stream returns; if that throws, destroying the frame releases it.
asio::awaitable<void> serve_one(std::shared_ptr<http::Server> server, j8::connect::MuxStream stream,
                                std::string device, std::unique_ptr<DirectPeerRegistry::Registration> registration) {
  StreamPeer peer(DirectPeer{std::move(device)});
  co_await serve_stream(std::move(server), std::move(stream), std::move(peer));
  registration.reset();
}

asio::awaitable<void> direct_stream_loop(std::shared_ptr<j8::connect::HomeSocket> home,
                                         std::shared_ptr<http::Server> server, std::shared_ptr<AccountRoster> roster,
                                         std::shared_ptr<DirectPeerRegistry> registry) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await home->accept()) {
    // Checked for each stream, not once per session, so a device taken off the roster is turned
    // away on its next stream even if its session is still open.
    if (!approved_peer_name(*roster, in->device_id)) {
      log::warn(kLog, "Z8 Idadar: a stream from {} is not from an approved device; dropped",
                in->device_id.substr(0, 8));
      continue;
    }
    auto registration = registry->admit(in->device_id, link_of(in->session_id), in->peer);
    if (!registration) continue;
    asio::co_spawn(ex, serve_one(server, std::move(in->stream), in->device_id, std::move(registration)),
                   asio::detached);
  }
}

std::string describe(const asio::ip::tcp::endpoint& e) {
  return socket_address_text(e.address().to_string(), e.port());
}

}  // namespace

asio::awaitable<std::shared_ptr<LanRoad>> LanRoad::start(LanRoadOptions options) {
  // The home socket, and the server of the requests its sessions carry, run
  // where the sessions' loops do.
  auto ex = async::Runtime::current()->session_executor();
  std::shared_ptr<LanRoad> road(new LanRoad());
  road->options_ = std::move(options);
  const auto& o = road->options_;
  road->server_ = j8::connect::DirectServerHandle::create(o.public_key, j8::connect::DirectServerConfig{});
  co_await road->server_->listen_on(lan_direct_candidates(o.port, o.interfaces));

  auto relay = std::make_shared<j8::connect::DirectRelay>(road->server_->server());
  auto config = j8::connect::HomeConfig::direct(o.account_id, o.device_id, o.private_key, roster_lookup(o.roster),
                                                relay);
  config.start_jitter = false;
  road->home_ = j8::connect::HomeSocket::spawn(ex, std::move(config));

  auto app = o.app;
  auto ctx = o.home;
  // Captures app and ctx rather than the road: the road owns streams_, so holding the road here
  // would form a cycle and its destructor would not run.
  http::Handler handler = [app, ctx](http::Request& r) { return direct_route(app, ctx, r); };
  road->streams_ = std::make_shared<http::Server>(ex, std::move(handler));
  road->loop_ = async::spawn_cancellable(ex, direct_stream_loop(road->home_, road->streams_, o.roster,
                                                                road->registry_));
  log::info(kLog, "Z8 Idadar: serving account {} as device {} on {} address(es)", o.account_id.substr(0, 8),
            o.device_id.substr(0, 8), road->server_->listening_addresses().size());
  co_return road;
}

LanRoad::~LanRoad() { stop(); }

// A second call returns at once, as when the destructor follows an explicit stop(). The null
// checks matter when start() fails partway and the road is destroyed with parts unset.
void LanRoad::stop() {
  if (*stopped_) return;
  *stopped_ = true;
  if (loop_) loop_->cancel();
  if (home_) home_->send(j8::connect::HomeCommand{j8::connect::HomeCommand::Kind::Stop, {}, true});
  if (server_) server_->stop();
  if (streams_) streams_->stop();
  registry_->clear();
}

asio::awaitable<void> LanRoad::relisten() {
  if (*stopped_) co_return;
  // Holds the server through the await; options_ is read before it suspends, so nothing of the
  // road is touched afterwards.
  auto server = server_;
  co_await server->listen_on(lan_direct_candidates(options_.port, options_.interfaces));
}

std::vector<std::string> LanRoad::listening() const {
  std::vector<std::string> out;
  if (!server_) return out;
  for (const auto& e : server_->listening_addresses()) out.push_back(describe(e));
  return out;
}

// A road with no home socket reads as stopped. generation and sessions are filled in only when up,
// error only when failed; otherwise they keep their defaults.
SocketStatus LanRoad::home_status() const {
  SocketStatus s;
  if (!home_) return SocketStatus{SocketStatus::Kind::stopped, 0, 0, {}};
  auto h = home_->status().get();
  switch (h.kind) {
    case j8::connect::HomeStatus::Kind::Connecting:
      s.kind = SocketStatus::Kind::connecting;
      break;
    case j8::connect::HomeStatus::Kind::Up:
      s.kind = SocketStatus::Kind::up;
      s.generation = h.generation;
      s.sessions = h.sessions;
      break;
    case j8::connect::HomeStatus::Kind::Failed:
      s.kind = SocketStatus::Kind::failed;
      s.error = h.text;
      break;
    case j8::connect::HomeStatus::Kind::Stopped:
      s.kind = SocketStatus::Kind::stopped;
      break;
  }
  return s;
}

void LanRoad::drop_device(const std::string& device_id) {
  // Sessions are dropped first, then the registry refuses the device, so a stream of it that was
  // already waiting in accept() is still turned away by admit().
  if (home_) home_->drop_device(device_id);
  registry_->forget_device(device_id);
}

}  // namespace j8::daemon::connect
