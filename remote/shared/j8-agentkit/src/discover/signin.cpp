#include "remote/shared/j8-agentkit/src/discover/signin.hpp"

#include <charconv>
#include <fmt/format.h>

#include "remote/shared/j8-agentkit/src/discover/catalogue.hpp"
#include "remote/shared/j8-agentkit/src/discover/programs.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/toml_text.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace {

// --- the allow-list -------------------------------------------------------

[[noreturn]] void refuse(const toml::table& t, std::string_view what) {
  auto at = t.source().begin;
  throw j8::Error(fmt::format("{} at line {} column {}", what, at.line, at.column));
}

const toml::node& member(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) refuse(t, fmt::format("missing field `{}`", key));
  return *n;
}

std::string text_member(const toml::table& t, std::string_view key) {
  const auto* s = member(t, key).as_string();
  if (!s) refuse(t, fmt::format("invalid type for `{}`, expected a string", key));
  return s->get();
}

std::vector<std::string> texts_member(const toml::table& t, std::string_view key, bool required) {
  const toml::node* n = t.get(key);
  if (!n) {
    if (required) refuse(t, fmt::format("missing field `{}`", key));
    return {};
  }
  const auto* a = n->as_array();
  if (!a) refuse(t, fmt::format("invalid type for `{}`, expected an array of strings", key));
  std::vector<std::string> out;
  for (const auto& item : *a) {
    const auto* s = item.as_string();
    if (!s) refuse(t, fmt::format("invalid type in `{}`, expected a string", key));
    out.push_back(s->get());
  }
  return out;
}

// --- parsers ---------------------------------------------------------------

