#include "j8/daemon/stream/routes.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/records/list_search.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/labels.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/http/stream_probes.hpp"
#include "stream-host-svc/policy.hpp"

namespace j8::daemon::stream {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Services = std::shared_ptr<StreamServices>;
using Response = j8::http::Response;
constexpr std::string_view kRoutesLog = "j8::daemon::stream";

Response noted(unsigned status, const bj::value& body, std::string note) {
  auto r = Response::json(status, body);
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

bj::value opt(const std::optional<bool>& v) { return v ? bj::value(*v) : bj::value(nullptr); }
bj::value opt(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bj::value stream_flag_request(const std::string& account) { return bj::object{{"op", "stream_flag"}, {"account_id", account}}; }
bj::value uuid_body(const std::string& uuid) { return bj::object{{"uuid", uuid}}; }

bool is_true_member(const bj::value& body, std::string_view k) {
  const auto* o = body.if_object();
  const auto* v = o ? o->if_contains(k) : nullptr;
  return v && *v == bj::value(true);
}

// The one enabled client's display name, given the account's devices.
bj::value streaming_client_names(std::optional<bool> session_active, const std::optional<std::vector<StreamClient>>& clients,
                                 const std::vector<std::pair<std::string, std::string>>& devices) {
  if (!session_active) return nullptr;
  if (!*session_active) return bj::array{};
  if (!clients) return nullptr;
  const StreamClient* one = nullptr;
  int enabled = 0;
  for (const auto& c : *clients) {
    if (c.enabled) {
      ++enabled;
      one = &c;
    }
  }
  if (enabled != 1) return nullptr;
  std::string name = http::sanitize_label(one->name);
  for (const auto& [key, device] : devices) {
    if (name.ends_with(http::device_tag(bytes(key)))) return bj::array{bj::value(http::sanitize_label(device))};
  }
  // A trailing " (xxxxxxxx)" of a device we do not know is cut, while something remains.
  if (name.size() > 11 && name.ends_with(")") && name[name.size() - 11] == ' ' && name[name.size() - 10] == '(') {
    bool hex = true;
    for (std::size_t i = name.size() - 9; i < name.size() - 1; ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(name[i]));
    if (hex) name.resize(name.size() - 11);
  }
  return bj::array{bj::value(name)};
}

}  // namespace

asio::awaitable<bool> silent_pairing_ready(StreamServices& s, const StreamHostCheck& c) {
  if (!c.installed || !c.running || c.bound_to_stream_address != true) co_return false;
  auto account = s.account_id();
  if (!account || account->empty()) co_return false;
  try {
    auto a = co_await s.broker(stream_flag_request(*account), 30s);
    co_return a.status == 200 && is_true_member(a.body, "enabled");
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<bool> host_ready_for_silent_pairing(std::shared_ptr<StreamServices> s) {
  auto c = co_await read_stream_host_config(*s, s->tailnet_address);
  co_return co_await silent_pairing_ready(*s, c);
}

namespace {

asio::awaitable<Response> status_handler(Services s) {
  auto c = co_await read_stream_host_config(*s, s->tailnet_address);
  std::optional<bool> session_active;
  bj::value streaming = bj::array{};
  if (!c.installed || !c.running) {
    session_active = false;
  } else {
    auto lines = co_await stream_host_sockets(*s);
    auto state = http::streaming_session_state(lines);
    if (state != http::SessionState::undetermined) session_active = state == http::SessionState::active;
    std::optional<std::vector<StreamClient>> clients;
    auto address = c.bind_address ? streamhost::parse_ipv4(*c.bind_address) : std::nullopt;
    if (session_active == true && address) {
      try {
        clients = co_await stream_host_list_clients(*s, stream_host_api(8s, *address));
      } catch (const std::exception&) {
      }
    }
    streaming = streaming_client_names(session_active, clients, s->known_devices());
  }
  bool silent_ready = co_await silent_pairing_ready(*s, c);
  bj::object o;
  o["installed"] = c.installed;
  o["running"] = c.running;
  o["version"] = opt(c.version);
  o["min_version_ok"] = opt(c.min_version_ok);
  o["bound_to_tailnet"] = opt(c.bound_to_tailnet);
  o["bound_to_stream_address"] = opt(c.bound_to_stream_address);
  o["bind_mode"] = c.bind_mode ? bj::value(*c.bind_mode == BindKind::tailnet ? "tailnet" : "direct") : bj::value(nullptr);
  o["bind_address"] = opt(c.bind_address);
  o["web_ui_local_only"] = opt(c.web_ui_local_only);
  o["upnp_off"] = opt(c.upnp_off);
  o["paired_clients"] = c.paired_clients ? bj::value(*c.paired_clients) : bj::value(nullptr);
  o["note"] = opt(c.note);
  o["silent_ready"] = silent_ready;
  o["session_active"] = opt(session_active);
  std::string count = streaming.is_array() ? std::to_string(streaming.get_array().size()) : "unknown";
  o["streaming_now"] = std::move(streaming);
  co_return noted(200, o, fmt::format("installed={} running={} streaming={}", c.installed, c.running, count));
}

asio::awaitable<Response> clients_handler(Services s) {
  auto address = co_await resolve_stream_host_address(*s, s->tailnet_address);
  auto clients = co_await stream_host_list_clients(*s, stream_host_api(10s, address));
  bj::array list;
  for (const auto& c : clients) list.push_back(stream_client_json(c));
  co_return noted(200, bj::object{{"clients", std::move(list)}}, fmt::format("{} paired stream clients", clients.size()));
}

asio::awaitable<Response> stop_handler(Services s) {
  auto address = co_await resolve_stream_host_address(*s, s->tailnet_address);
  auto a = co_await stream_host_request(*s, stream_host_api(15s, address), "POST", "/api/apps/close", std::nullopt);
  const auto* bo = a.body.if_object();
  const auto* st = bo ? bo->if_contains("status") : nullptr;
  if (a.status != 200 || (st && *st == bj::value(false)))
    throw ApiError::unavailable(fmt::format("the V8 Edavid ariz did not stop the stream (answered {})", a.status));
  co_return noted(200, bj::object{{"ok", true}}, "stopped the running stream (host apps/close)");
}

asio::awaitable<Response> pair_prompt_handler(Services s, records::PairPromptQuery q) {
  auto p = s->prompt.get();
  if (!p || q.client_id.empty() || q.client_id != p->uniqueid)
    throw ApiError::not_found("no pairing confirmation is waiting for that attempt");
  bj::object prompt{{"code", p->code}, {"device", p->name}, {"client_id", p->uniqueid}};
  co_return noted(200, bj::object{{"prompt", std::move(prompt)}}, "pairing confirmation prompt");
}

bool valid_client_uuid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

asio::awaitable<Response> unpair_handler(Services s, std::string uuid, records::UnpairQuery q) {
  std::string wanted = q.name ? http::sanitize_label(*q.name) : std::string();
  if (wanted.empty())
    throw ApiError::bad_request("`name` (the paired client's name, shown in the approval prompt) is required");
  auto address = co_await resolve_stream_host_address(*s, s->tailnet_address);
  auto api = stream_host_api(15s, address);
  if (!valid_client_uuid(uuid)) throw ApiError::bad_request("invalid client id");
  auto clients = co_await stream_host_list_clients(*s, api);
  const StreamClient* found = records::find_paired_client(clients, uuid);
  if (found == nullptr) throw ApiError::not_found("no paired stream client with that id");
  if (http::sanitize_label(found->name) != wanted)
    throw ApiError::conflict(
        fmt::format("the paired client with that id is named {}, not {}; nothing was removed", found->name, wanted));
  auto a = co_await stream_host_request(*s, api, "POST", "/api/clients/unpair", uuid_body(uuid));
  if (a.status != 200 || !is_true_member(a.body, "status"))
    throw ApiError::unavailable(fmt::format("the V8 Edavid ariz did not remove the client (HTTP {})", a.status));
  bj::object ok{{"ok", true}, {"removed", stream_client_json(*found)}};
  co_return noted(200, ok, "unpaired the stream client " + found->name);
}

bool valid_pin(std::string_view pin) {
  return pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool valid_attempt_id(std::string_view id) {
  return id.size() >= 16 && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

asio::awaitable<Response> pair_stream_client(Services s, PairCaller caller, bool account_silent, http::PairBody body) {
  std::string body_name = body.name ? http::sanitize_label(*body.name) : std::string();
  std::string name = body_name.empty() ? http::sanitize_label(caller.node) : body_name;
  if (caller.device_key) {
    std::string text = !body_name.empty() ? *body.name : caller.label.substr(0, caller.label.find(" ("));
    name = http::stream_client_label(bytes(*caller.device_key), text);
  }
  std::optional<std::string> account;
  if (account_silent) account = s->account_id();
  auto address = co_await resolve_stream_host_address(*s, s->tailnet_address);
  if (!valid_pin(body.pin)) throw ApiError::bad_request("pin must be exactly 4 digits");
  if (body.client_id && !valid_attempt_id(*body.client_id))
    throw ApiError::bad_request("client_id must be 16 to 64 hex digits (the viewer's pairing-attempt id)");
  auto api = stream_host_api(75s, address);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<std::string> pairing_id;
  while (true) {
    auto a = co_await stream_host_request(*s, api, "GET", "/api/pin", std::nullopt);
    if (a.status == 401 || a.status == 403)
      throw ApiError::unavailable(fmt::format("the V8 Edavid ariz refused the stored admin credentials (HTTP {})", a.status));
    if (a.status == 200) {
      pairing_id = http::pending_pairing_id(a.body, body.client_id ? std::optional<std::string_view>(*body.client_id) : std::nullopt);
      if (pairing_id) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string from = body.client_id ? " from client " + body.client_id->substr(0, 8) : std::string();
      throw ApiError::bad_request(fmt::format(
          "no pairing request{} arrived within {} s; start pairing on the client first (`j8 stream pair <device>`)", from, 30));
    }
    co_await async::sleep_for(500ms);
  }
  bj::object req{{"pairing_id", *pairing_id}, {"pin", body.pin}, {"name", name}};
  if (account && !account->empty() && body.client_id && api.via_broker) {
    req["silent"] = true;
    req["account_id"] = *account;
    req["client_id"] = *body.client_id;
  }
  auto a = co_await stream_host_request(*s, api, "POST", "/api/pin", bj::value(std::move(req)));
  if (a.status != 200 || !is_true_member(a.body, "status"))
    throw ApiError::bad_request("the V8 Edavid ariz did not accept the pairing (wrong PIN, or the client gave up)");
  std::string id = body.client_id ? ", client id " + body.client_id->substr(0, 8) : std::string(", no client id");
  co_return noted(200, bj::object{{"ok", true}, {"name", name}},
                  fmt::format("paired the stream client {} (from {}{})", name, caller.node, id));
}

asio::awaitable<std::size_t> unpair_clients_of_device(Services s, std::string device_id) {
  auto address = co_await resolve_stream_host_address(*s, s->tailnet_address);
  auto api = stream_host_api(10s, address);
  std::string tag = http::device_tag(bytes(device_id));
  auto first = co_await stream_host_list_clients(*s, api);
  std::size_t removed = 0;
  for (const auto& c : first) {
    std::string cleaned = http::sanitize_label(c.name);
    if (!cleaned.ends_with(tag)) continue;
    if (!valid_client_uuid(c.uuid)) throw ApiError::bad_request("invalid client id");
    auto again = co_await stream_host_list_clients(*s, api);
    const StreamClient* now = records::find_paired_client(again, c.uuid);
    if (now == nullptr) throw ApiError::not_found("no paired stream client with that id");
    if (http::sanitize_label(now->name) != cleaned)
      throw ApiError::conflict(
          fmt::format("the paired client with that id is named {}, not {}; nothing was removed", now->name, cleaned));
    auto a = co_await stream_host_request(*s, api, "POST", "/api/clients/unpair", uuid_body(c.uuid));
    if (a.status != 200 || !is_true_member(a.body, "status"))
      throw ApiError::unavailable(fmt::format("the V8 Edavid ariz did not remove the client (HTTP {})", a.status));
    ++removed;
  }
  co_return removed;
}

asio::awaitable<void> unpair_revoked_stream_clients(Services s, std::string device_id) {
  try {
    auto n = co_await unpair_clients_of_device(s, std::move(device_id));
    if (n > 0) log::info(kRoutesLog, "J8 Dirure: unpaired {} client(s) of a revoked device", n);
  } catch (const std::exception& e) {
    log::warn(kRoutesLog, "J8 Dirure: could not unpair the stream clients of a revoked device: {}", e.what());
  }
}

void bind_stream_routes(http::Router& router, Services s) {
  using namespace http;
  router.bind<RouteId::stream_status>(adapt<State>([s](StatePtr) { return status_handler(s); }));
  router.bind<RouteId::stream_clients>(adapt<State>([s](StatePtr) { return clients_handler(s); }));
  router.bind<RouteId::stream_stop>(adapt<State>([s](StatePtr) { return stop_handler(s); }));
  router.bind<RouteId::stream_pair_prompt>(adapt<FQuery<records::PairPromptQuery>>(
      [s](records::PairPromptQuery q) { return pair_prompt_handler(s, std::move(q)); }));
  router.bind<RouteId::stream_unpair>(adapt<State, PathParam, FQuery<records::UnpairQuery>>(
      [s](StatePtr, std::string uuid, records::UnpairQuery q) { return unpair_handler(s, std::move(uuid), std::move(q)); }));
}

}  // namespace j8::daemon::stream
