#include "j8/daemon/connect/supervisor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/dial_choice.hpp"
#include "j8/daemon/connect/dial_relay.hpp"
#include "j8/daemon/connect/dial_lan.hpp"
#include "j8/daemon/connect/discovery_files.hpp"
#include "j8/daemon/connect/gossip.hpp"
#include "j8/daemon/connect/home_request.hpp"
#include "j8/daemon/connect/lan_road.hpp"
#include "j8/daemon/connect/link_restart.hpp"
#include "j8/daemon/connect/live_link.hpp"
#include "j8/daemon/connect/path_watch.hpp"
#include "j8/daemon/connect/refresh.hpp"
#include "j8/daemon/connect/relay_road.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/j8home/http/front.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

std::filesystem::path state_path(const std::filesystem::path& data_dir) { return data_dir / z8uze::kStateFileName; }

}  // namespace

ConnectService::ConnectService(ConnectHost host)
    : host_(std::move(host)), record_(std::make_shared<ConnectRecord>(host_.data_dir)) {
  // Not weak_from_this: the service is not shared yet while it is built.
  invites_ = std::make_shared<DirectInvites>(host_.data_dir, [this] { return home(); });
}

std::shared_ptr<MemberShim> ConnectService::member_shim() {
  auto held = this->held();
  std::lock_guard lock(mu_);
  if (member_shim_) return member_shim_;
  std::weak_ptr<ConnectRecord> weak_record = record_;
  MemberShim::Options member;
  member.data_dir = host_.data_dir;
  member.held = std::move(held);
  member.links = [weak_record]() -> std::shared_ptr<LanLinks> {
    auto r = weak_record.lock();
    auto run = r ? r->running() : nullptr;
    return run ? run->lan_links : nullptr;
  };
  member.device_key = [weak_record](const std::string& id) -> std::optional<crypto::Key32> {
    auto r = weak_record.lock();
    auto peer = r ? r->roster()->find(id) : std::nullopt;
    if (!peer) return std::nullopt;
    return peer->key;
  };
  member_shim_ = std::make_shared<MemberShim>(std::move(member));
  return member_shim_;
}

ConnectService::~ConnectService() {
  invites_->stop();
  if (auto run = record_->exchange_running(nullptr)) stop_running(run);
  if (home_watch_) home_watch_->cancel();
}

void ConnectService::set_app(std::shared_ptr<const http::Router> app, std::shared_ptr<http::Server> stream_server) {
  const bool letting_go = !app && !stream_server;
  host_.app = std::move(app);
  host_.stream_server = std::move(stream_server);
  // The running layer serves other devices' streams into the application
  // and so holds it, whose routes hold this service: when the daemon lets go
  // of the application at shutdown, the layer ends with it.
  if (letting_go) {
    if (auto run = record_->exchange_running(nullptr)) stop_running(run);
  }
}

void ConnectService::install_home(std::shared_ptr<home::direct::DirectHome> home) {
  if (!home) return;
  {
    std::lock_guard lock(mu_);
    if (home_) return;
    home_ = home;
    home_handler_ = [home](http::Request& request) { return serve_home_request(home, "127.0.0.1", request); };
  }
  log::info(kLog, "Z8 Idadar: this computer is the home of account {}", home->account());
  auto held = this->held();
  if (auto* rt = async::Runtime::current()) {
    auto watch = async::spawn_cancellable(rt->executor(), watch_home_store_events(home, held, host_.device_revoked));
    std::lock_guard lock(mu_);
    home_watch_ = std::move(watch);
  }
  held->changed().raise();
}

std::shared_ptr<HeldRoster> ConnectService::held() {
  std::lock_guard lock(mu_);
  if (!held_) {
    std::weak_ptr<ConnectService> weak = weak_from_this();
    auto home = [weak]() -> std::shared_ptr<home::direct::DirectHome> {
      auto self = weak.lock();
      return self ? self->home() : nullptr;
    };
    held_ = std::make_shared<HeldRoster>(std::make_shared<direct::OwnerDeviceListCache>(host_.data_dir), home);
  }
  return held_;
}

std::shared_ptr<home::direct::DirectHome> ConnectService::home() const {
  std::lock_guard lock(mu_);
  return home_;
}

