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

const json::string* text_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

std::string devices_url() { return fmt::format("http://127.0.0.1:{}/v1/connect/devices", dial_port()); }

}  // namespace

std::optional<std::string> parse_private_ipv4(std::string_view text) {
  unsigned octets[4];
  std::size_t part = 0, pos = 0;
  for (; part < 4; ++part) {
    std::size_t end = text.find('.', pos);
    if (part == 3) end = text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(pos, end - pos);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    unsigned n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255) return std::nullopt;
    octets[part] = n;
    pos = end + 1;
  }
  bool is_private = octets[0] == 10 || (octets[0] == 172 && (octets[1] & 0xF0) == 16) ||
                    (octets[0] == 192 && octets[1] == 168);
  if (!is_private) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<ConnectDevice> parse_connect_device(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::string* id = text_member(*o, "id");
  if (!id || !valid_device_id(*id)) return std::nullopt;
  ConnectDevice d;
  d.id = std::string(*id);
  const json::string* name = text_member(*o, "name");
  d.name = name && !name->empty() ? std::string(*name) : std::string(text::first_chars(d.id, 8));
  if (const json::string* os = text_member(*o, "os")) d.os = std::string(*os);
  if (const json::string* key = text_member(*o, "policy_key")) d.policy_key = std::string(*key);
  if (const json::string* lan = text_member(*o, "lan_address")) d.lan_address = parse_private_ipv4(*lan);
  if (const json::value* seen = o->if_contains("lan_seen_s_ago")) {
    if (seen->is_uint64()) d.lan_seen_s_ago = seen->get_uint64();
    else if (seen->is_int64() && seen->get_int64() >= 0) d.lan_seen_s_ago = static_cast<std::uint64_t>(seen->get_int64());
  }
  return d;
}

std::optional<ConnectDevices> parse_connect_devices(const json::value& v) {
  const json::object* o = v.if_object();
  const json::value* list = o ? o->if_contains("devices") : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  ConnectDevices out;
  for (const json::value& el : list->get_array())
    if (auto d = parse_connect_device(el)) out.devices.push_back(std::move(*d));
  if (const json::value* self = o->if_contains("self"); self && self->is_object()) {
    if (const json::string* id = text_member(self->get_object(), "id")) out.self_id = std::string(*id);
    if (const json::string* name = text_member(self->get_object(), "name")) out.self_name = std::string(*name);
  }
  return out;
}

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
  if (!list) co_return out;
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