SignInStatus signed_in(std::string method) {
  SignInStatus s = SignInStatus::of(SignInStatus::Kind::signed_in);
  s.method = std::move(method);
  return s;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string_view embedded_allowlist_text();  // generated from status-commands.toml

std::vector<AllowEntry> parse_allowlist(std::string_view text) {
  toml::table doc = parse_toml(text);
  const auto* agents = member(doc, "agent").as_array();
  if (!agents) refuse(doc, "invalid type for `agent`, expected an array of tables");
  std::vector<AllowEntry> entries;
  for (const auto& node : *agents) {
    const auto* t = node.as_table();
    if (!t) refuse(doc, "invalid type in `agent`, expected a table");
    AllowEntry e;
    e.id = text_member(*t, "id");
    e.argv = texts_member(*t, "argv", true);
    e.parser = text_member(*t, "parser");
    e.min_version = text_member(*t, "min_version");
    e.verified = texts_member(*t, "verified", true);
    const auto* timeout = member(*t, "timeout_ms").as_integer();
    if (!timeout || timeout->get() < 0) refuse(*t, "invalid type for `timeout_ms`, expected u64");
    e.timeout_ms = static_cast<std::uint64_t>(timeout->get());
    e.providers = texts_member(*t, "providers", false);
    e.network = text_member(*t, "network");
    e.note = text_member(*t, "note");
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<AllowEntry> embedded_allowlist() {
  try {
    return parse_allowlist(embedded_allowlist_text());
  } catch (const std::exception& e) {
    // A programming error caught by the tests, never by a user.
    std::fprintf(stderr, "embedded status-commands.toml parses (tested): %s\n", e.what());
    std::abort();
  }
}

SignInStatus parse_codex_login_status(std::string_view text) {
  for (std::string_view raw : lines_of(text)) {
    std::string line = lower_unicode(trim(raw));
    if (line.empty()) continue;
    // Codex warns about its home on the first line in some set-ups (a home
    // under the temporary folder); the answer follows.
    if (line.starts_with("warning:")) continue;
    if (line.starts_with("logged in")) {
      return signed_in(text_contains(line, "chatgpt") ? "chatgpt" : text_contains(line, "api key") ? "api_key" : "unknown");
    }
    if (line.starts_with("not logged in")) return SignInStatus::signed_out();
    break;
  }
  return SignInStatus::error("unrecognized `codex login status` output");
}

SignInStatus parse_claude_auth_status(std::string_view text, bool keep_identities) {
  ClaudeAuthAnswer a;
  try {
    a = read_claude_auth_answer(trim(text));
  } catch (const j8::json::ReadError&) {
    return SignInStatus::error("claude auth status did not print JSON");
  }
  if (!a.logged_in.value_or(false)) return SignInStatus::signed_out();
  SignInStatus s = SignInStatus::of(SignInStatus::Kind::signed_in);
  s.method = a.auth_method;
  s.plan = a.subscription_type;
  for (auto [key, value] : {std::pair{"apiProvider", &a.api_provider}, std::pair{"configDirectory", &a.config_directory},
                            std::pair{"projectsDirectory", &a.projects_directory}}) {
    if (*value) s.details.emplace_back(key, **value);
  }
  if (keep_identities) s.identity = a.email;
  return s;
}

SignInStatus parse_cursor_agent_status(std::string_view text, bool keep_identities) {
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = trim(raw);
    std::string lower = lower_unicode(line);
    if (text_contains(lower, "not logged in") || text_contains(lower, "not authenticated")) return SignInStatus::signed_out();
    if (text_contains(lower, "logged in")) {
      auto s = signed_in("cursor");
      if (keep_identities) {
        for (std::string_view w : words(line)) {
          if (!text_contains(w, "@")) continue;
          auto keep = [](char c) { return ascii_alnum(c) || c == '@' || c == '.' || static_cast<unsigned char>(c) >= 0x80; };
          while (!w.empty() && !keep(w.front())) w.remove_prefix(1);
          while (!w.empty() && !keep(w.back())) w.remove_suffix(1);
          s.identity = std::string(w);
          break;
        }
      }
      return s;
    }
  }
  return SignInStatus::error("unrecognized `cursor-agent status` output");
}

SignInStatus parse_grok_models_status(std::string_view text) {
  std::string lower = lower_unicode(text);
  if (text_contains(lower, "not authenticated") || text_contains(lower, "not logged in")) return SignInStatus::signed_out();
  if (text_contains(lower, "logged in") || text_contains(lower, "authenticated as") || text_contains(lower, "signed in")) {
    return signed_in("grok.com");
  }
  return SignInStatus::error("`grok models` did not say whether you are signed in");
}

SignInStatus parse_opencode_providers(std::string_view text) {
  for (std::string_view raw : lines_of(text)) {
    // Drop the list's drawing characters (and colour codes) before the text.
    std::size_t i = 0;
    while (i < raw.size() && !ascii_alnum(raw[i])) ++i;
    std::string_view line = trim(raw.substr(i));
    std::string_view count;
    if (line.ends_with(" credentials")) {
      count = line.substr(0, line.size() - std::string_view(" credentials").size());
    } else if (line.ends_with(" credential")) {
      count = line.substr(0, line.size() - std::string_view(" credential").size());
    } else {
      continue;
    }
    if (count.starts_with('+')) count.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (count.empty() || ec != std::errc() || end != count.data() + count.size()) continue;
    if (n == 0) return SignInStatus::signed_out();
    auto s = signed_in("provider");
    s.details.emplace_back("credentials", std::to_string(n));
    return s;
  }
  return SignInStatus::error("unrecognized `opencode providers list` output");
}

SignInStatus parse_pi_auth(std::string_view text) {
  PiAuthAnswer a;
  try {
    a = read_pi_auth_answer(trim(text));
  } catch (const j8::json::ReadError&) {
    return SignInStatus::error("unrecognized `pi auth check` output");
  }
  if (a.status == "ready") return signed_in("provider");
  return SignInStatus::signed_out();
}

SignInStatus parse_amp_accounts(std::string_view text) {
  std::size_t kept = 0;
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    ++kept;
    if (lower_unicode(line).starts_with("no saved accounts")) return SignInStatus::signed_out();
  }
  if (kept == 0) return SignInStatus::signed_out();
  auto s = signed_in("amp");
  s.details.emplace_back("accounts", std::to_string(kept));
  return s;
}

std::vector<GhAccount> parse_gh_auth_status(std::string_view text, bool keep_identities) {
  std::vector<GhAccount> accounts;
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    std::string lower = lower_unicode(line);
    // No token text ever reaches an account.
    if (lower.starts_with("- token:") || text_contains(lower, "gho_") || text_contains(lower, "ghp_") ||
        text_contains(lower, "github_pat_")) {
      continue;
    }
    std::optional<bool> logged_in;
    std::string_view rest;
    for (std::string_view p : {"\xe2\x9c\x93 Logged in to ", "Logged in to "}) {
      if (!logged_in && line.starts_with(p)) {
        logged_in = true;
        rest = line.substr(p.size());
      }
    }
    for (std::string_view p : {"X Failed to log in to ", "\xe2\x9c\x97 Failed to log in to ", "X Failed to log in to"}) {
      if (!logged_in && line.starts_with(p)) {
        logged_in = false;
        rest = line.substr(p.size());
      }
    }
    if (logged_in) {
      GhAccount a;
      auto w = words(rest);
      if (!w.empty()) a.host = std::string(w[0]);
      for (std::size_t i = 1; i + 1 < w.size(); ++i) {
        if (w[i] == "as" || w[i] == "account") {
          if (keep_identities) a.login = std::string(w[i + 1]);
          break;
        }
      }
      if (auto open = rest.find('('); open != std::string_view::npos) {
        std::string_view src = rest.substr(open + 1);
        while (!src.empty() && src.back() == ')') src.remove_suffix(1);
        a.source = std::string(trim(src));
      }
      a.logged_in = *logged_in;
      accounts.push_back(std::move(a));
      continue;
    }
    if (accounts.empty()) continue;
    if (line.starts_with("- Active account:")) {
      accounts.back().active = trim(line.substr(std::string_view("- Active account:").size())) == "true";
    } else if (line.starts_with("- Token scopes:")) {
      std::string_view list = line.substr(std::string_view("- Token scopes:").size());
      std::vector<std::string> scopes;
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view piece = trim(list.substr(start, end - start));
        while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
        if (!piece.empty() && piece != "none") scopes.emplace_back(piece);
        start = end + 1;
      }
      accounts.back().scopes = std::move(scopes);
    }
  }
  if (text_contains(lower_unicode(text), "you are not logged into any github hosts")) return {};
  return accounts;
}

