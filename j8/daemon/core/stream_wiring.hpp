// Streaming host control joined to the daemon: its services over the shared
// state (the broker socket, the tailnet address, the account), the start
// of the service, and its routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct DaemonState;
struct Caller;
}
namespace j8::daemon::approvals {
struct GateInput;
}
namespace j8::daemon::stream {
struct StreamServices;
}

namespace j8::daemon::core {

// The broker socket and the host's install folder: the service's own
// places, or below J8_TEST_STREAM_HOST_ROOT when that is an absolute path.
std::shared_ptr<stream::StreamServices> make_stream_services(const std::shared_ptr<state::DaemonState>& state,
                                                            const std::filesystem::path& data);
// Sets state->stream; nothing runs in the background yet.
void start_stream_service(const std::shared_ptr<state::DaemonState>& state, const std::filesystem::path& data);
// The connect layer's hooks: a home-network peer seen or gone changes the
// allowed sources (and starts a firewall push); a revoked device's stream
// clients are unpaired.
std::function<void(std::uint32_t, bool)> stream_lan_peer_hook(const std::shared_ptr<state::DaemonState>& state);
std::function<void(const std::string&)> stream_revoked_hook(const std::shared_ptr<state::DaemonState>& state);

// The gate's silent-pairing question: a device of the account asking with
// a client id, and the host ready to pair the account without its dialog.
std::function<boost::asio::awaitable<bool>(const state::Caller&, const approvals::GateInput&)> stream_silent_pair_hook(
    const std::shared_ptr<state::DaemonState>& state);

// Binds every stream route when the state has the services.
void bind_stream_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core
