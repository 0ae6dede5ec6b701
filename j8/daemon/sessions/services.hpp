// What the agent-session routes reach of the daemon: the session runtime,
// the kill switch, and the daemon's providers, accounts, policy and import
// index as small functions, so that this folder depends on none of them.
// Built once by the daemon run; shared by every handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/records/agent_session.hpp"
#include "j8-acp/runtime/session_registry.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/road/caller.hpp"

namespace j8::daemon::approvals {
class KillSwitch;
}

namespace j8::daemon::sessions {

inline constexpr std::uint32_t kMaxEventStreams = 8;

// A provider that can be started here.
struct ResolvedProvider {
  std::string id;
  std::string name;
  std::string kind;  // "claude", "codex", "acp", "muse"
  std::filesystem::path program;
  std::vector<std::string> args;
};

// An agent program's environment under an account.
struct LaunchEnv {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> remove;
};

// The MCP server that gives an agent J8's own tools.
struct OwnToolsServer {
  std::string name;
  std::filesystem::path program;
  std::vector<std::string> args;
};

// An imported conversation as the session start reads it.
struct ImportedThreadFacts {
  bool has_parent = false;
  std::optional<std::string> no_resume_reason;  // set when it cannot be continued at all
  boost::json::object view;                     // canContinue, canFork, continueNote, providerId
  bool live_elsewhere = false;
  std::optional<std::string> resume_id;
  std::string provider;
  std::optional<std::string> account;
  std::optional<std::string> account_failure;
  std::string cwd;
  std::string title;
};

// What one start hands the driver of its kind, beyond the runtime's launch.
struct DriverSettings {
  std::string provider_id;
  records::AgentKind kind = records::AgentKind::acp;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  records::SessionMode mode = records::SessionMode::ask;
  bool use_device_settings = true;
  std::optional<OwnToolsServer> own_tools;
};
// Makes the chat driver of one start. Registered per kind by the daemon run.
using DriverFactory = std::function<acp::ChatDriver(const DriverSettings&)>;

struct SessionServices {
  std::shared_ptr<acp::SessionRegistry> registry;
  std::shared_ptr<approvals::KillSwitch> kill;
  std::map<records::AgentKind, DriverFactory> drivers;

  // Throws ApiError (unavailable while discovery runs, else unsupported).
  std::function<ResolvedProvider(const std::string& id)> resolve_provider;
  std::function<bool(const std::string& id)> provider_can_fork;
  // Blocking. The account's id and environment for a claude or codex chat
  // (no id: the tool's default); throws ApiError.
  std::function<std::pair<std::string, LaunchEnv>(records::AgentKind, const std::optional<std::string>&)> account_env;
  // Unless the agents may send telemetry, switches it off in `env`; gives
  // whether it did.
  std::function<bool(LaunchEnv& env)> telemetry_opt_out;
  // Blocking. Nothing when the index has no such conversation; throws
  // j8::Error when the index cannot be used.
  std::function<std::optional<ImportedThreadFacts>(const std::string& id)> find_thread;
  // Whether the policy lets this caller use the agents scope without asking.
  std::function<bool(const state::Caller&)> has_agents_scope;
  std::function<std::optional<OwnToolsServer>()> own_tools;
  // The chat lifecycle's reports ("ended", "killed", "delete", ...).
  std::function<void(std::string_view word, const records::SessionSummary&)> state_changed;

  std::atomic<std::uint32_t> open_event_streams{0};
};

}  // namespace j8::daemon::sessions