SignInStatus pick_gh_account(const std::vector<GhAccount>& accounts) {
  const GhAccount* chosen = nullptr;
  for (const auto& a : accounts) {
    if (a.logged_in && a.active) {
      chosen = &a;
      break;
    }
  }
  if (!chosen) {
    for (const auto& a : accounts) {
      if (a.logged_in) {
        chosen = &a;
        break;
      }
    }
  }
  if (!chosen) return SignInStatus::signed_out();
  SignInStatus s = SignInStatus::of(SignInStatus::Kind::signed_in);
  s.method = chosen->source;
  s.identity = chosen->login;
  std::string scopes;
  for (const auto& sc : chosen->scopes) scopes += (scopes.empty() ? "" : ", ") + sc;
  s.details = {{"host", chosen->host}, {"scopes", scopes}};
  return s;
}

SignInStatus parse_status_output(std::string_view parser, std::string_view out, std::string_view err,
                                 bool keep_identities) {
  std::string_view chosen = trim(out).empty() ? err : out;
  if (parser == "gh_text") {
    std::string both = std::string(out) + "\n" + std::string(err);
    return pick_gh_account(parse_gh_auth_status(both, keep_identities));
  }
  if (parser == "codex_text") return parse_codex_login_status(chosen);
  if (parser == "claude_json") return parse_claude_auth_status(chosen, keep_identities);
  if (parser == "cursor_text") return parse_cursor_agent_status(chosen, keep_identities);
  if (parser == "grok_models") return parse_grok_models_status(chosen);
  if (parser == "amp_accounts") return parse_amp_accounts(chosen);
  if (parser == "pi_auth_json") return parse_pi_auth(chosen);
  if (parser == "opencode_providers") return parse_opencode_providers(chosen);
  return SignInStatus::error(fmt::format("unknown parser {}", parser));
}

