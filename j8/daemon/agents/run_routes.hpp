// The daemon's routes of headless agent runs: start, list, read one, stop,
// follow the log over a WebSocket, and send a follow-up. Each handler takes
// the services below from the daemon, which wires them once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "j8/daemon/agents/manager.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "platform/machine_kind.hpp"

namespace j8::daemon::audit {
class AuditLog;
}
namespace j8::daemon::security {
class Presence;
}

namespace j8::daemon::agents {

struct RunServices {
  std::shared_ptr<AgentManager> manager;
  std::shared_ptr<audit::AuditLog> audit;
  std::shared_ptr<security::Presence> presence;
  platform::MachineKind kind = platform::kThisMachine;
  std::function<bool()> kill_switch_engaged = [] { return false; };
};
using Runs = std::shared_ptr<RunServices>;

inline constexpr std::size_t kPromptMax = 100'000;
inline constexpr std::size_t kStoredPromptBytes = 4000;

boost::asio::awaitable<j8::http::Response> start_agent_run(Runs s, std::optional<state::Caller> caller,
                                                           http::StartBody body);
boost::asio::awaitable<j8::http::Response> list_agent_runs(Runs s);
boost::asio::awaitable<j8::http::Response> get_agent_run(Runs s, std::string id);
boost::asio::awaitable<j8::http::Response> stop_agent_run(Runs s, std::string id);
boost::asio::awaitable<j8::http::Response> follow_agent_log(Runs s, std::string id, http::WsUpgrade upgrade);
boost::asio::awaitable<j8::http::Response> send_agent_message(Runs s, std::optional<state::Caller> caller,
                                                              std::string id, http::MessageBody body);

// A new run id: 12 lower-case hexadecimal digits of a random UUID.
std::string new_run_id();

}  // namespace j8::daemon::agents
