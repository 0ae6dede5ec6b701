// GET /v1/import/config: what the coding agents on this machine are set up
// with (MCP servers, skills, commands, hooks, plugins, instruction files),
// names and flags only. GET /v1/import/projects: the folders the person's
// editors and agents remember, as projects.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/http/router.hpp"
#include "base/json/record.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/import/index.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/projects/projects.hpp"

namespace j8::daemon::imports {

using EnvSource = std::function<agentkit::AgentEnv()>;

// The project list of this machine's editors and agents (their recent
// folders, and the history of each Claude Code login home). Blocking.
std::vector<agentkit::ImportedProject> list_projects(const agentkit::AgentEnv& env,
                                                     const std::vector<agentkit::LoginHome>& homes);

// The inventory of one scan: the login homes found for Claude Code and
// Codex, and the projects of list_projects. Blocking.
boost::json::value scan_config_inventory(const agentkit::AgentEnv& env);

struct ProjectsQuery {
  std::optional<std::string> q;
};
// The rescan's body: a blank one asks for the ACP and Muse listings too.
struct RescanBody {
  bool acp = true;
};

// Projects whose title or path holds `q`, case folded; all without one.
boost::json::value projects_answer(const std::vector<agentkit::ImportedProject>& projects,
                                   const std::optional<std::string>& q);

// Each request scans; bind_import_routes serves the projects from the index.
void bind_import_kit_routes(http::Router& router, EnvSource env);

}  // namespace j8::daemon::imports

template <>
struct j8::json::Record<j8::daemon::imports::ProjectsQuery> {
  static constexpr std::string_view name = "ProjectsQuery";
  static constexpr auto members = std::make_tuple(field("q", &j8::daemon::imports::ProjectsQuery::q));
};

template <>
struct j8::json::Record<j8::daemon::imports::RescanBody> {
  static constexpr std::string_view name = "RescanBody";
  static constexpr auto members = std::make_tuple(field("acp", &j8::daemon::imports::RescanBody::acp, defaulted));
};

namespace j8::daemon::imports {

class ImportService;

// What the machine offers for continuing a conversation, gathered once per
// request: the login homes' accounts by home key, and each provider's
// (runnable, fork) abilities.
struct ContinueContext {
  std::string device;
  std::map<std::string, std::optional<std::string>> homes;
  std::map<std::string, std::pair<bool, bool>> providers;
};
using ContinueSource = std::function<ContinueContext()>;

// The thread's JSON value with accountId, providerId, canContinue, canFork,
// continueNote and hasTranscript appended.
boost::json::value describe_continuation(const ContinueContext& c, const ImportedThread& t);

// The list cursor: "<sort time>|<id>" as lowercase hex. Decoding throws
// ApiError bad_request "invalid cursor".
std::string encode_list_cursor(std::int64_t time, std::string_view id);
ThreadCursor decode_list_cursor(std::string_view text);

// GET /v1/import/threads' query as a filter (refusals as ApiError).
ThreadFilter threads_filter(const records::ImportThreadsQuery& q, const records::ImportSettings& settings);

// The index-backed routes: summary, threads, thread, settings, rescan, and
// projects from the index with `hidden` following the settings.
void bind_import_routes(http::Router& router, std::shared_ptr<ImportService> service, ContinueSource cont);

}  // namespace j8::daemon::imports