std::optional<http::Handler> ConnectService::home_handler() const {
  std::lock_guard lock(mu_);
  return home_handler_;
}

std::optional<std::uint16_t> ConnectService::shim_port() const {
  std::lock_guard lock(mu_);
  if (!shim_) return std::nullopt;
  return shim_->port();
}

asio::awaitable<void> ConnectService::direct_half(const ConnectConfig& config) {
  const std::uint16_t home_port = config.home_port.value_or(kDefaultHomePort);
  std::unique_ptr<AccountShim> old;
  bool need_shim = false;
  {
    std::lock_guard lock(mu_);
    if (shim_ && (shim_->port() != home_port || shim_->ended())) old = std::move(shim_);
    need_shim = !shim_;
  }
  old.reset();
  if (need_shim) {
    std::weak_ptr<ConnectService> weak = weak_from_this();
    ShimRoutes routes;
    routes.home = [weak]() -> std::optional<http::Handler> {
      auto self = weak.lock();
      return self ? self->home_handler() : std::nullopt;
    };
    routes.owner = [member = member_shim()](http::Request& request) { return member->serve(request); };
    auto started = start_account_shim(host_.gate, routes, home_port);
    std::lock_guard lock(mu_);
    if (auto* shim = std::get_if<std::unique_ptr<AccountShim>>(&started)) {
      shim_ = std::move(*shim);
      last_direct_error_.reset();
      log::info(kLog, "Z8 Idadar: account shim on 127.0.0.1:{}", shim_->port());
    } else {
      auto text = fmt::format(
          "Z8 Idadar cannot run: 127.0.0.1:{} is not available to j8d ({}). Another program, possibly of another "
          "account on this computer, may be listening there; Z8 Idadar stays off until the port is free",
          home_port, std::get<std::string>(started));
      if (last_direct_error_ != text) log::error(kLog, "{}", text);
      last_direct_error_ = text;
    }
  }

  // The home store is looked for once per process; a later set-up
  // installs its own.
  if (!home() && !home_looked_for_.load()) {
    auto data = host_.data_dir;
    auto open_home = [data]() -> std::shared_ptr<home::direct::DirectHome> {
      std::error_code ec;
      if (!std::filesystem::exists(data / "home" / "home.db", ec)) return nullptr;
      if (!std::filesystem::exists(state_path(data), ec)) return nullptr;
      auto client = z8uze::Client::open(state_path(data), "", "");
      auto keys = client->device_keys();
      home::direct::OwnerKeys owner{keys.identity(), keys.x_secret(), keys.x_seq()};
      return home::direct::open_direct_home(data, owner);
    };
    try {
      auto found = co_await async::run_blocking(open_home);
      home_looked_for_ = true;
      install_home(found);
    } catch (const std::exception& e) {
      log::warn(kLog, "Z8 Idadar: the home store is not available: {}", error_chain(e));
    }
  }
}

void ConnectService::stop_running(const std::shared_ptr<Running>& run) {
  if (run && run->stop) run->stop();
}

// The parts of one run that must end together.
struct ConnectService::Layer {
  std::unique_ptr<LanDiscovery> discovery;
  std::shared_ptr<LanRoad> lan;
  std::shared_ptr<LanDialTransport> lan_dial;
  std::unique_ptr<DialEndpoint> endpoint;
  std::optional<async::TaskHandle> refresh;
  std::unique_ptr<RelayRoad> relay;
  std::shared_ptr<RelayDialTransport> relay_dial;
  std::optional<async::TaskHandle> gossip;
  // The account service's live link (cloud accounts).
  std::unique_ptr<LiveLink> live;
  // Every network change of this run goes through it.
  std::shared_ptr<LinkRestarts> restarts;
  // Tells `restarts` when the machine's network path changed.
  std::unique_ptr<PathWatch> path_watch;
  ~Layer() {
    path_watch.reset();
    live.reset();
    if (refresh) refresh->cancel();
    if (gossip) gossip->cancel();
    if (lan) lan->stop();
    if (lan_dial) lan_dial->stop();
    endpoint.reset();
    relay.reset();
    if (relay_dial) relay_dial->close();
  }
};

