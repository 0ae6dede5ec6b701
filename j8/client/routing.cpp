#include "j8/client/routing.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/fs/data_dir.hpp"
#include "base/json/member.hpp"
#include "j8/client/http.hpp"
#include "j8/client/names.hpp"
#include "base/device_records/connect_config.hpp"
#include "platform/loopback_gate.hpp"

namespace j8::client {

namespace json = boost::json;

namespace {

using device_records::PeerStatus;
using device_records::Status;
using platform::TailnetConnection;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Every node of the status, Self first, then the peers in map order.
std::vector<const PeerStatus*> all_nodes(const Status& s) {
  std::vector<const PeerStatus*> out;
  if (s.Self) out.push_back(&*s.Self);
  for (const auto& [k, p] : s.Peer) out.push_back(&p);
  return out;
}

std::string dns_name(const PeerStatus& n) { return std::string(drop_trailing_dots(n.DNSName)); }

std::string conflict_sentence(std::string_view name, std::string_view tailnet_name, const std::vector<std::string>& ids) {
  return fmt::format(
      "{} is the name of a device on your tailnet ({}) and also of a device in your J8 account ({}). J8 does not assume "
      "they are the same machine. Use {} for the tailnet one or the account device id for the account one",
      name, tailnet_name, join(ids, ", "), tailnet_name);
}

TargetTailnet tailnet_target(std::string_view name, const Status& s, const PeerStatus& node) {
  const bool self = s.Self && &*s.Self == &node;
  if (!is_own_tailnet_node(s, node))
    throw j8::Error(fmt::format(
        "device {} ({}) is not one of your own devices (it is tag-owned or belongs to another tailnet user); J8 only "
        "talks to your own devices",
        name, dns_name(node)));
  if (!self && !node.Online) throw j8::Error(fmt::format("device {} is offline on the tailnet", node.short_name()));
  auto ip = node.ipv4();
  if (!ip) throw j8::Error(fmt::format("device {} has no tailnet IPv4 address", node.short_name()));
  return TargetTailnet{node.short_name(), dns_name(node), *ip, self};
}

}  // namespace

ConnectDevices ConnectDevices::from_value(const json::value& v, std::uint16_t port) {
  ConnectDevices out;
  out.port = port;
  auto* o = v.if_object();
  if (!o) return out;
  if (auto* d = o->if_contains("devices"); d && d->is_array()) {
    for (const auto& el : d->get_array()) {
      auto* e = el.if_object();
      if (!e) continue;
      std::string id = j8::json::member_text(*e, "id");
      if (id.empty()) continue;
      out.devices.push_back({std::move(id), j8::json::member_text(*e, "name"), j8::json::member_text(*e, "os")});
    }
  }
  if (auto* s = o->if_contains("self"); s && s->is_object()) {
    std::string id = j8::json::member_text(s->get_object(), "id");
    if (!id.empty()) out.self = ConnectSelf{std::move(id), j8::json::member_text(s->get_object(), "name")};
  }
  return out;
}

const PeerStatus* find_tailnet_node(const Status& s, std::string_view name) {
  const std::string key = tailnet_key(name);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(key, ec);
  auto nodes = all_nodes(s);
  if (!ec) {
    for (const auto* n : nodes)
      for (const auto& ip : n->TailscaleIPs) {
        boost::system::error_code ec2;
        auto a = boost::asio::ip::make_address(ip, ec2);
        if (!ec2 && a == addr) return n;
      }
    return nullptr;
  }
  for (const auto* n : nodes)
    if (unicode_lower(dns_name(*n)) == key) return n;
  std::vector<const PeerStatus*> named;
  for (const auto* n : nodes)
    if (!n->DNSName.empty() && unicode_lower(n->short_name()) == key) named.push_back(n);
  if (named.size() == 1) return named[0];
  if (named.size() >= 2) return nullptr;
  std::vector<const PeerStatus*> loose;
  for (const auto* n : nodes)
    if (unicode_lower(n->short_name()) == key || unicode_lower(n->HostName) == key) loose.push_back(n);
  return loose.size() == 1 ? loose[0] : nullptr;
}

bool is_tagged(const Status& s, const PeerStatus& node) {
  if (!node.Tags.empty()) return true;
  auto it = s.User.find(std::to_string(node.UserID));
  return it != s.User.end() && it->second.LoginName == "tagged-devices";
}

bool is_own_tailnet_node(const Status& s, const PeerStatus& node) {
  if (!s.Self) return false;
  if (&*s.Self == &node) return true;
  if (is_tagged(s, node)) return false;
  return node.UserID != 0 && node.UserID == s.Self->UserID;
}

bool is_lan_socket_address(std::string_view cur_addr) {
  auto colon = cur_addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(cur_addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
  std::string_view port = cur_addr.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return false;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
           (b[0] == 169 && b[1] == 254);
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::vector<TailnetDevice> tailnet_devices(const Status& s, bool include_tagged) {
  std::vector<TailnetDevice> out;
  auto row_of = [&](const PeerStatus& n) {
    TailnetDevice d;
    d.name = n.short_name();
    d.os = n.OS;
    d.tailnet_name = dns_name(n);
    d.ip = n.ipv4();
    d.tagged = is_tagged(s, n);
    return d;
  };
  if (s.Self) {
    TailnetDevice d = row_of(*s.Self);
    d.online = true;
    d.is_self = true;
    d.lan = true;
    d.connection = TailnetConnection::local;
    out.push_back(std::move(d));
  }
  std::vector<TailnetDevice> peers;
  for (const auto& [k, p] : s.Peer) {
    TailnetDevice d = row_of(p);
    if (d.tagged && !include_tagged) continue;
    d.online = p.Online;
    d.connection = platform::peer_connection(p);
    d.lan = p.Online && is_lan_socket_address(p.CurAddr);
    peers.push_back(std::move(d));
  }
  std::stable_sort(peers.begin(), peers.end(), tailnet_row_order);
  for (auto& p : peers) out.push_back(std::move(p));
  return out;
}

bool tailnet_row_order(const TailnetDevice& a, const TailnetDevice& b) {
  // std::string compares as unsigned bytes, a prefix first.
  return unicode_lower(a.name) < unicode_lower(b.name);
}

std::pair<std::string, bool> tailnet_route_label(const std::optional<Status>& s, std::string_view short_name) {
  if (!s) return {"tailnet", true};
  for (const auto& row : tailnet_devices(*s, true)) {
    if (row.name != short_name) continue;
    switch (row.connection) {
      case TailnetConnection::local: return {"local", true};
      case TailnetConnection::offline: return {"offline", false};
      case TailnetConnection::direct: return {row.lan ? "lan" : "tailnet-direct", true};
      case TailnetConnection::peer_relay: return {"tailnet-relayed", true};
      case TailnetConnection::relay: return {"tailnet-relayed", false};
      case TailnetConnection::unknown: return {"tailnet", true};
    }
  }
  return {"tailnet", true};
}

DeviceTarget resolve_device_name(std::string_view name, const std::optional<Status>& status,
                                 const std::optional<ConnectDevices>& list) {
  const PeerStatus* node = status ? find_tailnet_node(*status, name) : nullptr;
  const bool on_tailnet = node != nullptr;
  const bool node_is_self = on_tailnet && status->Self && &*status->Self == node;

  const ConnectDevice* exact = nullptr;
  std::vector<const ConnectDevice*> matches;
  bool self_matches = false;
  if (list) {
    for (const auto& d : list->devices)
      if (d.id == name) {
        exact = &d;
        break;
      }
    if (!exact)
      for (const auto& d : list->devices)
        if (account_name_eq(d.name, name)) matches.push_back(&d);
    self_matches = list->self && (list->self->id == name || account_name_eq(list->self->name, name));
  }

  if (exact) return TargetAccountDevice{exact->id, exact->name};
  if (!matches.empty() && on_tailnet) {
    std::vector<std::string> ids;
    for (auto* m : matches) ids.push_back(m->id);
    throw j8::Error(conflict_sentence(name, dns_name(*node), ids));
  }
  if (matches.size() == 1) return TargetAccountDevice{matches[0]->id, matches[0]->name};
  if (matches.size() >= 2) {
    std::vector<std::string> parts;
    for (auto* m : matches) parts.push_back(fmt::format("{} ({})", m->name, m->id));
    throw j8::Error(fmt::format("several devices in your J8 account are named {}: {}; use the device id", name,
                                join(parts, ", ")));
  }
  if (self_matches && on_tailnet && !node_is_self)
    throw j8::Error(conflict_sentence(name, dns_name(*node), {list->self->id}));
  if (on_tailnet) return tailnet_target(name, *status, *node);
  if (self_matches)
    return TargetThisMachine{list->self->id, list->self->name.empty() ? std::string(name) : list->self->name};
  if (status || list) {
    std::vector<std::string> known;
    if (status)
      for (const auto& row : tailnet_devices(*status, false)) known.push_back(row.name);
    if (list)
      for (const auto& d : list->devices) known.push_back(fmt::format("{} (account, id {})", d.name, d.id));
    throw j8::Error(fmt::format("unknown device {}; known devices: {}", name, join(known, ", ")));
  }
  throw j8::Error(fmt::format(
      "unknown device {}: neither Tailscale nor R8 Aririre is available on this machine (is Tailscale running, or is "
      "this machine signed in to an J8 account? see `j8 connect`)",
      name));
}

std::uint16_t dial_port() {
  try {
    auto c = device_records::ConnectConfig::load(fs::data_dir());
    if (c.local_port) return *c.local_port;
  } catch (const std::exception&) {
  }
  return 7314;
}

boost::asio::awaitable<std::optional<json::value>> get_loopback_json(std::string path, std::uint16_t port) {
  HttpRequest r;
  r.method = "GET";
  r.ip = "127.0.0.1";
  r.port = port;
  r.target = std::move(path);
  r.connect_limit = std::chrono::seconds(2);
  r.limit = std::chrono::seconds(5);
  via_loopback_gate(r);
  HttpAnswer a;
  try {
    a = co_await http_exchange(std::move(r));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (a.status < 200 || a.status > 299) co_return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(a.body, ec);
  if (ec) co_return std::nullopt;
  co_return v;
}

boost::asio::awaitable<std::optional<ConnectDevices>> fetch_connect_devices(std::uint16_t port) {
  // Every failure means R8 Aririre is not available here; a refusal of the
  // gate stays in its note for route choice to name.
  auto v = co_await get_loopback_json(std::string("/v1/connect/devices"), port);
  if (!v) co_return std::nullopt;
  co_return ConnectDevices::from_value(*v, port);
}

boost::asio::awaitable<bool> local_daemon_down(const std::optional<Status>& status) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/v1/info";
  r.port = daemon_port();
  r.connect_limit = std::chrono::seconds(2);
  r.limit = std::chrono::seconds(5);
  const bool loopback = !status || !status->Self || !status->Self->ipv4() || connect_only_configured();
  r.ip = loopback ? "127.0.0.1" : *status->Self->ipv4();
  if (loopback) via_loopback_gate(r);
  try {
    co_await http_exchange(std::move(r));
  } catch (const TransportError& e) {
    // A daemon too busy to answer in time is still running.
    if (e.kind() == TransportKind::connect) co_return true;
    co_return loopback && e.kind() != TransportKind::timeout &&
              platform::loopback_gate_unreachable(daemon_port()).has_value();
  }
  co_return false;
}

boost::asio::awaitable<DeviceRoute> resolve_device_route(std::string name) {
  // Tailscale and R8 Aririre are asked at once; neither answer depends on
  // the other.
  std::optional<Status> status;
  const std::uint16_t port = dial_port();
  std::optional<ConnectDevices> list;
  std::vector<boost::asio::awaitable<void>> asks;
  asks.push_back([](std::optional<Status>& out) -> boost::asio::awaitable<void> {
    try {
      out = co_await platform::tailscale_status();
    } catch (const std::exception&) {
    }
  }(status));
  asks.push_back([](std::optional<ConnectDevices>& out, std::uint16_t port) -> boost::asio::awaitable<void> {
    out = co_await fetch_connect_devices(port);
  }(list, port));
  co_await async::join_all_first_error(std::move(asks));
  DeviceTarget target;
  std::optional<std::string> unknown;
  try {
    target = resolve_device_name(name, status, list);
  } catch (const j8::Error& e) {
    if (!std::string_view(e.what()).starts_with("unknown device ")) throw;
    // A program of another account on the dial port: say why R8 Aririre
    // was not asked.
    auto refused = list ? std::nullopt : platform::loopback_gate_note(port);
    if (refused) throw j8::Error(fmt::format("{}; R8 Aririre on this machine was not used: {}", e.what(), *refused));
    unknown = e.what();
  }
  if (unknown) {
    // Without this computer's daemon the account's devices are not known:
    // that, not the name, is what to fix.
    if (!list && co_await local_daemon_down(status)) {
      if (!status) throw j8::Error(std::string(kNotRunningHere));
      throw j8::Error(fmt::format("{}; {}, so the computers of your J8 account were not looked up", *unknown,
                                  kNotRunningHere));
    }
    throw j8::Error(*unknown);
  }

  DeviceRoute r;
  if (auto* t = std::get_if<TargetTailnet>(&target)) {
    r.client = DaemonClient::tailnet(t->name, t->address, daemon_port());
    if (status) r.client.path_when_resolved = platform::connection_to(*status, t->address);
    std::tie(r.route, r.bulk_files) = tailnet_route_label(status, t->name);
    r.address = t->address;
    r.tailnet_name = t->tailnet_name;
    r.is_self = t->is_self;
    if (t->is_self) co_await r.client.prove_identity();
  } else if (auto* m = std::get_if<TargetThisMachine>(&target)) {
    r.client = co_await DaemonClient::local();
    r.route = "local";
    r.address = m->id;
    r.device_id = m->id;
    r.is_self = true;
    r.bulk_files = true;
  } else {
    auto& d = std::get<TargetAccountDevice>(target);
    r.client = DaemonClient{d.name, ViaDial{d.id}, "127.0.0.1", list->port};
    r.route = std::string(kRouteConnect);
    r.address = d.id;
    r.device_id = d.id;
    r.is_self = false;
    r.bulk_files = false;
  }
  co_return r;
}

boost::asio::awaitable<DaemonClient> for_device(std::string name) {
  auto r = co_await resolve_device_route(std::move(name));
  co_return r.client;
}

}  // namespace j8::client
