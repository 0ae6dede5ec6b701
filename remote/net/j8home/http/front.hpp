// The HTTP and WebSocket front of the account server, on the shared HTTP
// server: one catch-all handler that turns each request into a
// HomeRequest, runs it on the blocking pool, and answers JSON with fixed
// security headers. It owns no listener; whoever serves it (the account
// shim, a test host) passes requests in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/http/message.hpp"
#include "base/http/server.hpp"
#include "remote/net/j8home/store.hpp"

namespace j8::home {

// The handler of every path and method. With `fixed_peer` set, every
// request counts as coming from that address (the shim passes 127.0.0.1);
// otherwise the connection's peer address is used, 127.0.0.1 when unknown.
http::Handler home_router(std::shared_ptr<HomeStore> store, std::optional<std::string> fixed_peer = std::nullopt);

boost::asio::awaitable<http::Response> home_request_handler(std::shared_ptr<HomeStore> store,
                                                            std::string peer, http::Request& request);

http::Response with_security_headers(const HomeResponse& response);

// One device socket until it ends; dropping the registration at the end
// unregisters it.
boost::asio::awaitable<void> socket_session(SocketRegistration registration, http::WebSocket& ws);

}  // namespace j8::home
