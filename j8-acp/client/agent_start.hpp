// The first steps every agent driver takes: the working folder checked,
// the agent started in the chat's process group, and one queue that holds
// all the driver waits for: the chat's commands (their end as Close), the
// agent's calls and answers (its end as AgentGone) and whatever the
// driver's own tasks send.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "j8-acp/client/workspace.hpp"
#include "j8-acp/proc/agent_process.hpp"
#include "j8-acp/rpc/json_rpc.hpp"
#include "j8-acp/chat/running_session.hpp"

namespace j8::acp {

struct StartedAgent {
  Workspace workspace;
  std::shared_ptr<AgentProcess> proc;
};

// The process a launch asks for: its PATH, program, arguments and
// environment changes. A driver adds its own before the start.
AgentProcessSpec launch_process_spec(const AgentLaunch& launch);

// On failure the fatal error is in the journal: "The working folder …
// does not exist." or the spawner's text. `spec` gets the folder as cwd.
std::optional<StartedAgent> start_agent_in_folder(RunningSession& session, const AgentLaunch& launch,
                                                  AgentProcessSpec spec);

// The end of a chat whose agent has gone or is being ended: no more
// questions, the agent killed, and the reason in the journal: "<agent> was
// stopped by the kill switch.", "<agent> stopped." with the start of its
// error output, or nothing when the person closed the chat.
boost::asio::awaitable<void> end_agent_chat(RunningSession& session, AgentProcess& proc, std::string_view agent,
                                            bool closed_on_request);

// `text`, then the start of the agent's error output when it wrote any.
std::string with_error_output(const std::string& text, std::string_view error_output);

struct AgentGone {};

template <class Input, class Src, class Wrap>
boost::asio::awaitable<void> pump_into(std::shared_ptr<Src> src, std::shared_ptr<async::Channel<Input>> inbox,
                                       Wrap wrap, Input at_end) {
  while (auto v = co_await src->receive()) inbox->try_send(wrap(std::move(*v)));
  inbox->try_send(std::move(at_end));
}

// Input must hold SessionCommand, Incoming and AgentGone.
template <class Input>
void feed_inbox(const std::shared_ptr<RunningSession>& session, const std::shared_ptr<RpcConnection>& conn,
                const std::shared_ptr<async::Channel<Input>>& inbox) {
  auto commands = std::shared_ptr<async::Channel<SessionCommand>>(session, &session->commands());
  async::spawn(pump_into<Input>(commands, inbox, [](SessionCommand x) { return Input{std::move(x)}; },
                                Input{SessionCommand{command::Close{}}}));
  auto incoming = std::shared_ptr<async::Channel<Incoming>>(conn, &conn->incoming());
  async::spawn(pump_into<Input>(incoming, inbox, [](Incoming x) { return Input{std::move(x)}; }, Input{AgentGone{}}));
}

// An agent that speaks JSON-RPC on its pipes: started in the chat's folder,
// its connection framed as `framing`, and the chat's commands and the
// agent's messages fed into `inbox`.
struct RpcAgent {
  Workspace workspace;
  std::shared_ptr<AgentProcess> proc;
  std::shared_ptr<RpcConnection> conn;
};

// Nothing when the agent could not start (the reason is in the journal).
template <class Input>
std::optional<RpcAgent> start_rpc_agent(const std::shared_ptr<RunningSession>& session, const AgentLaunch& launch,
                                        AgentProcessSpec spec, RpcFraming framing,
                                        const std::shared_ptr<async::Channel<Input>>& inbox) {
  auto started = start_agent_in_folder(*session, launch, std::move(spec));
  if (!started) return std::nullopt;
  auto conn = RpcConnection::start(started->proc, framing);
  feed_inbox(session, conn, inbox);
  return RpcAgent{std::move(started->workspace), std::move(started->proc), std::move(conn)};
}

}  // namespace j8::acp
