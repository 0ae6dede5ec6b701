// The coding agents (and the one supporting tool) discovery knows, in agent
// order, and their ACP launch tables. Fixed data, read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace j8::agentkit {

struct AgentDescriptor {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> programs;
  std::vector<std::string_view> path_markers;  // lower case; when any, a program must match one
  std::vector<std::string_view> version_args;
  std::optional<std::string_view> min_version;
  std::string_view login_command;
  std::optional<std::string_view> update_command;
  std::optional<std::string_view> npm_package;
  std::optional<std::string_view> brew_formula;
  bool tool = false;
};

std::span<const AgentDescriptor> agent_catalogue();
const AgentDescriptor* agent_descriptor(std::string_view id);
// The catalogue row number; the largest value for an id it lacks.
std::uint64_t agent_order_key(std::string_view id);

}  // namespace j8::agentkit