// The home-network road: the LAN server serving other devices' streams,
// and the dial transport that reaches them.
asio::awaitable<void> ConnectService::start_lan(std::shared_ptr<Layer> layer, Running& run, z8uze::Client& client,
                                                const ConnectConfig& config) {
  std::weak_ptr<Layer> weak_layer = layer;
  auto keys = client.device_keys();
  auto roster = record_->roster();
  std::weak_ptr<ConnectService> weak_self = weak_from_this();
  LanRoadOptions o;
  o.account_id = run.account_id;
  o.device_id = run.device_id;
  o.private_key = keys.x_secret();
  o.public_key = keys.x_public();
  o.port = config.direct_port.value_or(kDefaultDirectPort);
  o.interfaces = config.direct_interfaces.value_or(std::vector<std::string>{});
  o.roster = roster;
  o.app = host_.app;
  o.home.kill_switch_engaged = host_.kill_switch_engaged;
  o.home.roster = roster;
  o.home.home = [weak_self]() -> std::shared_ptr<home::direct::DirectHome> {
    auto self = weak_self.lock();
    return self ? self->home() : nullptr;
  };
  o.home.audit = host_.gate.audit;
  if (o.app) {
    layer->lan = co_await LanRoad::start(std::move(o));
    layer->lan->registry()->set_observer(host_.lan_peer);
    std::weak_ptr<LanRoad> weak_lan = layer->lan;
    run.listening = layer->lan->listening();
    run.lan_home = layer->lan->home_status();
    run.listening_now = [weak_lan] {
      auto l = weak_lan.lock();
      return l ? l->listening() : std::vector<std::string>{};
    };
    run.lan_home_now = [weak_lan]() -> std::optional<SocketStatus> {
      auto l = weak_lan.lock();
      if (!l) return std::nullopt;
      return l->home_status();
    };
    run.sources_now = [weak_lan] {
      std::vector<std::string> out;
      if (auto l = weak_lan.lock()) {
        for (const auto& a : l->registry()->addresses()) out.push_back(a.to_string());
      }
      return out;
    };
  }

  LanDialOptions d;
  d.self = LanSelf{run.account_id, run.device_id, keys.x_secret()};
  auto data = host_.data_dir;
  const std::uint16_t direct_port = config.direct_port.value_or(kDefaultDirectPort);
  d.candidates = [weak_layer, data, direct_port](const std::string& id) {
    std::vector<SocketV4> out;
    auto l = weak_layer.lock();
    if (auto* discovery = l ? l->discovery.get() : nullptr) {
      out = discovery->candidate_addresses(id);
      if (auto p = discovery->presence(id)) {
        for (const auto& a : p->addresses) out.push_back(a);
      }
    }
    // The owner's computer, as the join left it.
    if (auto b = read_direct_bootstrap(data); b && b->mac_ed == id) {
      for (const auto& a : bootstrap_dial_addresses(*b, direct_port)) out.push_back(a);
    }
    return out;
  };
  d.reached = [weak_layer](const std::string& id, SocketV4 a) {
    auto l = weak_layer.lock();
    if (l && l->discovery) l->discovery->remember(id, a);
  };
  layer->lan_dial = std::make_shared<LanDialTransport>(std::move(d));
  run.lan_links = layer->lan_dial;
}

// A network change restarts the run's links: counted, the listeners and
// the discovery follow the addresses, every open link closes, the relay
// sockets dial again. Nothing once the run has ended: a later run has links
// of its own.
std::shared_ptr<LinkRestarts> ConnectService::link_restarts(const std::shared_ptr<Layer>& layer) {
  std::weak_ptr<ConnectRecord> weak_record = record_;
  std::weak_ptr<Layer> weak_layer = layer;
  LinkRestarts::Options o;
  o.restart = [weak_record, weak_layer] {
    auto l = weak_layer.lock();
    if (!l) return;
    if (auto r = weak_record.lock()) r->note_network_change();
    if (l->lan_dial) l->lan_dial->close_all();
    if (l->discovery) l->discovery->refresh();
    if (auto lan = l->lan) async::spawn(async::Runtime::current()->executor(), lan->relisten());
    if (l->relay) l->relay->redial();
    if (l->relay_dial) l->relay_dial->nudge_all();
  };
  return LinkRestarts::create(std::move(o));
}

