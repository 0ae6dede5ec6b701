#include "app/stream/host_link.hpp"

#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/http.hpp"
#include "j8/client/routing.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::optional<json::value> parsed(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

std::string member_text(const std::optional<json::value>& v, std::string_view k) {
  if (v && v->is_object()) {
    if (const json::value* m = v->as_object().if_contains(k); m && m->is_string()) return std::string(m->as_string());
  }
  return {};
}

client::HttpRequest loopback(std::string method, std::uint16_t port, std::string target, std::chrono::seconds limit) {
  client::HttpRequest r;
  r.method = std::move(method);
  r.ip = "127.0.0.1";
  r.port = port;
  r.target = std::move(target);
  r.limit = limit;
  client::via_loopback_gate(r);
  return r;
}

asio::awaitable<LocalAnswer> default_local_get(std::string path, std::chrono::seconds limit) {
  client::HttpAnswer a;
  try {
    a = co_await client::http_exchange(loopback("GET", client::daemon_port(), path, limit));
  } catch (const std::exception& e) {
    throw CommandError("unreachable", e.what());
  }
  co_return LocalAnswer{a.status, parsed(a.body)};
}

asio::awaitable<json::value> default_dial(std::string connect_id, std::string method, std::string path,
                                          std::optional<json::value> body, std::chrono::seconds limit) {
  client::HttpRequest r = loopback(method, client::dial_port(), "/v1/connect/dial/" + client::dial_segment(connect_id) + path, limit);
  if (body) r.json_body = json::serialize(*body);
  client::HttpAnswer a;
  try {
    a = co_await client::http_exchange(std::move(r));
  } catch (const std::exception& e) {
    throw CommandError("unreachable", e.what());
  }
  co_return dial_result(a.status, a.body);
}

asio::awaitable<std::optional<json::value>> default_devices() {
  client::HttpAnswer a;
  try {
    a = co_await client::http_exchange(loopback("GET", client::dial_port(), "/v1/connect/devices", std::chrono::seconds(4)));
  } catch (const std::exception& e) {
    throw CommandError("unreachable", e.what());
  }
  if (a.status != 200) co_return std::nullopt;
  co_return parsed(a.body);
}

}  // namespace

json::value dial_result(unsigned status, std::string_view body) {
  auto v = parsed(body);
  if (status < 400) return v.value_or(nullptr);
  std::string message = member_text(v, "message");
  if (status == 503) {
    throw CommandError("unreachable", message.empty() ? "that computer did not answer through J8 (offline, asleep, or J8 "
                                                        "is not running there)"
                                                      : message);
  }
  if (status == 501) {
    throw CommandError("unsupported", "not available on that computer" + (message.empty() ? "" : " (" + message + ")"));
  }
  std::string code = member_text(v, "error");
  throw CommandError(code.empty() ? "http_" + std::to_string(status) : code,
                     message.empty() ? "j8d answered " + std::to_string(status) : message);
}

HostLink with_default_links(HostLink link) {
  if (!link.local_get) link.local_get = default_local_get;
  if (!link.dial) link.dial = default_dial;
  if (!link.connect_devices) link.connect_devices = default_devices;
  return link;
}

}  // namespace j8::app::stream
