/*
 * Turns the connect endpoint's two answers, its status and its device list, into a verdict on
 * whether the device can be reached directly. The coroutine fetches them in turn and stops with
 * nullopt at the first one missing. The judging is a plain function of the two JSON values, so odd
 * or absent fields just leave defaults.
 */
#include "j8/client/home_network.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "j8/client/routing.hpp"

namespace j8::client {

HomeNetworkPath home_network_path_of(const boost::json::value& status, const boost::json::value& devices,
                                     std::string_view device_id) {
  HomeNetworkPath p;
  const boost::json::object* entry = nullptr;
  if (auto* o = devices.if_object())
    if (auto* d = o->if_contains("devices"); d && d->is_array())
      for (const auto& el : d->get_array()) {
        auto* e = el.if_object();
        if (!e) continue;
        auto* id = e->if_contains("id");
        if (id && id->is_string() && id->get_string() == device_id) {
          entry = e;
          break;
        }
      }
  if (entry)
    if (auto* lan = entry->if_contains("lan_address"); lan && lan->is_string()) {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address_v4(std::string(lan->get_string()), ec);
      if (!ec) {
        auto b = a.to_bytes();
        p.address = a.to_string();
        p.address_verified = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
      }
    }
  std::string mode;
  if (auto* o = status.if_object())
    if (auto* m = o->if_contains("mode"); m && m->is_string()) mode = m->get_string();
  // "direct" suffices even without an address; "both" needs a private one.
  p.on_home_network = mode == "direct" || (mode == "both" && p.address_verified);
  return p;
}

boost::asio::awaitable<std::optional<HomeNetworkPath>> connect_home_network_path(DaemonClient c) {
  auto* dial = std::get_if<ViaDial>(&c.via);
  if (!dial) co_return std::nullopt;
  auto status = co_await get_loopback_json(std::string("/v1/connect/status"), c.port);
  if (!status) co_return std::nullopt;
  auto devices = co_await get_loopback_json(std::string("/v1/connect/devices"), c.port);
  if (!devices) co_return std::nullopt;
  co_return home_network_path_of(*status, *devices, dial->device_id);
}

}  // namespace j8::client
