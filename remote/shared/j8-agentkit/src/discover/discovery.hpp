// One discovery run: which coding agents are installed, where, in which
// version, whether too old, how to update them, how to start them over ACP,
// and whether they are signed in. Keeps nothing between runs; blocks its
// caller until every agent has been looked at (one worker thread per agent,
// one per install for the version probes, all joined before it returns).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/records/agent_provider.hpp"
#include "remote/shared/j8-agentkit/src/discover/acp.hpp"
#include "remote/shared/j8-agentkit/src/discover/programs.hpp"
#include "remote/shared/j8-agentkit/src/discover/signin.hpp"

namespace j8::agentkit {

struct AgentDiscovery {
  std::string id;
  std::string name;
  std::vector<AgentInstall> installs;  // never empty
  std::optional<std::string> version;
  std::optional<j8::records::ProviderTooOld> outdated;
  std::optional<std::string> update_command;
  std::optional<j8::records::AcpLocal> acp;
  SignInStatus status;
  bool tool = false;
};

// `registry`: an ACP registry list handed to the launch facts (none: the
// built-in tables alone). `check_signin`: run the allow-listed status
// commands; otherwise every status is not checked.
std::vector<AgentDiscovery> discover_agents(const AgentEnv& env, const std::vector<AcpRegistryEntry>* registry,
                                            bool check_signin);

AgentDiscovery check_agent(const AgentEnv& env, const std::vector<AllowEntry>& allowlist, const AgentDescriptor& row,
                           std::vector<AgentInstall> installs, const std::vector<AcpRegistryEntry>* registry,
                           bool check_signin);

}  // namespace j8::agentkit
