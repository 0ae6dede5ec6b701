// The account shim: the account client's local front of the account service
// on 127.0.0.1 at `home_port`. It admits only programs of this account
// (the dial endpoint's gate, with the exact-port Host check); on the owner's
// computer it serves the home store's coordination server itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/connect/dial_endpoint.hpp"
#include "j8/daemon/http/server.hpp"

namespace j8::daemon::connect {

// Where the shim's admitted requests go: the home store's handler while
// this computer is the home, else the way to the owner's computer.
struct ShimRoutes {
  // The home's handler, or none when this computer is not the home.
  std::function<std::optional<http::Handler>()> home;
  // A computer that is not the home: carries the request to the owner's
  // computer. Absent: answered 503 home_unreachable.
  http::Handler owner;
};

boost::asio::awaitable<http::Response> serve_shim_request(const DialGate& gate, const ShimRoutes& routes,
                                                          http::Request& request);

using AccountShim = LoopbackServer;

// "cannot listen on 127.0.0.1:<port>: <error>" on failure.
std::variant<std::unique_ptr<AccountShim>, std::string> start_account_shim(DialGate gate, ShimRoutes routes,
                                                                           std::uint16_t port);

}  // namespace j8::daemon::connect
