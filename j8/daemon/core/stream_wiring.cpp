/*
 * Joins the stream services to the daemon's shared state. start_stream_service puts them on the
 * state and loads the saved allow list, and must run before bind_stream_routes, which binds
 * nothing while state->stream is null. The hooks made here run later, from the connect layer and
 * the gate; they hold the state weakly and look up its stream at call time, so they can be made
 * before the service exists and do nothing once the state is gone.
 */
#include "j8/daemon/core/stream_wiring.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/async/runtime.hpp"

#include "j8/daemon/approvals/gate.hpp"
#include "j8/daemon/connect/roster.hpp"
#include "j8/daemon/connect/status.hpp"
#include "j8/daemon/connect/supervisor.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/stream/routes.hpp"
#include "platform/stream_host_broker.hpp"
#include "remote/net/z8uze/account_jobs.hpp"

namespace j8::daemon::core {

std::shared_ptr<stream::StreamServices> make_stream_services(const std::shared_ptr<state::DaemonState>& state,
                                                            const std::filesystem::path& data) {
  std::filesystem::path root = "/";
  // A relative or empty value is ignored and the root stays "/".
  if (const char* r = std::getenv("J8_TEST_STREAM_HOST_ROOT"); r && *r == '/') root = r;
  // relative_path drops the leading slash; joining an absolute path with / would discard root and
  // lose the test folder.
  auto runtime = root / std::filesystem::path(platform::stream_host_runtime_dir).relative_path();
  auto s = stream::make_stream_services(runtime / std::string(platform::stream_host_broker_socket_name),
                                        root / "usr/lib/j8");
  if (state->tailnet_address) s->tailnet_address = state->tailnet_address->value;
  // Reads the account state from disk at each call, so a sign-in or sign-out after start is seen.
  // The folder is captured by value because the lambda outlives this call.
  s->account_id = [data]() -> std::optional<std::string> {
    auto st = z8uze::account::read_account_state(data);
    if (!st || !st->session) return std::nullopt;
    return st->session->account_id;
  };
  // The state owns the stream services and they own this lambda; a shared pointer here would form
  // a cycle that keeps both alive.
  std::weak_ptr<state::DaemonState> weak = state;
  s->known_devices = [weak] {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = weak.lock();
    if (!st || !st->connect) return out;
    // The first string holds the raw bytes of the device key, not printable text; the second is
    // the device's name.
    for (const auto& p : st->connect->record()->roster()->sorted_entries())
      out.emplace_back(std::string(reinterpret_cast<const char*>(p.key.data()), p.key.size()), p.name);
    return out;
  };
  return s;
}

void start_stream_service(const std::shared_ptr<state::DaemonState>& state, const std::filesystem::path& data) {
  state->stream = make_stream_services(state, data);
  // The saved list has to be loaded before must_close is asked about it, as the answer decides
  // whether a firewall close is started.
  state->stream->allow->load(data / std::string(stream::kAllowStateFile));
  if (state->stream->allow->must_close(stream::unix_now_secs())) async::spawn(stream::close_stream_firewall_at_start(state->stream));
}

std::function<void(std::uint32_t, bool)> stream_lan_peer_hook(const std::shared_ptr<state::DaemonState>& state) {
  std::weak_ptr<state::DaemonState> weak = state;
  return [weak](std::uint32_t address, bool present) {
    auto st = weak.lock();
    auto s = st ? st->stream : nullptr;
    if (!s) return;
    // Both calls report whether the allowed sources changed; a peer seen again without a change
    // starts no firewall task.
    bool changed = present ? s->allow->note_lan_peer(address, stream::unix_now_secs()) : s->allow->forget_lan_peer(address);
    if (changed) async::spawn(stream::stream_firewall_task(s));
  };
}

std::function<void(const std::string&)> stream_revoked_hook(const std::shared_ptr<state::DaemonState>& state) {
  std::weak_ptr<state::DaemonState> weak = state;
  return [weak](const std::string& device_id) {
    auto st = weak.lock();
    if (st && st->stream) async::spawn(stream::unpair_revoked_stream_clients(st->stream, device_id));
  };
}

std::function<boost::asio::awaitable<bool>(const state::Caller&, const approvals::GateInput&)> stream_silent_pair_hook(
    const std::shared_ptr<state::DaemonState>& state) {
  std::weak_ptr<state::DaemonState> weak = state;
  return [weak](const state::Caller& c, const approvals::GateInput& in) -> boost::asio::awaitable<bool> {
    auto st = weak.lock();
    if (!st || !st->stream || !st->connect) co_return false;
    auto stream = st->stream;
    auto roster = st->connect->record()->roster();
    // Lets go of the state before the host is awaited, so a slow answer doesn't keep the daemon
    // state alive; stream and roster are held by their own pointers.
    st.reset();
    // A device caller's key is its device id, the roster's own key.
    std::vector<std::string> ids;
    for (const auto& p : roster->sorted_entries()) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    // The third argument is true when the roster has no list yet or a stale one, so the decision
    // knows how far the ids can be relied on.
    if (!approvals::stream_pair_preapproved(c, ids, !roster->has_list() || roster->is_stale(), in.client_id))
      co_return false;
    co_return co_await stream::host_ready_for_silent_pairing(std::move(stream));
  };
}

void bind_stream_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state) {
  auto s = state->stream;
  if (!s) return;
  stream::bind_stream_routes(router, s);
  using namespace http;
  // The pair route is bound here rather than with the others because its handler needs the caller.
  // The device key is passed on just for an account device that came over connect or direct;
  // otherwise device_key stays empty.
  router.bind<RouteId::stream_pair>(adapt<State, Ext<state::Caller>, Flag<SilentPair>, Json<PairBody>>(
      [s](StatePtr, state::Caller c, bool silent, PairBody body) {
        stream::PairCaller who{c.node, std::nullopt, c.label};
        const auto* device = std::get_if<state::AccountDevice>(&c.key);
        if (device && (c.via == state::CallerVia::connect || c.via == state::CallerVia::direct)) who.device_key = device->key;
        return stream::pair_stream_client(s, std::move(who), silent, std::move(body));
      }));
}

}  // namespace j8::daemon::core
