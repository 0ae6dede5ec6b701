/*
 * Turns two outside answers into the import's own records: the provider registry's JSON becomes
 * the programs the import may start, and a Codex app server's listing becomes imported threads.
 * The registry's answer is read leniently: an entry that lacks what it needs is skipped and the
 * rest still count. The listing runs one session from open to close and hands back a client error
 * as text in the variant.
 */
#include "j8/daemon/import/listed.hpp"

#include <limits>
#include <set>

#include <boost/json.hpp>

#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::imports {

namespace bj = boost::json;

namespace {

// True only for the JSON value true.
bool flag(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_bool() && v->get_bool();
}

// A missing version, or one that cannot be parsed, counts as too old.
bool version_at_least(const std::optional<std::string>& text, std::string_view min) {
  if (!text) return false;
  auto have = agentkit::parse_version(*text);
  return have && have->at_least(min);
}

}  // namespace

ImportAgents resolve_import_agents(const bj::object& doc, const std::filesystem::path& home) {
  ImportAgents agents;
  const auto* list = doc.if_contains("providers");
  if (!list || !list->is_array()) return agents;
  for (const auto& p : list->get_array()) {
    if (!p.is_object()) continue;
    const auto& o = p.get_object();
    auto id = agentkit::read_record_text(p, "id");
    auto path = agentkit::read_record_text(p, "path");
    if (!id || !path || !flag(o, "installed")) continue;
    auto program = agentkit::expand_home(*path, home);
    auto kind = agentkit::read_record_text(p, "kind");
    if (*id == "codex") {
      if (version_at_least(agentkit::read_record_text(p, "version"), kCodexAppServerMinVersion)) agents.codex = program;
    } else if (*id == "muse") {
      agents.muse = program;
    } else if (kind == "acp" && *id != "gemini") {
      // Only ACP agents must also be marked runnable; Codex and Muse are taken on "installed"
      // alone.
      if (!flag(o, "runnable")) continue;
      AcpAgentLaunch a{*id, program, {}};
      // The launch arguments are optional: without a well-formed list the agent is kept with none,
      // and an entry that is not a string is dropped.
      if (const auto* local = o.if_contains("acpLocal"); local && local->is_object()) {
        if (const auto* args = local->get_object().if_contains("args"); args && args->is_array()) {
          for (const auto& x : args->get_array()) {
            if (x.is_string()) a.args.emplace_back(x.get_string());
          }
        }
      }
      agents.acp.push_back(std::move(a));
    }
  }
  return agents;
}

std::variant<ListedThreads, std::string> scan_codex_app_server_threads(const agentkit::AgentEnv& env,
                                                                       const std::string& device,
                                                                       const std::filesystem::path& codex,
                                                                       const std::filesystem::path& home,
                                                                       const std::string& instance_key) {
  agentkit::CodexListingSession session;
  agentkit::ConversationListing listing;
  try {
    session = agentkit::open_codex_listing(codex, home, env.var("PATH"));
  } catch (const agentkit::AppServerError& e) {
    return std::string(e.what());
  }
  // Kept instead of returned at once, because the open session must still be closed below before
  // the error goes back.
  std::optional<std::string> failure;
  try {
    listing = agentkit::list_codex_threads(session);
  } catch (const agentkit::AppServerError& e) {
    failure = e.what();
  }
  // Asked even after a failed listing; its own failure counts as none.
  std::set<std::string> loaded;
  try {
    for (auto& id : agentkit::list_loaded_codex_threads(session)) loaded.insert(std::move(id));
  } catch (const agentkit::AppServerError&) {
  }
  agentkit::close_codex_listing(session);
  if (failure) return *failure;
  ListedThreads out;
  out.truncated = listing.truncated;
  for (const auto& entry : listing.entries) {
    auto t = codex_listed_thread(device, env.keep_previews, instance_key, entry);
    if (!t) continue;
    // A loaded thread without a process id gets 0, so live_pid is set although no process is
    // known; an id already there is kept.
    if (loaded.count(t->native_session_id) && !t->live_pid) t->live_pid = 0;
    out.threads.push_back(std::move(*t));
  }
  return out;
}

}  // namespace j8::daemon::imports
