// GET /v1/terminal: a shell in a pseudo-terminal over a WebSocket, until the
// shell ends, the kill switch is engaged, the caller stays idle, the session
// grows too long or the connection goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/files/permits.hpp"
#include "j8/daemon/http/adapter.hpp"

namespace j8::daemon::approvals {
class KillSwitch;
}
namespace j8::daemon::audit {
class AuditLog;
}

namespace j8::daemon::terminal {

inline constexpr std::size_t kTerminalSlots = 8;
inline constexpr std::size_t kMaxMessage = 1'048'576;

// Who opened a terminal, as its log lines and audit record name them.
struct TerminalCaller {
  std::string node;
  std::string user;
  std::string ip;       // the address
  std::string ip_text;  // the audit record's caller_ip
  std::string route;    // "", "connect" or "direct"
};

struct TerminalLimits {
  std::chrono::seconds idle{1800};
  std::chrono::seconds max_length{43200};
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
};

// Shared by every terminal of one daemon.
struct TerminalServices {
  std::shared_ptr<approvals::KillSwitch> kill;
  std::shared_ptr<audit::AuditLog> audit;  // may be null
  std::shared_ptr<files::Permits> slots = std::make_shared<files::Permits>(kTerminalSlots);
  TerminalLimits limits;
};

boost::asio::awaitable<j8::http::Response> open_terminal(std::shared_ptr<TerminalServices> services,
                                                         TerminalCaller caller, records::TerminalQuery query,
                                                         http::WsUpgrade upgrade);

// The limits, with the idle one shortened by J8_TEST_TERMINAL_IDLE_S.
TerminalLimits terminal_limits_from_environment();

}  // namespace j8::daemon::terminal
