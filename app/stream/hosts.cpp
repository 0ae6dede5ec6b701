#include "app/stream/hosts.hpp"

#include <arpa/inet.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "app/stream/helpers.hpp"
#include "app/stream/state.hpp"
#include "base/async/time.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kForbidden =
    "That is not the verified home-network address of that computer. Open J8 on this computer and try again.";

}  // namespace

std::optional<std::string> tailnet_ip_error(std::string_view text) {
  std::string t(text);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    std::uint32_t a = ntohl(v4.s_addr);
    if ((a & 0xFFC00000u) == 0x64400000u) return std::nullopt;
  } else if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    static constexpr std::uint8_t prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (std::equal(prefix, prefix + 6, v6.s6_addr)) return std::nullopt;
  } else {
    return "bad_request: '" + t + "' is not an IP address";
  }
  return "bad_request: " + t + " is not a tailnet address";
}

bool is_tailnet_ip(std::string_view text) { return !tailnet_ip_error(text); }

std::optional<std::uint32_t> parse_private_ipv4(std::string_view text) {
  std::uint32_t a = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 255 || std::to_string(v) != part) return std::nullopt;
    a = (a << 8) | v;
    if (++parts > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  bool private_net = (a >> 24) == 10 || (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u;
  if (!private_net) return std::nullopt;
  return a;
}

asio::awaitable<void> verify_lan_host_address(State& s, std::string ip, std::string connect_id) {
  if (!is_connect_id(connect_id) || !parse_private_ipv4(ip)) throw CommandError("forbidden", std::string(kForbidden));
  std::optional<json::value> list = co_await s.options.links.connect_devices();
  const json::array* devices = nullptr;
  if (list && list->is_object()) {
    if (const json::value* d = list->as_object().if_contains("devices"); d && d->is_array()) devices = &d->as_array();
  }
  if (devices == nullptr) throw CommandError("forbidden", std::string(kForbidden));
  for (const json::value& d : *devices) {
    if (!d.is_object()) continue;
    const json::value* id = d.as_object().if_contains("id");
    const json::value* lan = d.as_object().if_contains("lan_address");
    if (id && id->is_string() && id->as_string() == connect_id && lan && lan->is_string() && lan->as_string() == ip) {
      co_return;
    }
  }
  throw CommandError("forbidden", std::string(kForbidden));
}

asio::awaitable<void> resolve_stream_host(State& s, std::string ip, std::optional<std::string> connect_id) {
  if (is_tailnet_ip(ip)) co_return;
  if (!connect_id || connect_id->empty()) throw CommandError("bad_request", ip + " is not a tailnet address");
  co_await verify_lan_host_address(s, ip, *connect_id);
}

asio::awaitable<void> wait_for_stream_port(State& s, std::string connect_id, std::string ip, std::uint16_t port,
                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await s.options.links.dial(connect_id, "GET", "/v1/info", std::nullopt, std::chrono::seconds(10));
  } catch (const std::exception&) {
    co_return;
  }
  boost::system::error_code bad;
  asio::ip::address address = asio::ip::make_address(ip, bad);
  if (bad) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, std::chrono::milliseconds(1500));
    boost::system::error_code ec, timed;
    auto r = co_await (socket.async_connect({address, port}, asio::redirect_error(asio::use_awaitable, ec)) ||
                       timer.async_wait(asio::redirect_error(asio::use_awaitable, timed)));
    if (r.index() == 0 && !ec) co_return;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    co_await async::sleep_for(std::chrono::milliseconds(400));
  }
}

}  // namespace j8::app::stream
