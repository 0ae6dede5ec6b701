#include "j8-acp/client/agent_start.hpp"

#include <fmt/format.h>

namespace j8::acp {

namespace ev = records::event;
using records::AgentEvent;

std::optional<StartedAgent> start_agent_in_folder(RunningSession& session, const AgentLaunch& launch,
                                                  AgentProcessSpec spec) {
  const std::string cwd = session.journal().summary().cwd;
  auto ws = Workspace::open(cwd, launch.refused_paths);
  if (ws.index() != 0) {
    session.journal().append(AgentEvent{ev::Error{fmt::format("The working folder {} does not exist.", cwd), true}});
    return std::nullopt;
  }
  Workspace workspace = std::move(std::get<0>(ws));
  spec.cwd = workspace.root();
  auto started = AgentProcess::start(spec);
  if (auto* e = std::get_if<std::string>(&started)) {
    session.journal().append(AgentEvent{ev::Error{*e, true}});
    return std::nullopt;
  }
  auto proc = std::get<0>(started);
  session.register_process(proc->guard());
  return StartedAgent{std::move(workspace), std::move(proc)};
}

}  // namespace j8::acp
