#include "j8/daemon/connect/shim.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/http/error_response.hpp"
#include "remote/net/j8home/direct/responses.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;

namespace {
using Clock = std::chrono::steady_clock;
}

asio::awaitable<http::Response> serve_shim_request(const DialGate& gate, const ShimRoutes& routes,
                                                   http::Request& request) {
  auto start = Clock::now();
  try {
    if (auto refused = co_await loopback_gate(gate, request, start)) co_return std::move(*refused);
    if (auto home = routes.home ? routes.home() : std::nullopt) co_return co_await (*home)(request);
    if (request.path() == "/v1/ws") {
      co_return home::direct::error_json_response(
          501, "not_supported", "live account events are not forwarded in Direct mode; the device list is polled");
    }
    if (routes.owner) co_return co_await routes.owner(request);
    co_return home::direct::error_json_response(503, "home_unreachable",
                                                "the owner's computer did not answer on the home network");
  } catch (...) {
    co_return http::response_for_exception(std::current_exception());
  }
}

std::variant<std::unique_ptr<AccountShim>, std::string> start_account_shim(DialGate gate, ShimRoutes routes,
                                                                           std::uint16_t port) {
  auto g = std::make_shared<DialGate>(std::move(gate));
  auto r = std::make_shared<ShimRoutes>(std::move(routes));
  return start_loopback_server([g, r](http::Request& req) { return serve_shim_request(*g, *r, req); }, port);
}

}  // namespace j8::daemon::connect
