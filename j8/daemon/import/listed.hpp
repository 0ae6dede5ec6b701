// Conversations the agents list through their own servers, as imported
// threads: Codex's app server (its thread/list), Muse's session/list and the
// ACP agents' session/list; which agents the import may start, read from the
// provider registry's answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "j8/daemon/import/thread.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/readers/listed_threads.hpp"
#include "remote/shared/j8-agentkit/src/readers/listings.hpp"

namespace j8::daemon::imports {

struct AcpAgentLaunch {
  std::string id;
  std::filesystem::path program;
  std::vector<std::string> args;
};

struct ImportAgents {
  std::optional<std::filesystem::path> codex;  // only from "0.159.0" on
  std::optional<std::filesystem::path> muse;
  std::vector<AcpAgentLaunch> acp;  // registry order, "gemini" left out
};

inline constexpr std::string_view kCodexAppServerMinVersion = "0.159.0";

// From the registry's providers answer (GET /v1/agents/providers); paths
// shown with "~" are expanded against `home`. Never fails.
ImportAgents resolve_import_agents(const boost::json::object& providers, const std::filesystem::path& home);

using agentkit::acp_listed_session;
using agentkit::codex_listed_thread;
using agentkit::muse_session_thread;
using agentkit::origin_from_originator;

struct ListedThreads {
  std::vector<ImportedThread> threads;
  bool truncated = false;
};
// A home's threads through the Codex app server: open, list, list the
// loaded ones (a failure counts as none), close. A failure to open or to
// list gives the client's error text.
std::variant<ListedThreads, std::string> scan_codex_app_server_threads(const agentkit::AgentEnv& env,
                                                                       const std::string& device,
                                                                       const std::filesystem::path& codex,
                                                                       const std::filesystem::path& home,
                                                                       const std::string& instance_key);

}  // namespace j8::daemon::imports
