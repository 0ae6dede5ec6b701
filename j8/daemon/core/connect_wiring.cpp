#include "j8/daemon/core/connect_wiring.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/account/roster_pin.hpp"
#include "j8/daemon/connect/gossip.hpp"
#include "j8/daemon/connect/supervisor.hpp"
#include "j8/daemon/road/close_watch.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/road/origin.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "remote/net/z8uze/client.hpp"
#include "j8/daemon/core/stream_wiring.hpp"

namespace j8::daemon::core {

namespace asio = boost::asio;

std::shared_ptr<connect::ConnectService> make_connect_service(const std::shared_ptr<state::DaemonState>& state,
                                                              const std::filesystem::path& data_dir) {
  connect::ConnectHost host;
  host.data_dir = data_dir;
  std::weak_ptr<state::DaemonState> weak = state;
  host.kill_switch_engaged = [weak] {
    auto s = weak.lock();
    return s && s->kill_switch_engaged();
  };
  host.lan_peer = stream_lan_peer_hook(state);
  host.device_revoked = stream_revoked_hook(state);
  host.refresh_approval = [data_dir] { return account::pin_root_from_roster(data_dir); };
  host.account_ready = [weak, data_dir] {
    auto s = weak.lock();
    if (s && s->approvers) account::register_owner_approver(data_dir, *s->approvers);
  };
  host.gate.audit = state->audit;
  host.gate.browser_refusal = [](const http::Headers& h) { return browser_refusal(h); };
  host.gate.peer_account = [weak](const http::PeerAddress& p) -> asio::awaitable<connect::PeerVerdict> {
    auto s = weak.lock();
    auto peer_ip = IpAddress::parse(p.peer_ip);
    auto local_ip = IpAddress::parse(p.local_ip);
    if (!s || !s->tailnet || !peer_ip || !local_ip) {
      co_return connect::PeerVerdict{connect::PeerVerdict::Kind::unknown, "the connection's addresses are unknown"};
    }
    LocalOwner owner = co_await s->tailnet->local_owner(SocketAddress{*peer_ip, p.peer_port},
                                                        SocketAddress{*local_ip, p.local_port}, s->identity_proofs);
    if (std::holds_alternative<OwnerSame>(owner)) co_return connect::PeerVerdict{};
    if (auto* other = std::get_if<OwnerOther>(&owner)) {
      co_return connect::PeerVerdict{connect::PeerVerdict::Kind::other, other->text};
    }
    co_return connect::PeerVerdict{connect::PeerVerdict::Kind::unknown, std::get<OwnerUnknown>(owner).text};
  };
  host.gate.client_gone = [](http::PeerAddress p) -> asio::awaitable<void> {
    auto peer_ip = IpAddress::parse(p.peer_ip);
    auto local_ip = IpAddress::parse(p.local_ip);
    if (peer_ip && local_ip) {
      SocketAddress local{*local_ip, p.local_port}, remote{*peer_ip, p.peer_port};
      co_await wait_client_gone(local, remote);
    } else {
      // A connection that cannot be watched is never seen to go.
      for (;;) co_await async::sleep_for(std::chrono::hours(24));
    }
  };
  auto service = std::make_shared<connect::ConnectService>(std::move(host));
  // Requests that came over a device's stream name their device by id;
  // the gate asks the roster whether it may call this computer.
  std::weak_ptr<connect::ConnectRecord> record = service->record();
  state->lookup_account_device = [record](std::string_view id) -> std::optional<std::string> {
    auto r = record.lock();
    return r ? connect::approved_peer_name(*r->roster(), id) : std::nullopt;
  };
  return service;
}

void bind_connect_routes(http::Router& router, std::shared_ptr<connect::ConnectService> service) {
  router.bind<http::RouteId::connect_status>(http::adapt<http::State>([service](http::StatePtr) -> asio::awaitable<http::Response> {
                auto r = http::Response::json(200, connect::connect_status_json(*service->record()));
                co_return r;
              }));
  connect::GossipRoute gossip;
  gossip.kill_switch_engaged = service->host().kill_switch_engaged;
  gossip.held = service->held();
  std::weak_ptr<connect::ConnectRecord> record = service->record();
  gossip.roster = [record]() -> std::shared_ptr<connect::AccountRoster> {
    auto r = record.lock();
    return r ? r->roster() : nullptr;
  };
  gossip.open_client = [data = service->host().data_dir] {
    return z8uze::Client::open(data / z8uze::kStateFileName, "", "");
  };
  router.bind<http::RouteId::direct_gossip>(http::adapt<http::State, http::Ext<state::Caller>, http::WholeRequest>(
                                   [gossip](http::StatePtr, state::Caller caller, http::Request& request) {
                                     return connect::serve_gossip(gossip, caller, request);
                                   }));
}

void start_connect_service(const std::shared_ptr<state::DaemonState>& state) {
  connect::start_connect_supervisor(state->connect);
}

ConnectAppLink::ConnectAppLink(std::shared_ptr<connect::ConnectService> service,
                               std::shared_ptr<const http::Router> app, std::shared_ptr<j8::http::Server> server)
    : service_(std::move(service)) {
  service_->set_app(std::move(app), std::move(server));
}

ConnectAppLink::~ConnectAppLink() { service_->set_app(nullptr, nullptr); }

}  // namespace j8::daemon::core
