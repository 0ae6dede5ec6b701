/*
 * Decides whether a stream host's address may be used, and waits for its stream port to open.
 * resolve_stream_host accepts a tailnet address at once and sends other addresses to
 * verify_lan_host_address, which needs the computer's connect id and a matching entry in the
 * device list. Refusals are thrown as CommandError, while the port wait reports nothing.
 */
#include "app/stream/hosts.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "app/bridge/answers.hpp"
#include "app/bridge/link.hpp"
#include "app/stream/state.hpp"
#include "base/async/own_strand.hpp"
#include "base/async/time.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kForbidden =
    "That is not the verified home-network address of that computer. Open J8 on this computer and try again.";

}  // namespace

bool is_tailnet_ip(std::string_view text) {
  try {
    bridge::parse_tailnet_ip(text);
    return true;
  } catch (const CommandError&) {
    return false;
  }
}

// The id and the address must match in the same device entry; a match of each in different entries
// is refused. A missing or unreadable list is refused as well.
asio::awaitable<void> verify_lan_host_address(State& s, std::string ip, std::string connect_id) {
  if (!bridge::valid_device_id(connect_id) || !bridge::parse_private_ipv4(ip)) {
    throw CommandError("forbidden", std::string(kForbidden));
  }
  auto asking = s.options.links.connect_devices();
  std::optional<json::value> list = co_await std::move(asking);
  auto devices = list ? bridge::parse_connect_devices(*list) : std::nullopt;
  if (devices) {
    for (const bridge::ConnectDevice& d : devices->devices) {
      if (d.id == connect_id && d.lan_address == ip) co_return;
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
    // Only whether the daemon answers matters here. If it does not, waiting for the port is
    // pointless and the caller's next step finds the failure.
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
    auto r = co_await async::on_own_strand(
        socket.async_connect({address, port}, asio::redirect_error(asio::use_awaitable, ec)) ||
        timer.async_wait(asio::redirect_error(asio::use_awaitable, timed)));
    // Index 0 means the connect ended before the 1.5 s timer, which a refused connection does too,
    // so ec must also be clear.
    if (r.index() == 0 && !ec) co_return;
    // Checked after an attempt, so at least one is made even with a zero limit. With a limit of 8
    // s, an attempt begun at 7.9 s may still run to about 9.4 s.
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    co_await async::sleep_for(std::chrono::milliseconds(400));
  }
}

}  // namespace j8::app::stream
