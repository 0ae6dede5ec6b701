// How each discovered agent is driven over the Agent Client Protocol: its
// registry id, the arguments of its ACP mode, whether an adapter is needed,
// and what it is known to support.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records/agent_provider.hpp"

namespace j8::agentkit {

struct AgentInstall;

struct AcpRegistryEntry {
  std::string id;
  std::string version;
};

// Nothing for an agent without an adapter row, or one the given registry
// list lacks.
std::optional<j8::records::AcpLocal> acp_launch_facts(std::string_view agent_id, const AgentInstall& primary,
                                                      const std::vector<AcpRegistryEntry>* registry);
std::optional<j8::records::AcpCapabilities> known_acp_capabilities(std::string_view registry_id);

}  // namespace j8::agentkit
