// Usage probes: ask an installed agent, signed in as one account, what its
// plan's rate limits look like now, without starting a chat. Both run on
// the calling thread and block it; every child they start is ended before
// they return. Nothing is shared between probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/usage/forms.hpp"
#include "j8/daemon/usage/limits.hpp"
#include "remote/shared/j8-agentkit/src/readers/listings.hpp"
#include "remote/shared/j8-agentkit/src/runner.hpp"

namespace j8::daemon::usage {

struct ProbeFailure {
  LimitCheckState kind = LimitCheckState::probe_failed;  // unsupported, signed_out or probe_failed
  std::string message;
};

struct ClaudeUsageReading {
  ClaudeLimitReading limits;
  std::optional<std::string> email, organization, api_provider;
  bool signed_in = false;
};

inline constexpr std::string_view kClaudeUsageMinimum = "2.1.273";

// Claude Code in its stream mode, asked with two control requests.
// `env_remove` names variables the child must not inherit (a pair in
// `env_pairs` of the same name still sets it).
std::variant<ClaudeUsageReading, ProbeFailure> probe_claude_usage(const std::filesystem::path& program,
                                                                  const std::optional<std::string>& version_text,
                                                                  const agentkit::EnvPairs& env_pairs,
                                                                  const std::vector<std::string>& env_remove,
                                                                  const std::optional<std::string>& path,
                                                                  std::chrono::nanoseconds time_limit);

// The usage error text of Claude Code, classified.
ProbeFailure classify_claude_usage_error(std::string_view error);

// The Codex app server's JSON-RPC, as the probe needs it. The client
// itself belongs to the agent kit; the probe only drives it.
struct AppServerError {
  enum class Kind { start, timeout, ended, rpc, encode };
  Kind kind = Kind::ended;
  std::int64_t code = 0;  // of a JSON-RPC error answer
};
class AppServerClient {
 public:
  virtual ~AppServerClient() = default;
  virtual std::variant<boost::json::value, AppServerError> request(std::string_view method,
                                                                   const boost::json::value& params,
                                                                   std::chrono::nanoseconds limit) = 0;
  virtual std::optional<AppServerError> notify(std::string_view method, const boost::json::value& params) = 0;
  // Ends the server and its whole process tree.
  virtual void kill_child_tree() = 0;
};
// Starts `codex app-server` from the run spec it is given (program, arguments, PATH,
// pairs, working folder); the error's kind is `start` on failure.
using AppServerStarter =
    std::function<std::variant<std::unique_ptr<AppServerClient>, AppServerError>(const agentkit::RunSpec& spec)>;
// The agent kit's app-server client behind the probe's interface.
AppServerStarter kit_app_server_starter();

enum class CodexAccountKind { chatgpt, api_key, other, none };
using CodexUsageSummary = agentkit::CodexUsageSummary;
struct CodexUsageReading {
  CodexAccountKind account_kind = CodexAccountKind::none;
  std::optional<std::string> email, plan_type;
  std::optional<CodexLimitSnapshot> limits;
  std::optional<CodexUsageSummary> usage;
};

std::variant<CodexUsageReading, ProbeFailure> probe_codex_usage(const AppServerStarter& start,
                                                                const std::filesystem::path& program,
                                                                const std::optional<std::filesystem::path>& codex_home,
                                                                const agentkit::EnvPairs& env_pairs,
                                                                const std::optional<std::string>& path,
                                                                std::chrono::nanoseconds time_limit);

}  // namespace j8::daemon::usage