namespace {

struct CommandRun {
  std::string out, err;
  std::optional<std::string> message;
};

CommandRun run_status_command(const AgentEnv& env, const std::filesystem::path& program, const AllowEntry& entry,
                              std::vector<std::string> args, const EnvPairs& extra) {
  RunSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = extra;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) spec.cwd = tmp;
  if (auto it = env.vars.find("PATH"); it != env.vars.end() && !trim(it->second).empty()) spec.path = it->second;
  spec.timeout = std::chrono::milliseconds(entry.timeout_ms);
  try {
    auto r = run_with_timeout(spec);
    if (r.timed_out) return {{}, {}, fmt::format("status command timed out after {} ms", entry.timeout_ms)};
    return {std::move(r.out), std::move(r.err), std::nullopt};
  } catch (const std::exception& e) {
    return {{}, {}, fmt::format("could not run the status command: {}", e.what())};
  }
}

}  // namespace

SignInStatus check_signin_status(const AgentEnv& env, const std::vector<AllowEntry>& allowlist,
                                 const AgentDescriptor& agent, const AgentInstall& install, const EnvPairs& extra) {
  const AllowEntry* entry = nullptr;
  for (const auto& e : allowlist) {
    if (e.id == agent.id) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    if (agent.id == "muse") {
      return SignInStatus::unknown("Duru Dori has no status command; `muse serve` reports it when a chat starts");
    }
    if (agent.id == "github-copilot-cli") {
      return SignInStatus::unknown("Copilot CLI has no status command; it reports sign-in over ACP when a chat starts");
    }
    if (agent.id == "gemini") {
      return SignInStatus::unknown(
          "Gemini CLI has no non-interactive status command (S1 10-14); it reports sign-in over ACP when a chat starts");
    }
    return SignInStatus::unknown("no S2-verified status command for this agent");
  }
  std::optional<Version> installed;
  if (install.version) installed = parse_version(trim(*install.version));
  if (!installed) return SignInStatus::unknown("version unknown, so the status command is not run");
  if (!installed->at_least(entry->min_version)) {
    return SignInStatus::unknown(fmt::format("version {} is older than {} (status command not verified safe there)",
                                             installed->text, entry->min_version));
  }
  bool unverified = true;
  for (const auto& v : entry->verified) {
    auto parsed = parse_version(v);
    if (parsed && compare_parts(parsed->parts, installed->parts) >= 0) {
      unverified = false;
      break;
    }
  }
  auto program = expand_home(install.path, env.home);

  SignInStatus state;
  if (entry->providers.empty()) {
    auto run = run_status_command(env, program, *entry, entry->argv, extra);
    if (run.message) return SignInStatus::error(*run.message);
    state = parse_status_output(entry->parser, run.out, run.err, env.keep_identities);
  } else {
    std::vector<std::string> ready;
    for (const auto& provider : entry->providers) {
      std::vector<std::string> args = entry->argv;
      for (auto& a : args) {
        if (a == "{provider}") a = provider;
      }
      auto run = run_status_command(env, program, *entry, std::move(args), extra);
      if (run.message) continue;
      if (parse_status_output(entry->parser, run.out, run.err, false).kind == SignInStatus::Kind::signed_in) {
        ready.push_back(provider);
      }
    }
    if (ready.empty()) {
      state = SignInStatus::signed_out();
    } else {
      state = SignInStatus::of(SignInStatus::Kind::signed_in);
      state.method = "provider";
      std::string joined;
      for (const auto& p : ready) joined += (joined.empty() ? "" : ", ") + p;
      state.details = {{"providers", joined}};
    }
  }
  if (state.kind == SignInStatus::Kind::signed_in) state.unverified = unverified;
  if (state.kind == SignInStatus::Kind::signed_out) state.hint = std::string(agent.login_command);
  return state;
}

}  // namespace j8::agentkit
