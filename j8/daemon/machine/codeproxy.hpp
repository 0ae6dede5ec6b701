// The code proxy: /v1/code/... forwarded to the Z8 Ozez app on 127.0.0.1,
// each request on a connection of its own, bodies streamed both ways, and a
// WebSocket upgrade joined byte for byte until either end closes. The bearer
// token of code.json goes only to a listener of this daemon's own account.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "j8/daemon/road/caller.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::daemon::audit {
class AuditLog;
}
namespace j8::daemon::approvals {
class KillSwitch;
}

namespace j8::daemon::machine {

struct CodeProxy {
  std::filesystem::path config_path;
  std::uint16_t daemon_port = 0;
  std::shared_ptr<approvals::KillSwitch> kill_switch;
  std::shared_ptr<audit::AuditLog> audit;
  // Blocking. Nothing when the socket at `theirs` that talks to `ours` is
  // this daemon's account's; else why not.
  std::function<std::optional<std::string>(platform::Ipv4Endpoint ours, platform::Ipv4Endpoint theirs)> not_ours;
  // WebSocket connections carried at once.
  std::atomic<int> open_relays{0};
  int max_relays = 16;
};

boost::asio::awaitable<j8::http::Response> code_proxy_handler(std::shared_ptr<CodeProxy> proxy, state::Caller caller,
                                                              j8::http::Request& request);

}  // namespace j8::daemon::machine
