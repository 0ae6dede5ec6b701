// The stream routes: status, paired clients, stop, the pairing prompt,
// pairing by PIN and removing a paired client. The pairing handler takes
// the caller as the daemon's gate saw it, so the daemon binds that route.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/stream/host.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::stream {

// Who asks to pair: the node, and for a device of the account (over R8
// Aririre or Z8 Idadar) its key bytes and device label.
struct PairCaller {
  std::string node;
  std::optional<std::string> device_key;
  std::string label;
};

boost::asio::awaitable<j8::http::Response> pair_stream_client(std::shared_ptr<StreamServices> s, PairCaller caller,
                                                              bool account_silent, http::PairBody body);

// Whether the host pairs this machine's account silently: it is installed,
// runs and is bound to the stream address, and its stream flag names the
// account. Every failure is false.
boost::asio::awaitable<bool> silent_pairing_ready(StreamServices& s, const StreamHostCheck& c);
// The same after reading the host's configuration anew.
boost::asio::awaitable<bool> host_ready_for_silent_pairing(std::shared_ptr<StreamServices> s);

// Removes the host's paired clients whose names end with the revoked
// device's tag; the count removed, or throws at the first failure (clients
// removed before it stay removed).
boost::asio::awaitable<std::size_t> unpair_clients_of_device(std::shared_ptr<StreamServices> s, std::string device_id);
// The same as a task of its own that logs its outcome.
boost::asio::awaitable<void> unpair_revoked_stream_clients(std::shared_ptr<StreamServices> s, std::string device_id);

// Binds every stream route but stream_pair.
void bind_stream_routes(http::Router& router, std::shared_ptr<StreamServices> services);

}  // namespace j8::daemon::stream
