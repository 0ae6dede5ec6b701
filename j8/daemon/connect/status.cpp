#include "j8/daemon/connect/status.hpp"

#include <fmt/format.h>

namespace j8::daemon::connect {

namespace json = boost::json;

ConnectRecord::ConnectRecord(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), roster_(std::make_shared<AccountRoster>(std::chrono::seconds(600))) {}

ConnectStatus ConnectRecord::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ConnectRecord::set_status(ConnectStatus s) {
  std::lock_guard lock(mu_);
  status_ = std::move(s);
}

std::shared_ptr<Running> ConnectRecord::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::shared_ptr<Running> ConnectRecord::exchange_running(std::shared_ptr<Running> next,
                                                         std::optional<ConnectStatus> status) {
  std::lock_guard lock(mu_);
  std::swap(running_, next);
  if (status) status_ = std::move(*status);
  return next;
}

bool ConnectRecord::note_network_change() {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  ++network_changes_;
  std::lock_guard last(last_mu_);
  last_change_ = std::chrono::system_clock::now();
  return true;
}

void ConnectRecord::signal_change() {
  std::shared_ptr<async::Event> fired;
  {
    std::lock_guard lock(signal_mu_);
    fired = std::exchange(change_, std::make_shared<async::Event>());
  }
  fired->set();
}

std::shared_ptr<async::Event> ConnectRecord::change_event() const {
  std::lock_guard lock(signal_mu_);
  return change_;
}

std::string socket_address_text(const std::string& ip, std::uint16_t port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

namespace {

std::string_view socket_state_text(SocketStatus::Kind k) {
  switch (k) {
    case SocketStatus::Kind::connecting: return "connecting";
    case SocketStatus::Kind::up: return "up";
    case SocketStatus::Kind::failed: return "failed";
    case SocketStatus::Kind::stopped: return "off";
  }
  return "off";
}

std::string configured_mode(const std::filesystem::path& data_dir) {
  try {
    auto config = ConnectConfig::load(data_dir);
    auto m = connect_mode(data_dir, config);
    if (auto* mode = std::get_if<ConnectMode>(&m)) return std::string(mode_text(*mode));
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace

json::object connect_status_json(const ConnectRecord& r) {
  std::lock_guard lock(r.mu_);
  const auto& run = r.running_;
  const auto& st = r.status_;
  using K = ConnectStatus::Kind;
  json::object o;
  if (run) {
    o["enabled"] = true;
  } else {
    o["enabled"] = st.kind == K::connecting || st.kind == K::failed || (st.kind == K::off && st.text == kKillSwitchReason);
  }
  const SocketStatus home = run && run->home_now ? run->home_now() : run ? run->home : SocketStatus{};
  if (run) {
    o["state"] = socket_state_text(home.kind);
    if (home.kind == SocketStatus::Kind::failed) {
      o["detail"] = home.error;
    } else if (home.kind == SocketStatus::Kind::stopped) {
      o["detail"] = "stopped";
    } else {
      o["detail"] = nullptr;
    }
  } else {
    switch (st.kind) {
      case K::off: o["state"] = "off"; o["detail"] = st.text; break;
      case K::connecting: o["state"] = "connecting"; o["detail"] = nullptr; break;
      case K::up: o["state"] = "off"; o["detail"] = nullptr; break;
      case K::failed: o["state"] = "failed"; o["detail"] = st.text; break;
    }
  }
  o["trusted_devices"] = r.roster_->size();
  o["trust"] = r.roster_->is_stale() ? "stale" : (r.roster_->has_list() ? "ok" : "none");
  o["network_changes"] = r.network_changes_.load();
  o["relay"] = nullptr;
  o["local_endpoint"] = nullptr;
  o["mode"] = run ? std::string(mode_text(run->mode)) : configured_mode(r.data_dir_);
  if (run) {
    o["account"] = run->account_id;
    o["device_id"] = run->device_id;
    if (run->mode != ConnectMode::direct) {
      if (auto host = url_host(run->relay_url)) o["relay"] = *host;
    }
    if (run->mode != ConnectMode::cloud) {
      json::object d = r.direct_status ? r.direct_status() : json::object{};
      json::array sources;
      for (const auto& a : run->sources_now ? run->sources_now() : std::vector<std::string>{}) sources.emplace_back(a);
      d["authenticated_sources"] = std::move(sources);
      auto lan_home = run->lan_home_now ? run->lan_home_now() : run->lan_home;
      d["state"] = lan_home ? socket_state_text(lan_home->kind) : "off";
      if (lan_home && lan_home->kind == SocketStatus::Kind::up) d["sessions"] = lan_home->sessions;
      json::array listening;
      for (const auto& a : run->listening_now ? run->listening_now() : run->listening) listening.emplace_back(a);
      d["listening"] = std::move(listening);
      o["direct"] = std::move(d);
    }
    if (run->local_endpoint) o["local_endpoint"] = *run->local_endpoint;
    if (home.kind == SocketStatus::Kind::up) {
      o["generation"] = home.generation;
      o["sessions"] = home.sessions;
    }
    SessionCounters c;
    c.resumes = run->counters->resumes.load();
    c.retransmitted = run->counters->retransmitted.load();
    c.rto_fires = run->counters->rto_fires.load();
    c.bytes_tx = run->counters->bytes_tx.load();
    c.bytes_rx = run->counters->bytes_rx.load();
    if (run->counters_now) run->counters_now(c);
    json::object stats;
    stats["resumes"] = c.resumes.load();
    stats["retransmitted"] = c.retransmitted.load();
    stats["rto_fires"] = c.rto_fires.load();
    stats["bytes_tx"] = c.bytes_tx.load();
    stats["bytes_rx"] = c.bytes_rx.load();
    o["stats"] = std::move(stats);
    o["dial_clients"] = run->dial_clients();
  }
  std::lock_guard last(r.last_mu_);
  if (r.last_change_) {
    auto now = std::chrono::system_clock::now();
    auto ago = now > *r.last_change_ ? std::chrono::duration_cast<std::chrono::seconds>(now - *r.last_change_).count() : 0;
    o["last_network_change_s_ago"] = ago;
  }
  return o;
}

}  // namespace j8::daemon::connect
