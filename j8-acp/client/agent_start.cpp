/*
 * Builds the process spec of an agent, starts it in the chat's folder and settles how its chat
 * ends. A driver takes the spec from launch_process_spec, may add to it, and hands it to
 * start_agent_in_folder, which fills in the folder and the chat key. Failures are written to the
 * journal here, so a caller only has to test for an empty result. end_agent_chat comes last and
 * writes the closing reason, if there is one.
 */
#include "j8-acp/client/agent_start.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::acp {

namespace ev = records::event;
using records::AgentEvent;

AgentProcessSpec launch_process_spec(const AgentLaunch& launch) {
  AgentProcessSpec spec;
  spec.path = launch.path_value;
  spec.program = launch.program;
  spec.args = launch.args;
  spec.env = launch.env_add;
  spec.env_remove = launch.env_remove;
  return spec;
}

std::optional<StartedAgent> start_agent_in_folder(RunningSession& session, const AgentLaunch& launch,
                                                  AgentProcessSpec spec) {
  const std::string cwd = session.journal().summary().cwd;
  auto ws = Workspace::open(cwd, launch.refused_paths);
  // Index 0 holds the opened workspace; whatever else comes back is reported with the same text,
  // naming the folder as the journal's summary has it.
  if (ws.index() != 0) {
    session.journal().append(AgentEvent{ev::Error{fmt::format("The working folder {} does not exist.", cwd), true}});
    return std::nullopt;
  }
  Workspace workspace = std::move(std::get<0>(ws));
  // Overwrites a cwd the driver may have set, so the agent runs in the same root its Workspace
  // uses.
  spec.cwd = workspace.root();
  spec.chat = session.key();
  auto started = AgentProcess::start(spec);
  if (auto* e = std::get_if<std::string>(&started)) {
    session.journal().append(AgentEvent{ev::Error{*e, true}});
    return std::nullopt;
  }
  auto proc = std::get<0>(started);
  session.register_process(proc->guard());
  return StartedAgent{std::move(workspace), std::move(proc)};
}

boost::asio::awaitable<void> end_agent_chat(RunningSession& session, AgentProcess& proc, std::string_view agent,
                                            bool closed_on_request) {
  session.control().set_closing();
  session.control().cancel_pending_permissions();
  const bool killed = session.terminated();
  // An agent that ended on its own says why on its error output, whose
  // reader may still be behind its end. Bounded: a child it left may hold
  // the stream open.
  if (!killed && !closed_on_request) co_await proc.error_output_read(std::chrono::seconds(1));
  const std::string err = proc.captured_error_output();
  proc.kill();
  std::optional<std::string> why;
  // The kill switch is tested first, so a chat that was both killed and closed still gets its
  // line. A plain close leaves `why` empty and nothing is written.
  if (killed) {
    why = fmt::format("{} was stopped by the kill switch.", agent);
  } else if (!closed_on_request) {
    // `told` is a view into `err`, which therefore has to outlive it.
    std::string_view told = text::trim_white_space(err);
    why = told.empty() ? fmt::format("{} stopped.", agent)
                       : fmt::format("{} stopped: {}", agent, text::truncate_with_note(told, 600));
  }
  if (why) session.journal().append(AgentEvent{ev::Error{std::move(*why), true}});
}

// Output of white space alone counts as none. "Failed." with "no key\n" gives "Failed. no key".
std::string with_error_output(const std::string& text, std::string_view error_output) {
  std::string_view told = text::trim_white_space(error_output);
  if (told.empty()) return text;
  return text + " " + text::truncate_with_note(told, 500);
}

}  // namespace j8::acp
