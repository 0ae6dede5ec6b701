// Whether an agent is signed in, learned only by running the allow-listed,
// read-only status command of its own program (never one that logs in,
// refreshes or prints a token), in the fixed child environment, and reading
// its output with the parser the allow-list names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/runner.hpp"

namespace j8::agentkit {

struct AgentInstall;
struct AgentDescriptor;

// One sign-in state; "error" is the parsers' undetermined reading too.
struct SignInStatus {
  enum class Kind { signed_in, signed_out, unknown, error, not_checked } kind = Kind::not_checked;
  std::vector<std::pair<std::string, std::string>> details;
  std::optional<std::string> method;
  std::optional<std::string> plan;
  std::optional<std::string> identity;  // only when identities are kept
  bool unverified = false;
  std::optional<std::string> hint;  // signed out: the sign-in command
  std::string reason;               // unknown and error
  bool operator==(const SignInStatus&) const = default;

  static SignInStatus of(Kind k) {
    SignInStatus s;
    s.kind = k;
    return s;
  }
  static SignInStatus signed_out() { return of(Kind::signed_out); }
  static SignInStatus unknown(std::string why) {
    SignInStatus s = of(Kind::unknown);
    s.reason = std::move(why);
    return s;
  }
  static SignInStatus error(std::string why) {
    SignInStatus s = of(Kind::error);
    s.reason = std::move(why);
    return s;
  }
};

// One [[agent]] entry of the allow-list.
struct AllowEntry {
  std::string id;
  std::vector<std::string> argv;
  std::string parser;
  std::string min_version;
  std::vector<std::string> verified;
  std::uint64_t timeout_ms = 0;
  std::vector<std::string> providers;
  std::string network;
  std::string note;
  bool operator==(const AllowEntry&) const = default;
};

// The allow-list built into the program (TOML).
std::string_view embedded_allowlist_text();
// Strict: a missing or mistyped key refuses the whole text; unknown keys are
// ignored. Throws j8::Error with the failing place.
std::vector<AllowEntry> parse_allowlist(std::string_view toml_text);
// The embedded text, parsed; it always parses (tested).
std::vector<AllowEntry> embedded_allowlist();

SignInStatus check_signin_status(const AgentEnv& env, const std::vector<AllowEntry>& allowlist,
                                 const AgentDescriptor& agent, const AgentInstall& install, const EnvPairs& extra);

SignInStatus parse_status_output(std::string_view parser, std::string_view out, std::string_view err,
                                 bool keep_identities);

struct GhAccount {
  std::string host;
  std::vector<std::string> scopes;
  std::optional<std::string> login;
  std::optional<std::string> source;
  bool logged_in = false;
  bool active = true;
  bool operator==(const GhAccount&) const = default;
};
std::vector<GhAccount> parse_gh_auth_status(std::string_view text, bool keep_identities);
SignInStatus pick_gh_account(const std::vector<GhAccount>& accounts);

SignInStatus parse_codex_login_status(std::string_view text);
SignInStatus parse_claude_auth_status(std::string_view text, bool keep_identities);
SignInStatus parse_cursor_agent_status(std::string_view text, bool keep_identities);
SignInStatus parse_grok_models_status(std::string_view text);
SignInStatus parse_opencode_providers(std::string_view text);
SignInStatus parse_pi_auth(std::string_view text);
SignInStatus parse_amp_accounts(std::string_view text);

}  // namespace j8::agentkit
