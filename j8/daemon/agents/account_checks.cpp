/*
 * Decides whether an account's fields are acceptable, which provider it is stored with, and what
 * sign-in hint goes with it. validate_account runs its rules in a fixed order and throws at the
 * first one broken, so later rules may rely on earlier ones. Environment names pass through
 * layers: is_env_name tests the shape and calls is_reserved_env_name, and is_account_env_name adds
 * the ending. Sizes are counted in bytes except for labels, which are counted in characters.
 */
#include "j8/daemon/agents/account_checks.hpp"

#include <array>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::agents {

namespace {

constexpr std::size_t kMaxLabel = 64;
constexpr std::size_t kMaxBaseUrl = 256;
constexpr std::size_t kMaxCloudValue = 128;
constexpr std::size_t kMaxEnvName = 64;

// The loop variable is unsigned on purpose: as signed char, UTF-8 bytes from 0x80 up would be
// negative, compare below 0x20 and make accented text look like control characters.
bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Differs from has_control by also refusing the space (0x20). Only ASCII blanks count: a no-break
// space is the bytes C2 A0 and passes.
bool has_blank_or_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters, not bytes: a label may be written in any script.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool good_label(std::string_view s) {
  std::size_t n = char_count(s);
  return n >= 1 && n <= kMaxLabel && !has_control(s);
}

// An absent field, at either level, and an empty string inside a given one both count as not set.
// Only a non-empty label or id must meet the rule for the account's own label.
void check_label(std::string_view member, const std::optional<Label>* l) {
  if (!l || !*l) return;
  for (const auto* t : {&(*l)->label, &(*l)->id}) {
    if (*t && !t->value().empty() && !good_label(**t)) {
      throw ApiError::bad_request(
          fmt::format("{}: labels and ids must be 1 to 64 characters without control characters", member));
    }
  }
}

// Lowercase letters are refused here, so the case-sensitive reserved list needs only uppercase
// spellings. "2ND_KEY" fails on its first digit.
bool is_env_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxEnvName) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !is_reserved_env_name(s);
}

// Folds the two ways a field can be missing, a null pointer or an empty optional, into one null
// result. The pointer returned points into the caller's optional and is valid only as long as that
// is.
template <class T>
const T* value_of(const std::optional<T>* p) {
  return p && *p ? &**p : nullptr;
}

// An empty result for `any` has two effects in validate_account: the provider must be given
// explicitly, and a subscription login is refused.
std::optional<Provider> own_provider(AcctTool t) {
  switch (t) {
    case AcctTool::claude: return Provider::anthropic;
    case AcctTool::codex: return Provider::openai;
    case AcctTool::gemini: return Provider::google;
    case AcctTool::any: return std::nullopt;
  }
  return std::nullopt;
}

bool works_with(AcctTool t, Provider p) {
  using P = Provider;
  switch (t) {
    case AcctTool::claude:
      return p == P::anthropic || p == P::openrouter || p == P::aws_bedrock || p == P::gcp_vertex || p == P::custom;
    case AcctTool::codex: return p == P::openai || p == P::openrouter || p == P::custom;
    case AcctTool::gemini: return p == P::google || p == P::openrouter || p == P::custom;
    case AcctTool::any: return true;
  }
  return false;
}

