/*
 * Reads the account's computers from this computer's daemon and serves them in two ways.
 * connect_device_name looks up one name for a prompt and keeps silent about failures, while
 * direct_devices gives the page the whole list or a reason why there is none. Both ask the same
 * address through local_json_request and read the answer with parse_connect_devices.
 */
#include "app/bridge/connect.hpp"

#include <exception>

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "app/bridge/link.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::string devices_url() { return fmt::format("http://127.0.0.1:{}/v1/connect/devices", dial_port()); }

}  // namespace

// Does not check who answers on the dial port; computer_label calls ensure_daemon_reachable before
// it for that reason.
asio::awaitable<DeviceName> connect_device_name(std::string device_id) {
  DeviceName out;
  if (!valid_device_id(device_id)) co_return out;
  std::optional<ConnectDevices> list;
  try {
    auto asking = local_json_request("GET", devices_url(), 4s, std::nullopt);
    JsonAnswer a = co_await std::move(asking);
    if (a.status == 200) list = parse_connect_devices(a.json);
  } catch (const std::exception&) {
  }
  // An exception, a status other than 200 and an unreadable list all arrive here as an empty
  // `list`.
  if (!list) co_return out;
  // From here self_id is what the daemon gave, even if no entry matches and the name stays absent.
  out.self_id = list->self_id;
  for (const auto& d : list->devices) {
    if (d.id == device_id) {
      out.name = d.name;
      break;
    }
  }
  co_return out;
}

namespace {

json::value optional_text(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Has the same six keys as the successful answer, so the page can read either without testing for
// missing members.
json::object unavailable(std::string reason, std::string detail) {
  return json::object{{"available", false},  {"reason", std::move(reason)}, {"detail", std::move(detail)},
                      {"self_id", nullptr},  {"self_name", nullptr},        {"devices", json::array()}};
}

std::string friendly(std::string_view kind) {
  if (kind == "connect_off") return "This computer is not connected to your J8 account yet.";
  if (kind == "j8d_down") return "J8 is not running on this computer.";
  if (kind == "not_ours") return "The R8 Aririre port on this computer is not answered by J8.";
  return "Could not read your J8 account.";
}

}  // namespace

asio::awaitable<json::value> direct_devices() {
  // Comes first because it also compares device ids: a list from another program on the dial port
  // is then never asked for.
  auto checking = app_connect_status();
  std::optional<ConnectProblem> problem = co_await std::move(checking);
  if (problem) co_return unavailable(problem->kind, friendly(problem->kind) + " " + problem->message);
  JsonAnswer a;
  try {
    auto asking = local_json_request("GET", devices_url(), 5s, std::nullopt);
    a = co_await std::move(asking);
  } catch (const CommandError& e) {
    co_return unavailable("error", e.text());
  }
  if (a.status != 200)
    co_return unavailable("error", fmt::format("J8 answered {} when asked for your computers.", a.status));
  auto list = parse_connect_devices(a.json);
  if (!list) co_return unavailable("error", "J8 answered with a device list this app does not understand.");
  json::array devices;
  for (const auto& d : list->devices) {
    devices.push_back(json::object{
        {"id", d.id},
        {"name", d.name},
        {"os", d.os},
        {"policy_key", optional_text(d.policy_key)},
        {"lan_address", optional_text(d.lan_address)},
        {"lan_seen_s_ago", d.lan_seen_s_ago ? json::value(*d.lan_seen_s_ago) : json::value(nullptr)},
    });
  }
  co_return json::object{{"available", true},
                         {"reason", nullptr},
                         {"detail", nullptr},
                         {"self_id", optional_text(list->self_id)},
                         {"self_name", optional_text(list->self_name)},
                         {"devices", std::move(devices)}};
}

}  // namespace j8::app::bridge
