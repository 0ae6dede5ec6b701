#include "remote/shared/j8-agentkit/src/discover/discovery.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

AgentDiscovery check_agent(const AgentEnv& env, const std::vector<AllowEntry>& allowlist, const AgentDescriptor& row,
                           std::vector<AgentInstall> installs, const std::vector<AcpRegistryEntry>* registry,
                           bool check_signin) {
  probe_installs(env, row, installs);
  AgentDiscovery d;
  d.id = std::string(row.id);
  d.name = std::string(row.name);
  d.tool = row.tool;
  auto primary = std::find_if(installs.begin(), installs.end(), [](const AgentInstall& i) { return i.primary; });
  if (primary != installs.end()) {
    d.version = primary->version;
    d.update_command = update_command_for(row, *primary);
    if (row.min_version && primary->version) {
      auto v = parse_version(trim(*primary->version));
      if (v && !v->at_least(*row.min_version)) {
        d.outdated = j8::records::ProviderTooOld{std::string(*row.min_version), d.update_command};
      }
    }
    d.status = check_signin ? check_signin_status(env, allowlist, row, *primary, {}) : SignInStatus{};
    d.acp = acp_launch_facts(row.id, *primary, registry);
  }
  d.installs = std::move(installs);
  return d;
}

std::vector<AgentDiscovery> discover_agents(const AgentEnv& env, const std::vector<AcpRegistryEntry>* registry,
                                            bool check_signin) {
  auto found = find_agent_programs(env);
  const auto allowlist = embedded_allowlist();
  std::vector<std::optional<AgentDiscovery>> results(found.size());
  std::vector<std::thread> workers;
  workers.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    workers.emplace_back([&, i] {
      try {
        results[i] = check_agent(env, allowlist, *found[i].row, found[i].installs, registry, check_signin);
      } catch (const std::exception&) {
        // A worker that fails costs its own agent only.
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<AgentDiscovery> out;
  for (auto& r : results) {
    if (r) out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(), [](const AgentDiscovery& a, const AgentDiscovery& b) {
    return agent_order_key(a.id) < agent_order_key(b.id);
  });
  return out;
}

}  // namespace j8::agentkit