// Quoted for a POSIX shell: single quotes, each one inside written '\''.
std::string sh_single_quoted(std::string_view s) {
  // A shell expands nothing inside single quotes, so spaces, $ and backticks in a folder name stay
  // literal. Example: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

Provider validate_account(const AccountFields& f) {
  if (!good_label(f.label)) throw ApiError::bad_request("label must be 1 to 64 characters without control characters");
  check_label("org", f.org);
  check_label("workspace", f.workspace);
  check_label("project", f.project);
  if (const auto* url = value_of(f.base_url)) {
    bool scheme = url->starts_with("https://") || url->starts_with("http://");
    if (!scheme || url->size() > kMaxBaseUrl || has_blank_or_control(*url) || url->find("://") + 3 == url->size()) {
      throw ApiError::bad_request("base_url must be an http(s) URL of at most 256 characters");
    }
  }
  if (const auto* cloud = value_of(f.cloud)) {
    for (const auto* v : {&cloud->profile, &cloud->region, &cloud->project_id}) {
      // An empty value passes here; only gcp-vertex insists on a non-empty project_id, further
      // down.
      if (*v && (v->value().size() > kMaxCloudValue || has_blank_or_control(**v))) {
        throw ApiError::bad_request("cloud settings must be short values without spaces");
      }
    }
  }
  std::optional<Provider> own = own_provider(f.tool);
  if (!f.provider && !own) throw ApiError::bad_request("tool `any` needs an explicit `provider`");
  // After the throw above at least one of the two is set, so the inner fallback is never the
  // result. Tool codex without a provider gives openai; a provider that is given wins over the
  // tool's own.
  const Provider provider = f.provider.value_or(own.value_or(Provider::anthropic));
  const std::string_view tool = json::to_string(f.tool);
  const std::string_view pname = json::to_string(provider);
  if (!works_with(f.tool, provider)) {
    throw ApiError::bad_request(fmt::format("provider {} does not work with tool {}", pname, tool));
  }
  // Names are checked whatever the provider or auth, but a missing one is fine here. Only a custom
  // provider with an API key must have key_env, which the switch below enforces.
  for (auto [member, name] : {std::pair{"key_env", f.key_env}, std::pair{"base_url_env", f.base_url_env}}) {
    if (const auto* n = value_of(name); n && !is_account_env_name(*n)) {
      throw ApiError::bad_request(fmt::format("{} must be an environment variable name such as MY_API_KEY", member));
    }
  }
  const std::string* key = value_of(f.key);
  switch (f.auth) {
    case Auth::subscription_login:
      // Must come before the comparison below, which dereferences `own`.
      if (!own) {
        throw ApiError::bad_request(
            "a subscription login needs a tool of its own (claude, codex or gemini); use auth api_key or "
            "cloud_profile for tool any");
      }
      if (provider != *own) {
        throw ApiError::bad_request(
            fmt::format("a subscription login is the tool's own provider ({}); use auth api_key or cloud_profile for {}",
                        json::to_string(*own), pname));
      }
      break;
    case Auth::api_key:
      if (!key) throw ApiError::bad_request("an api_key account needs `api_key`");
      if (key->size() < 8 || key->size() > 512 || has_blank_or_control(*key)) {
        throw ApiError::bad_request("api_key looks invalid (8 to 512 characters, no whitespace)");
      }
      if (provider == Provider::custom && !value_of(f.key_env)) {
        throw ApiError::bad_request(
            "a custom provider needs `key_env`, the environment variable the key is passed as");
      }
      break;
    case Auth::cloud_profile:
      // works_with has already limited these two providers to the tools claude and any.
      if (provider != Provider::aws_bedrock && provider != Provider::gcp_vertex) {
        throw ApiError::bad_request("cloud_profile is for the aws-bedrock and gcp-vertex providers");
      }
      if (provider == Provider::gcp_vertex) {
        const auto* cloud = value_of(f.cloud);
        if (!cloud || !cloud->project_id || cloud->project_id->empty()) {
          throw ApiError::bad_request("gcp-vertex needs cloud.project_id");
        }
      }
      break;
  }
  // Placed after the switch so that a wrong auth choice is reported first. A key sent with another
  // auth is refused, not silently dropped.
  if (f.auth != Auth::api_key && key) throw ApiError::bad_request("`api_key` is only for auth api_key");
  return provider;
}

std::string login_instructions(const Account& a) {
  if (a.auth == Auth::api_key) {
    return "No login needed: the API key is stored in this machine's keystore and used only for this account's "
           "agents.";
  }
  if (a.auth == Auth::cloud_profile) {
    return "No login needed here: it uses this machine's cloud credentials (AWS profile / gcloud configuration) "
           "named in the account.";
  }
  // Only a subscription login gets this far. The folder is quoted because the hint is a command
  // line meant for a shell.
  const std::string dir = sh_single_quoted(a.config_dir.value_or(""));
  switch (a.tool) {
    case AcctTool::claude: return fmt::format("Log in once on this machine: CLAUDE_CONFIG_DIR={} claude  (then run /login)", dir);
    case AcctTool::codex: return fmt::format("Log in once on this machine: CODEX_HOME={} codex login", dir);
    case AcctTool::gemini: return fmt::format("Log in once on this machine: GEMINI_CLI_HOME={} gemini", dir);
    case AcctTool::any: break;
  }
  return "Log in once on this machine with the agent's own login.";
}

bool is_reserved_env_name(std::string_view name) {
  // No entry in either list is shorter than three characters (ENV, PS4, LD_, J8_), so shorter
  // names cannot match.
  if (name.size() < 3) return false;
  static constexpr std::array<std::string_view, 22> kExact = {
      "ENV",      "PS4",        "IFS",           "PATH",           "HOME",            "SHELL",
      "PAGER",    "TMPDIR",     "EDITOR",        "VISUAL",         "ZDOTDIR",         "COMSPEC",
      "BASH_ENV", "BASHOPTS",   "LUA_INIT",      "SHELLOPTS",      "CODEX_HOME",      "SSH_ASKPASS",
      "XDG_DATA_HOME", "PROMPT_COMMAND", "GEMINI_CLI_HOME", "XDG_CONFIG_HOME"};
  // Keep the array size equal to the number of entries: a spare slot would be an empty view, every
  // name starts with that, and all names would become reserved. Prefixes without a trailing
  // underscore reach further: PYTHON also covers PYTHONPATH.
  static constexpr std::array<std::string_view, 12> kPrefixes = {"LD_",   "DYLD_", "GIT_",  "PYTHON", "PERL",  "RUBY",
                                                                  "NODE_", "NPM_",  "JAVA_", "_JAVA",  "CLAUDE_", "J8_"};
  for (auto e : kExact) {
    if (name == e) return true;
  }
  for (auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// MY_API_KEY passes; GIT_TOKEN fails because its prefix is reserved, although its ending fits. The
// size test demands something before the ending, so a bare "_KEY" fails.
bool is_account_env_name(std::string_view name) {
  if (!is_env_name(name)) return false;
  for (std::string_view end : {"_KEY", "_TOKEN", "_URL"}) {
    if (name.size() > end.size() && name.ends_with(end)) return true;
  }
  return false;
}

}  // namespace j8::daemon::agents
