/*
 * Supplies the default request functions of a HostLink and the wording of a refusal by another
 * computer's daemon. with_default_links fills only the empty members, so functions a caller has
 * set stay in place. The defaults go through the bridge calls, and the dialled one sends its
 * errors through not_available_there, so callers get one text for what the other daemon lacks.
 */
#include "app/stream/host_link.hpp"

#include <boost/json.hpp>

#include "app/bridge/link.hpp"
#include "app/core/command.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kDeviceListLimit = std::chrono::seconds(4);

asio::awaitable<LocalAnswer> bridge_local_get(std::string path, std::chrono::seconds limit) {
  auto asking = bridge::local_json_request("GET", bridge::local_base_url(bridge::kDaemonPort) + path, limit, std::nullopt);
  bridge::JsonAnswer a = co_await std::move(asking);
  LocalAnswer out{a.status, std::nullopt};
  // A JSON null counts as no body: out.body stays empty while the status still reaches the caller.
  if (!a.json.is_null()) out.body = std::move(a.json);
  co_return out;
}

asio::awaitable<json::value> bridge_dial(std::string connect_id, std::string method, std::string path,
                                         std::optional<json::value> body, std::chrono::seconds limit) {
  auto asking = bridge::daemon_dial_request(std::move(connect_id), std::move(method), std::move(path), std::move(body),
                                            limit);
  try {
    bridge::JsonAnswer a = co_await std::move(asking);
    co_return std::move(a.json);
  } catch (const CommandError& e) {
    not_available_there(e);
  }
  // Both paths of not_available_there throw, so a failed dial never ends here as a null answer.
  co_return nullptr;
}

asio::awaitable<std::optional<json::value>> bridge_devices() {
  auto checking = bridge::app_connect_status();
  // Asked first, so that an endpoint that does not run throws "unreachable" and is not mistaken
  // for one that gave no list.
  if (auto problem = co_await std::move(checking)) throw CommandError("unreachable", problem->message);
  std::optional<bridge::JsonAnswer> a;
  try {
    auto asking = bridge::local_json_request(
        "GET", "http://127.0.0.1:" + std::to_string(bridge::dial_port()) + "/v1/connect/devices", kDeviceListLimit,
        std::nullopt);
    a = co_await std::move(asking);
  } catch (const CommandError&) {
  }
  if (!a || a->status != 200) co_return std::nullopt;
  co_return std::move(a->json);
}

}  // namespace

void not_available_there(const CommandError& e) {
  // A daemon that lacks a route or a service answers "unsupported".
  if (e.kind() == "unsupported") throw CommandError("unsupported", "not available on that computer (" + e.detail() + ")");
  throw e;
}

HostLink with_default_links(HostLink link) {
  if (!link.local_get) link.local_get = bridge_local_get;
  if (!link.dial) link.dial = bridge_dial;
  if (!link.connect_devices) link.connect_devices = bridge_devices;
  return link;
}

}  // namespace j8::app::stream
