// MCP server entries as the agents write them (JSON or Codex's TOML, with
// every agent's spellings) and as the system shows them: names, flags, the
// program's file name, a package and a host, never a secret value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::agentkit {

// Where a server or an item was found; paths as tilde_path shows them.
struct ConfigSource {
  std::string tool;
  std::string scope;  // "user", "local" or "project"
  std::string path;
  std::optional<std::string> project;
  bool operator==(const ConfigSource&) const = default;
};
ConfigSource make_config_source(const AgentEnv& env, std::string_view tool, std::string_view scope,
                                const std::filesystem::path& path,
                                const std::optional<std::filesystem::path>& project = std::nullopt);

// Commented JSON ("//", "/* */", a comma before "}" or "]") as plain JSON.
std::string strip_jsonc(std::string_view text);

// The three forms of `command`.
struct CommandObject {
  std::optional<std::string> path;
  std::vector<std::string> args;
  bool operator==(const CommandObject&) const = default;
};
using CommandField = std::variant<std::string, std::vector<std::string>, CommandObject>;

// A set of names, sorted by bytes, each once; the values were read past.
using NameSet = std::vector<std::string>;

struct RawMcp {
  std::optional<CommandField> command;
  std::optional<std::vector<std::string>> args;
  std::optional<NameSet> env;
  std::optional<std::string> url;
  std::optional<NameSet> headers;
  std::optional<NameSet> env_headers;
  std::optional<std::string> bearer_token_env_var;
  std::optional<std::string> type;
  std::optional<bool> disabled;
  std::optional<bool> enabled;
};

// One entry from a JSON value (an object, or an array by position).
// Throws j8::json::ReadError.
RawMcp read_mcp_entry_json(const boost::json::value& value);

// The servers and plugins of a Codex config.toml: each server entry read
// as a RawMcp (names sorted; an entry that does not read is left out) and
// the plugin names (sorted). Throws j8::Error naming the failing place when
// the text is not TOML or the two keys are not tables.
struct CodexConfigView {
  std::vector<std::pair<std::string, RawMcp>> servers;
  std::vector<std::string> plugins;
};
CodexConfigView read_codex_mcp_document(std::string_view toml_text);

enum class McpTransport { stdio, http, sse, unknown };

struct McpServerEntry {
  std::string name;
  McpTransport transport = McpTransport::unknown;
  std::optional<std::string> command;  // the program's file name only
  std::optional<std::string> package;
  std::optional<std::string> url_host;
  std::vector<std::string> env_names;
  std::vector<std::string> header_names;
  bool uses_secrets = false;
  bool disabled = false;
  std::vector<ConfigSource> sources;
  bool operator==(const McpServerEntry&) const = default;
};

bool looks_like_secret(std::string_view text);
McpServerEntry build_mcp_entry(const RawMcp& raw, std::string name, ConfigSource source);
std::vector<McpServerEntry> merge_mcp_entries(std::vector<McpServerEntry> entries);

}  // namespace j8::agentkit

template <>
struct j8::json::Record<j8::agentkit::ConfigSource> {
  using T = j8::agentkit::ConfigSource;
  static constexpr std::string_view name = "ConfigSource";
  static constexpr auto members = std::make_tuple(field("tool", &T::tool), field("scope", &T::scope),
                                                  field("path", &T::path), field("project", &T::project));
};

template <>
struct j8::json::Enum<j8::agentkit::McpTransport> {
  using E = j8::agentkit::McpTransport;
  static constexpr std::string_view name = "McpTransport";
  static constexpr auto values = std::array{spelling(E::stdio, "stdio"), spelling(E::http, "http"),
                                            spelling(E::sse, "sse"), spelling(E::unknown, "unknown")};
};

template <>
struct j8::json::Record<j8::agentkit::McpServerEntry> {
  using T = j8::agentkit::McpServerEntry;
  static constexpr std::string_view name = "McpServerEntry";
  static constexpr auto members = std::make_tuple(
      field("name", &T::name), field("transport", &T::transport), field("command", &T::command),
      field("package", &T::package), field("urlHost", &T::url_host), field("envNames", &T::env_names),
      field("headerNames", &T::header_names), field("usesSecrets", &T::uses_secrets), field("disabled", &T::disabled),
      field("sources", &T::sources));
};