asio::awaitable<std::shared_ptr<Running>> ConnectService::start_layer(const ConnectSettings& settings) {
  auto data = host_.data_dir;
  auto open_client = [data] { return z8uze::Client::open(state_path(data), "", ""); };
  std::shared_ptr<z8uze::Client> client;
  try {
    client = co_await async::run_blocking(open_client);
  } catch (const std::exception& e) {
    throw j8::Error(fmt::format("cannot open the J8 account state: {}", error_chain(e)));
  }
  auto account = client->account_id();
  if (!account) throw j8::Error("this device has no J8 account session");

  bool lan = settings.mode != ConnectMode::cloud && is_loopback_server_url(client->server());
  auto roster = record_->roster();
  if (lan) {
    roster->set_max_age(std::chrono::seconds(ConnectConfig::load(data).roster_max_age_s.value_or(604'800)));
  } else {
    roster->set_max_age(600s);
  }
  roster->set_self_id(client->device_id());
  // In home-network mode a list is as fresh as the owner's last word (the
  // held roster's clock), from the first download on.
  RefreshClock list_clock;
  if (lan) {
    auto held = this->held();
    auto load = [held, client] { held->load_once(*client); };
    co_await async::run_blocking(std::move(load));
    list_clock = [held] { return held->clock(); };
  }
  auto fetch = [client, roster, list_clock] { return refresh_device_list_step(client, roster, list_clock); };
  auto fetched = co_await async::run_blocking(std::move(fetch));
  if (auto* failed = std::get_if<std::string>(&fetched))
    log::warn(kLog, "R8 Aririre: device list not available yet ({}); will retry", *failed);

  auto run = std::make_shared<Running>();
  run->mode = settings.mode;
  run->settings_key = settings.settings_key;
  run->account_id = *account;
  run->device_id = client->device_id();
  run->relay_url = settings.relay_url;
  run->home = SocketStatus{SocketStatus::Kind::up, 0, 0, {}};

  auto layer = std::make_shared<Layer>();
  layer->restarts = link_restarts(layer);
  PathWatchOptions watch;
  watch.on_change = [restarts = std::weak_ptr<LinkRestarts>(layer->restarts),
                     ex = async::Runtime::current()->executor()](std::string_view) {
    asio::post(ex, [restarts] {
      if (auto r = restarts.lock()) r->request();
    });
  };
  layer->path_watch = PathWatch::start(std::move(watch));
  if (settings.mode != ConnectMode::direct) {
    auto keys = client->device_keys();
    auto authorizer = account_dial_authorizer(client);
    if (auto server = host_.stream_server) {
      RelayRoadParams rp;
      rp.relay_url = settings.relay_url;
      rp.account_id = *account;
      rp.device_id = client->device_id();
      rp.private_key = keys.x_secret();
      rp.roster = roster;
      rp.authorizer = authorizer;
      rp.server = server;
      layer->relay = RelayRoad::start(std::move(rp));
      RelayRoad* road = layer->relay.get();
      // Read under the record's lock while this run is current; the run's
      // stop takes the record out first.
      std::weak_ptr<Layer> weak_layer = layer;
      run->home_now = [weak_layer, road]() {
        auto l = weak_layer.lock();
        return l ? road->status() : SocketStatus{SocketStatus::Kind::stopped, 0, 0, {}};
      };
      run->counters_now = [weak_layer, road](SessionCounters& c) {
        if (auto l = weak_layer.lock()) road->add_counters(c);
      };
    } else {
      run->home = SocketStatus{SocketStatus::Kind::failed, 0, 0, "this daemon serves no streams"};
    }
    RelayClientParams cp;
    cp.relay_url = relay_websocket_url(settings.relay_url);
    cp.account_id = *account;
    cp.device_id = client->device_id();
    cp.private_key = keys.x_secret();
    cp.roster = roster_lookup(roster);
    cp.authorizer = authorizer;
    layer->relay_dial = std::make_shared<RelayDialTransport>(std::move(cp));
  }
  auto config = ConnectConfig::load(data);
  if (settings.mode != ConnectMode::cloud && config.mdns.value_or(true)) {
    LanDiscovery::Options o;
    o.roster = roster;
    o.own_key = client->device_keys().x_public();
    o.announce_port = config.direct_port.value_or(kDefaultDirectPort);
    o.interfaces = config.direct_interfaces.value_or(std::vector<std::string>{});
    o.data_dir = data;
    auto started = LanDiscovery::start(std::move(o));
    if (auto* d = std::get_if<std::unique_ptr<LanDiscovery>>(&started)) {
      layer->discovery = std::move(*d);
    } else {
      log::warn(kLog, "{}", std::get<std::string>(started));
    }
  }
  if (settings.mode != ConnectMode::cloud) co_await start_lan(layer, *run, *client, config);
  auto ctx = std::make_shared<DialContext>();
  if (layer->discovery) {
    std::weak_ptr<Layer> weak_layer = layer;
    ctx->lan_presence = [weak_layer](const std::string& id) -> std::optional<FoundRecord> {
      auto l = weak_layer.lock();
      return l && l->discovery ? l->discovery->presence(id) : std::nullopt;
    };
  }
  ctx->gate = host_.gate;
  ctx->record = record_;
  DialRoads roads;
  roads.mode = settings.mode;
  roads.lan = layer->lan_dial;
  roads.relay = layer->relay_dial;
  ctx->transport = choose_dial_road(std::move(roads));
  std::weak_ptr<ConnectRecord> weak_record = record_;
  std::weak_ptr<Layer> weak_net = layer;
  ctx->network_changed = [restarts = layer->restarts] { return !restarts->request(); };
  auto transport = ctx->transport;
  run->transport = transport;
  run->dial_clients = [transport] { return transport->cached_count(); };
  auto started = start_dial_endpoint(ctx, settings.local_port);
  if (auto* ep = std::get_if<std::unique_ptr<DialEndpoint>>(&started)) {
    run->local_endpoint = socket_address_text("127.0.0.1", (*ep)->port());
    layer->endpoint = std::move(*ep);
  } else {
    log::warn(kLog, "R8 Aririre: the loopback dial endpoint is not available: {}", std::get<std::string>(started));
  }
  RefreshHooks hooks;
  hooks.wake = [weak_record]() {
    auto r = weak_record.lock();
    return r ? r->change_event() : std::make_shared<async::Event>();
  };
  hooks.changed = [weak_net]() {
    if (auto l = weak_net.lock(); l && l->relay) l->relay->recheck();
  };
  hooks.clock = list_clock;
  layer->refresh = async::spawn_cancellable(async::Runtime::current()->executor(),
                                            refresh_loop(client, roster, lan ? 30s : 60s, std::move(hooks)));
  if (!lan) {
    // Roster news arrive over the live link at once; the period above is
    // only the fallback. Neither hook holds the run: its end joins them.
    LiveLinkHooks live;
    live.list_changed = [weak_record] {
      if (auto r = weak_record.lock()) r->signal_change();
    };
    std::weak_ptr<j8::connect::HomeSocket> home;
    if (layer->relay) home = layer->relay->home_socket();
    live.removed = [weak_record, home] {
      if (auto h = home.lock()) h->set_accepting(false);
      if (auto r = weak_record.lock()) {
        r->set_status({ConnectStatus::Kind::failed, "this device was removed from its J8 account"});
      }
    };
    layer->live = LiveLink::start(client, std::move(live));
  }
  if (settings.mode != ConnectMode::cloud) {
    // Roster gossip with the other computers of the account.
    auto held = this->held();
    auto load = [held, client] { held->load_once(*client); };
    co_await async::run_blocking(std::move(load));
    GossipLoop gossip{held, client, roster, ctx->transport};
    // Only devices the home-network road knows an address of.
    std::weak_ptr<Layer> weak_gossip = layer;
    gossip.has_lan_address = [weak_gossip, data](const std::string& id) {
      auto l = weak_gossip.lock();
      if (!l || !l->lan_dial) return false;
      if (auto* d = l->discovery.get(); d && (d->presence(id) || !d->candidate_addresses(id).empty())) return true;
      auto b = read_direct_bootstrap(data);
      return b && b->mac_ed == id;
    };
    layer->gossip = async::spawn_cancellable(async::Runtime::current()->executor(),
                                             run_roster_gossip_loop(std::move(gossip)));
  }
  run->stop = [layer]() mutable { layer.reset(); };
  co_return run;
}

asio::awaitable<void> ConnectService::run_connect() {
  const auto& data = host_.data_dir;
  std::optional<std::string> reason;
  try {
    auto config = ConnectConfig::load(data);
    auto mode = connect_mode(data, config);
    if (auto* m = std::get_if<ConnectMode>(&mode); m && *m != ConnectMode::cloud) co_await direct_half(config);
  } catch (const std::exception&) {
    // The settings snapshot below reports the same problem.
  }
  {
    std::lock_guard lock(mu_);
    reason = last_direct_error_;
  }

  std::optional<ConnectSettings> settings;
  if (!reason) {
    bool engaged = host_.kill_switch_engaged();
    auto open = [data, engaged, refresh = host_.refresh_approval, ready = host_.account_ready] {
      auto s = open_connect_settings(data, engaged, refresh);
      if (ready && std::holds_alternative<ConnectSettings>(s)) ready();
      return s;
    };
    try {
      auto s = co_await async::run_blocking(open);
      if (auto* r = std::get_if<std::string>(&s)) {
        reason = *r;
      } else {
        settings = std::get<ConnectSettings>(std::move(s));
      }
    } catch (const std::exception& e) {
      reason = fmt::format("internal error: {}", error_chain(e));
    }
  }

  auto running = record_->running();
  if (reason) {
    if (!running) {
      record_->set_status({ConnectStatus::Kind::off, *reason});
      co_return;
    }
    log::warn(kLog, "R8 Aririre stops: {}", *reason);
    if (*reason == kKillSwitchReason) co_await async::sleep_for(1s);
    stop_running(record_->exchange_running(nullptr, ConnectStatus{ConnectStatus::Kind::off, *reason}));
    co_return;
  }
  if (running && running->settings_key == settings->settings_key) co_return;
  if (running) {
    log::info(kLog, "R8 Aririre: configuration changed, restarting");
    stop_running(record_->exchange_running(nullptr, ConnectStatus{ConnectStatus::Kind::connecting, {}}));
  }
  record_->set_status({ConnectStatus::Kind::connecting, {}});
  try {
    auto run = co_await start_layer(*settings);
    record_->exchange_running(run, ConnectStatus{ConnectStatus::Kind::up, {}});
    log::info(kLog, "R8 Aririre: up in mode {}", mode_text(settings->mode));
  } catch (const std::exception& e) {
    auto text = error_chain(e);
    log::warn(kLog, "R8 Aririre could not start: {}", text);
    record_->set_status({ConnectStatus::Kind::failed, text});
  }
}

namespace {

asio::awaitable<void> supervise(std::shared_ptr<ConnectService> service) {
  while (true) {
    auto change = service->record()->change_event();
    try {
      co_await service->run_connect();
    } catch (const std::exception& e) {
      log::warn(kLog, "R8 Aririre: a connect pass failed: {}", error_chain(e));
    }
    co_await async::with_timeout(3s, change->wait());
  }
}

}  // namespace

boost::json::object ConnectService::direct_status() {
  auto home = this->home();
  boost::json::object o;
  o["role"] = home ? "home" : "member";
  if (auto port = shim_port()) {
    o["shim"] = socket_address_text("127.0.0.1", *port);
  } else {
    o["shim"] = nullptr;
  }
  o["listening"] = boost::json::array{};
  o["join_open"] = home && invites_->join_open();
  std::uint64_t epoch = 0;
  try {
    epoch = held()->epoch();
  } catch (const std::exception& e) {
    log::debug(kLog, "Z8 Idadar: no roster epoch for the status: {}", error_chain(e));
  }
  o["roster_epoch"] = epoch;
  o["authenticated_sources"] = boost::json::array{};
  ConnectConfig config;
  try {
    config = ConnectConfig::load(host_.data_dir);
  } catch (const std::exception&) {
    // The settings' own fault is reported by the connect pass.
  }
  o["mdns"] = config.mdns.value_or(true);
  o["roster_max_age_s"] = config.roster_max_age_s.value_or(604'800);
  return o;
}

void start_connect_supervisor(std::shared_ptr<ConnectService> service) {
  if (service->record()->started.exchange(true)) return;
  std::weak_ptr<ConnectService> weak = service;
  service->record()->direct_status = [weak] {
    auto self = weak.lock();
    return self ? self->direct_status() : boost::json::object{};
  };
  async::spawn(supervise(std::move(service)));
}

}  // namespace j8::daemon::connect
