/*
 * Tells how an agent is started in ACP mode and what it is known to support, from two fixed
 * tables. acp_launch_facts finds the agent's row, checks it against the registry list if there is
 * one, judges the installed version, and then looks up the capabilities by registry id. That id
 * differs from the agent id where an adapter is needed: "claude" is looked up as "claude-acp".
 */
#include "remote/shared/j8-agentkit/src/discover/acp.hpp"

#include "remote/shared/j8-agentkit/src/discover/programs.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace {

// The views must point at text that outlives the table, as the literals below do. No min_version
// means that the installed version is not checked.
struct AcpAdapter {
  std::string_view agent_id;
  std::string_view registry_id;
  std::vector<std::string> args;
  std::optional<std::string_view> min_version;
  bool adapter;
};

const std::vector<AcpAdapter>& adapters() {
  static const std::vector<AcpAdapter> table{
      {"cursor", "cursor", {"acp"}, std::nullopt, false},
      {"opencode", "opencode", {"acp"}, "1.14.19", false},
      {"gemini", "gemini", {"--acp"}, std::nullopt, false},
      {"github-copilot-cli", "github-copilot-cli", {"--acp"}, std::nullopt, false},
      {"grok-build", "grok-build", {"agent", "stdio"}, std::nullopt, false},
      {"goose", "goose", {"acp"}, std::nullopt, false},
      {"kimi", "kimi", {"acp"}, std::nullopt, false},
      {"qwen-code", "qwen-code", {"--acp"}, std::nullopt, false},
      {"auggie", "auggie", {"--acp"}, std::nullopt, false},
      {"cline", "cline", {"--acp"}, std::nullopt, false},
      {"factory-droid", "factory-droid", {"exec", "--output-format", "acp-daemon"}, std::nullopt, false},
      {"kilo", "kilo", {"acp"}, std::nullopt, false},
      {"claude", "claude-acp", {}, std::nullopt, true},
      {"codex", "codex-acp", {}, std::nullopt, true},
      {"pi", "pi-acp", {}, std::nullopt, true},
      {"amp", "amp-acp", {}, std::nullopt, true},
  };
  return table;
}

// The arguments are positional and six bools stand in a row, so two swapped ones still compile.
// signed_out has a third state, nullopt, beside yes and no.
j8::records::AcpCapabilities caps(std::string v, bool load, bool list, bool resume, bool fork, bool close, bool del,
                                  std::optional<bool> signed_out, std::vector<std::string> methods) {
  return {std::move(v), load, list, resume, fork, close, del, signed_out, std::move(methods)};
}

}  // namespace

// Takes a registry id, not an agent id: "codex-acp" has a row and "codex" has none. The installed
// version plays no part, and an id without a row, such as "goose", gives nullopt.
std::optional<j8::records::AcpCapabilities> known_acp_capabilities(std::string_view id) {
  using std::nullopt;
  if (id == "gemini")
    return caps("0.64.0", true, false, false, false, false, false, nullopt,
                {"oauth-personal", "gemini-api-key", "vertex-ai", "gateway"});
  if (id == "cursor") return caps("2026.10.14-941492e", true, true, false, false, false, false, false, {"cursor_login"});
  if (id == "pi-acp") return caps("0.0.34", true, true, false, false, false, true, true, {"pi_terminal_login"});
  if (id == "amp-acp") return caps("0.10.0", true, false, true, false, false, false, nullopt, {"setup"});
  if (id == "opencode") return caps("1.19.0", true, true, true, true, true, false, true, {"opencode-login"});
  if (id == "codex-acp") return caps("2.2.2", false, true, true, false, false, false, nullopt, {});
  if (id == "claude-acp") return caps("0.90.0", true, true, true, true, true, true, true, {});
  if (id == "grok-build") return caps("1.0.52", true, true, true, false, true, false, true, {"x.ai"});
  if (id == "github-copilot-cli") return caps("1.0.98", true, true, false, false, true, false, true, {"copilot-login"});
  return nullopt;
}

// A null registry and an empty one differ: null skips the check and leaves registry_version
// unassigned, while an empty list gives nullopt for every agent.
std::optional<j8::records::AcpLocal> acp_launch_facts(std::string_view agent_id, const AgentInstall& primary,
                                                      const std::vector<AcpRegistryEntry>* registry) {
  const AcpAdapter* row = nullptr;
  for (const auto& a : adapters()) {
    if (a.agent_id == agent_id) row = &a;
  }
  if (!row) return std::nullopt;
  const AcpRegistryEntry* listed = nullptr;
  if (registry) {
    for (const auto& e : *registry) {
      if (e.id == row->registry_id) {
        listed = &e;
        break;
      }
    }
    if (!listed) return std::nullopt;
  }
  j8::records::AcpLocal facts;
  facts.registry_id = std::string(row->registry_id);
  facts.args = row->args;
  facts.adapter = row->adapter;
  if (row->min_version) {
    std::optional<Version> v;
    if (primary.version) v = parse_version(trim(*primary.version));
    // An install without a version, or with one that does not parse, leaves v empty and is not
    // usable. The facts are returned all the same, so callers must look at usable and not just at
    // whether there is a result.
    facts.usable = v && v->at_least(*row->min_version);
  } else {
    facts.usable = true;
  }
  if (listed) facts.registry_version = listed->version;
  facts.known_capabilities = known_acp_capabilities(row->registry_id);
  return facts;
}

}  // namespace j8::agentkit
