// What the coding agents on this machine are set up with: MCP servers,
// skills, commands, sub-agents, hooks, plugins, extensions, instruction files
// and the names of the variables Claude Code's settings set. Only names,
// flags, paths, sizes and counts; nothing is written, and a source that is
// missing, refused or unreadable gives nothing. Plain blocking code on the
// caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "remote/shared/j8-agentkit/src/config/mcp.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::agentkit {

enum class ItemKind { skill, command, subagent, hook, plugin, extension };

struct ConfigItem {
  std::string name;
  ItemKind kind = ItemKind::skill;
  ConfigSource source;
  bool operator==(const ConfigItem&) const = default;
};

struct InstructionFile {
  std::string path;
  std::string file_name;
  std::vector<std::string> read_by;
  std::string scope;
  std::uint64_t size = 0;
  bool operator==(const InstructionFile&) const = default;
};

struct AgentConfig {
  std::vector<McpServerEntry> mcp_servers;
  std::vector<ConfigItem> items;
  std::vector<InstructionFile> instructions;
  // (settings file as tilde_path shows it, the names its env sets, sorted)
  std::vector<std::pair<std::string, std::vector<std::string>>> settings_env_names;
};

inline constexpr std::size_t kMaxScannedProjects = 500;

// One pass over every source, in a fixed order; never fails.
AgentConfig scan_agent_config(const AgentEnv& env, const std::vector<std::filesystem::path>& codex_homes,
                              const std::vector<std::filesystem::path>& claude_homes,
                              const std::vector<std::filesystem::path>& projects);

// The pieces, each appending what it finds.
void read_mcp_file(const AgentEnv& env, const std::filesystem::path& file, std::string_view pointer,
                   std::string_view tool, std::string_view scope, const std::optional<std::filesystem::path>& project,
                   std::vector<McpServerEntry>& out);
// Names of the files ending in `suffix`, their sub-folders in front joined by
// ":", down to `depth` levels of folders (the folder itself the first).
void collect_named_files(const AgentEnv& env, const std::filesystem::path& folder, const std::string& prefix,
                         std::string_view suffix, int depth, std::vector<std::string>& out);
void scan_skill_folder(const AgentEnv& env, const std::filesystem::path& folder, std::string_view tool,
                       std::string_view scope, const std::optional<std::filesystem::path>& project,
                       std::vector<ConfigItem>& out);
void scan_command_folder(const AgentEnv& env, const std::filesystem::path& folder, std::string_view extension,
                         ItemKind kind, std::string_view tool, std::string_view scope,
                         const std::optional<std::filesystem::path>& project, std::vector<ConfigItem>& out);
void read_claude_settings(const AgentEnv& env, const std::filesystem::path& file, std::string_view scope,
                          const std::optional<std::filesystem::path>& project, AgentConfig& out);
void scan_instruction_files(const AgentEnv& env, const std::filesystem::path& folder, std::string_view scope,
                            std::vector<InstructionFile>& out);

// RFC 6901: the value at `pointer` ("" is the whole document), or null.
const boost::json::value* json_pointer(const boost::json::value& doc, std::string_view pointer);

}  // namespace j8::agentkit

template <>
struct j8::json::Enum<j8::agentkit::ItemKind> {
  using E = j8::agentkit::ItemKind;
  static constexpr std::string_view name = "ItemKind";
  static constexpr auto values =
      std::array{spelling(E::skill, "skill"),   spelling(E::command, "command"), spelling(E::subagent, "subagent"),
                 spelling(E::hook, "hook"),     spelling(E::plugin, "plugin"),   spelling(E::extension, "extension")};
};

template <>
struct j8::json::Record<j8::agentkit::ConfigItem> {
  using T = j8::agentkit::ConfigItem;
  static constexpr std::string_view name = "ConfigItem";
  static constexpr auto members =
      std::make_tuple(field("name", &T::name), field("kind", &T::kind), field("source", &T::source));
};

template <>
struct j8::json::Record<j8::agentkit::InstructionFile> {
  using T = j8::agentkit::InstructionFile;
  static constexpr std::string_view name = "InstructionFile";
  static constexpr auto members =
      std::make_tuple(field("path", &T::path), field("fileName", &T::file_name), field("readBy", &T::read_by),
                      field("scope", &T::scope), field("size", &T::size));
};

template <>
struct j8::json::Record<j8::agentkit::AgentConfig> {
  using T = j8::agentkit::AgentConfig;
  static constexpr std::string_view name = "AgentConfig";
  static constexpr auto members = std::make_tuple(
      field("mcpServers", &T::mcp_servers, defaulted), field("items", &T::items, defaulted),
      field("instructions", &T::instructions, defaulted), field("settingsEnvNames", &T::settings_env_names, defaulted));
};
