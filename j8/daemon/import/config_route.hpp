// GET /v1/import/config: what the coding agents on this machine are set up
// with (MCP servers, skills, commands, hooks, plugins, instruction files),
// names and flags only.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/http/router.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::daemon::imports {

using EnvSource = std::function<agentkit::AgentEnv()>;

// The inventory of one scan: the login homes found for Claude Code and
// Codex, and the project folders Claude Code has worked in. Blocking.
boost::json::value scan_config_inventory(const agentkit::AgentEnv& env);

// Until the import pass keeps an inventory of its own, each request scans.
void bind_import_config_route(http::Router& router, EnvSource env);

}  // namespace j8::daemon::imports
