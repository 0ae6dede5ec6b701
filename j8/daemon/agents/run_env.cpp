// The environment of an agent program started under an account.
#include <algorithm>
#include <array>

#include "base/error/error.hpp"
#include "j8/daemon/agents/account_checks.hpp"
#include "j8/daemon/agents/accounts.hpp"

namespace j8::daemon::agents {

namespace {

// Every credential a run may carry; whatever of them the account does not
// set is taken out of the inherited environment.
constexpr std::array<std::string_view, 12> kCredentialNames = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",       "OPENAI_API_KEY",
    "CODEX_API_KEY",     "OPENAI_BASE_URL",      "GEMINI_API_KEY",           "GOOGLE_API_KEY",
    "OPENROUTER_API_KEY", "AWS_BEARER_TOKEN_BEDROCK", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"};

// Only the root is kept here, because the two protocols need different paths below it: /api for
// the Anthropic variables and /api/v1 for the OpenAI ones.
constexpr std::string_view kOpenRouterRoot = "https://openrouter.ai";

// Appends without looking for an earlier entry of the same name, so a caller that may repeat a
// name has to drop the old one first, as apply_telemetry_opt_out does.
void add(AgentEnv& env, std::string_view name, std::string value) { env.set.emplace_back(name, std::move(value)); }

void add_if(AgentEnv& env, std::string_view name, const std::optional<std::string>& value) {
  if (value) add(env, name, *value);
}

// The provider picks the variables; the account's tool matters only for OpenRouter, where a tool
// of "any" falls in both groups and gets both sets.
void key_variables(AgentEnv& env, const Account& a, const std::string& key) {
  const bool anthropic_group = a.tool == AcctTool::claude || a.tool == AcctTool::any;
  const bool openai_group = a.tool == AcctTool::codex || a.tool == AcctTool::gemini || a.tool == AcctTool::any;
  std::optional<std::string> region = a.cloud ? a.cloud->region : std::nullopt;
  switch (a.provider) {
    case Provider::anthropic:
      add(env, "ANTHROPIC_API_KEY", key);
      // Without a base URL of its own the account sets none, and env_for then lists the name for
      // removal, so an inherited URL cannot redirect this key.
      add_if(env, "ANTHROPIC_BASE_URL", a.base_url);
      break;
    case Provider::openai:
      add(env, "OPENAI_API_KEY", key);
      add_if(env, "OPENAI_BASE_URL", a.base_url);
      break;
    case Provider::google:
      add(env, "GEMINI_API_KEY", key);
      add(env, "GOOGLE_API_KEY", key);
      break;
    case Provider::openrouter:
      add(env, "OPENROUTER_API_KEY", key);
      if (anthropic_group) {
        add(env, "ANTHROPIC_BASE_URL", a.base_url.value_or(std::string(kOpenRouterRoot) + "/api"));
        add(env, "ANTHROPIC_AUTH_TOKEN", key);
        add(env, "ANTHROPIC_API_KEY", "");
      }
      if (openai_group) {
        add(env, "OPENAI_BASE_URL", a.base_url.value_or(std::string(kOpenRouterRoot) + "/api/v1"));
        add(env, "OPENAI_API_KEY", key);
      }
      break;
    case Provider::aws_bedrock:
      add(env, "AWS_BEARER_TOKEN_BEDROCK", key);
      add(env, "CLAUDE_CODE_USE_BEDROCK", "1");
      add_if(env, "AWS_REGION", region);
      break;
    case Provider::gcp_vertex: break;  // read (so a missing key fails), not passed
    case Provider::custom:
      // The names come from the account, so each must pass is_account_env_name before it is set.
      // The URL needs both its name and its value; when either is absent it is left out.
      if (a.key_env && is_account_env_name(*a.key_env)) add(env, *a.key_env, key);
      if (a.base_url_env && is_account_env_name(*a.base_url_env) && a.base_url) {
        add(env, *a.base_url_env, *a.base_url);
      }
      break;
  }
}

// Passes the names of a profile, region and project instead of a key. An account without cloud
// settings still gets the switch that selects its provider.
void cloud_variables(AgentEnv& env, const Account& a) {
  std::optional<std::string> profile, region, project;
  if (a.cloud) {
    profile = a.cloud->profile;
    region = a.cloud->region;
    project = a.cloud->project_id;
  }
  if (a.provider == Provider::aws_bedrock) {
    add(env, "CLAUDE_CODE_USE_BEDROCK", "1");
    add_if(env, "AWS_PROFILE", profile);
    if (region) {
      add(env, "AWS_REGION", *region);
      add(env, "AWS_DEFAULT_REGION", *region);
    }
  } else if (a.provider == Provider::gcp_vertex) {
    add(env, "CLAUDE_CODE_USE_VERTEX", "1");
    add_if(env, "ANTHROPIC_VERTEX_PROJECT_ID", project);
    add_if(env, "CLOUD_ML_REGION", region);
    add_if(env, "CLOUDSDK_ACTIVE_CONFIG_NAME", profile);
  }
}

bool is_set(const AgentEnv& env, std::string_view name) {
  return std::any_of(env.set.begin(), env.set.end(), [&](const auto& p) { return p.first == name; });
}

}  // namespace

// Builds the changes in a fixed order: config folder, credentials, then removals. The removals
// come last because they are worked out from what the earlier steps have set.
AgentEnv AgentAccounts::env_for(const Account& a) const {
  AgentEnv env;
  if (a.config_dir) {
    switch (a.tool) {
      case AcctTool::claude: add(env, "CLAUDE_CONFIG_DIR", *a.config_dir); break;
      case AcctTool::codex: add(env, "CODEX_HOME", *a.config_dir); break;
      case AcctTool::gemini: add(env, "GEMINI_CLI_HOME", *a.config_dir); break;
      case AcctTool::any: break;
    }
  }
  switch (a.auth) {
    // Sets no credential, so the whole of kCredentialNames goes to the remove list and an
    // inherited key cannot take the place of the login.
    case Auth::subscription_login: break;
    case Auth::api_key: key_variables(env, a, api_key(a)); break;
    case Auth::cloud_profile: cloud_variables(env, a); break;
  }
  // An OpenAI key account without a base URL sets only OPENAI_API_KEY, so the other eleven names,
  // OPENAI_BASE_URL among them, are removed.
  for (auto name : kCredentialNames) {
    if (!is_set(env, name)) env.remove.emplace_back(name);
  }
  return env;
}

// Works on an environment that is already built and overrides what it says about these names. A
// second call leaves the same result.
void apply_telemetry_opt_out(AgentEnv& env, bool keep_telemetry) {
  if (keep_telemetry) return;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOptOut = {{
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"DO_NOT_TRACK", "1"},
      {"OTEL_SDK_DISABLED", "true"},
      {"GEMINI_TELEMETRY_ENABLED", "false"},
  }};
  auto drop = [&](std::string_view name) {
    std::erase_if(env.set, [&](const auto& p) { return p.first == name; });
  };
  // Each name is cleared from both lists before it is added, so it ends up set exactly once and is
  // not also marked for removal.
  for (auto [name, value] : kOptOut) {
    drop(name);
    std::erase(env.remove, name);
    env.set.emplace_back(name, value);
  }
  // This one switches telemetry on, so it is removed rather than set; the search keeps it from
  // being listed twice.
  constexpr std::string_view kClaudeTelemetry = "CLAUDE_CODE_ENABLE_TELEMETRY";
  drop(kClaudeTelemetry);
  if (std::find(env.remove.begin(), env.remove.end(), kClaudeTelemetry) == env.remove.end()) {
    env.remove.emplace_back(kClaudeTelemetry);
  }
}

}  // namespace j8::daemon::agents
