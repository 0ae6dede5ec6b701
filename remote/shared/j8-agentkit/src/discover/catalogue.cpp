/*
 * Holds the fixed list of command-line agents and serves it whole, by id, or as a position to sort
 * by. All three lookups go through rows(), so the spans and pointers handed out refer to one
 * static vector that is not changed once built.
 */
#include "remote/shared/j8-agentkit/src/discover/catalogue.hpp"

#include <limits>

namespace j8::agentkit {

namespace {

using std::nullopt;

// Values are matched to fields by position, so each nullopt and {} has to stay in its place. Row
// order matters too, because agent_order_key returns the index. The ids are the ones the ACP table
// uses as agent ids; muse and gh have no row there. The last flag is true for gh alone.
const std::vector<AgentDescriptor>& rows() {
  static const std::vector<AgentDescriptor> catalogue{
      {"claude", "Claude Code", {"claude"}, {}, {"--version"}, "2.1.111", "claude auth login", "claude update",
       "@anthropic-ai/claude-code", "claude-code", false},
      {"codex", "Codex", {"codex"}, {}, {"--version"}, "0.159.0", "codex login", nullopt, "@openai/codex", "codex", false},
      {"cursor", "Cursor CLI", {"cursor-agent", "agent"}, {"cursor-agent", "cursor"}, {"--version"}, nullopt,
       "cursor-agent login", "cursor-agent update", nullopt, nullopt, false},
      {"gemini", "Gemini CLI", {"gemini"}, {}, {"--version"}, nullopt, "gemini", nullopt, "@google/gemini-cli",
       "gemini-cli", false},
      {"opencode", "OpenCode", {"opencode"}, {}, {"--version"}, "1.14.19", "opencode auth login", "opencode upgrade",
       "opencode-ai", "opencode", false},
      {"github-copilot-cli", "GitHub Copilot CLI", {"copilot"}, {"copilot"}, {"--version"}, nullopt, "copilot login",
       "copilot update", "@github/copilot", "copilot-cli", false},
      {"amp", "Amp", {"amp"}, {"@ampcode", "@sourcegraph/amp", "/.amp/", "/amp/"}, {"--version"}, nullopt, "amp login",
       "amp update", "@ampcode/cli", nullopt, false},
      {"grok-build", "Grok Build", {"grok"}, {"@xai-official/grok", "/.grok/", "/grok"}, {"--version"}, nullopt,
       "grok login", "grok update", "@xai-official/grok", nullopt, false},
      {"pi", "Pi", {"pi"}, {"pi-coding-agent", "/.pi/"}, {"--version"}, "0.80.5", "pi", "pi update self",
       "@earendil-works/pi-coding-agent", nullopt, false},
      {"muse", "Duru Dori", {"muse"}, {"muse"}, {"--version"}, nullopt, "muse login", nullopt, nullopt, nullopt, false},
      {"goose", "Goose", {"goose"}, {"goose"}, {"--version"}, nullopt, "goose configure", "goose update", nullopt,
       "block-goose-cli", false},
      {"qwen-code", "Qwen Code", {"qwen"}, {"qwen"}, {"--version"}, nullopt, "qwen", nullopt, "@qwen-code/qwen-code",
       nullopt, false},
      {"kimi", "Kimi CLI", {"kimi"}, {"kimi"}, {"--version"}, nullopt, "kimi", nullopt, nullopt, nullopt, false},
      {"auggie", "Auggie", {"auggie"}, {}, {"--version"}, nullopt, "auggie login", nullopt, "@augmentcode/auggie",
       nullopt, false},
      {"cline", "Cline", {"cline"}, {"cline"}, {"--version"}, nullopt, "cline auth", nullopt, "cline", nullopt, false},
      {"factory-droid", "Factory Droid", {"droid"}, {"droid", "factory"}, {"--version"}, nullopt, "droid", nullopt,
       "droid", nullopt, false},
      {"kilo", "Kilo Code", {"kilo"}, {"kilo"}, {"--version"}, nullopt, "kilo auth login", nullopt, nullopt, nullopt,
       false},
      {"gh", "GitHub CLI", {"gh"}, {}, {"--version"}, nullopt, "gh auth login", nullopt, nullopt, "gh", true},
  };
  return catalogue;
}

}  // namespace

std::span<const AgentDescriptor> agent_catalogue() { return rows(); }

// A linear search that gives null for an unknown id, so callers must check before using the
// result.
const AgentDescriptor* agent_descriptor(std::string_view id) {
  for (const auto& row : rows()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// claude gets 0, codex 1, and so on down the table. An unknown id gets the largest value and so
// sorts after the known agents in ascending order; two unknown ids tie, and need a second key if
// their order matters.
std::uint64_t agent_order_key(std::string_view id) {
  const auto& r = rows();
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i].id == id) return i;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

}  // namespace j8::agentkit
