/*
 * Finds the agent programs on this machine and renders what was found as JSON. Each discovery pass
 * runs on its own thread, and running_ lets only one go at a time. The pass works without the
 * lock, then publishes providers, homes, snapshot and time together under mutex_, adding notices
 * for what differs from the snapshot before. Passes come from start(), a half-hourly task, a watch
 * on the program folders and outside callers of spawn_discovery. to_json only renders the last
 * published result, so it does not wait for a pass to finish.
 */
#include "j8/daemon/agents/provider_registry.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs/fd.hpp"
#include "base/log/log.hpp"
#include "base/records/change_notes.hpp"
#include "remote/shared/j8-agentkit/src/codex_models.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::agents {

namespace {

namespace bj = boost::json;
using agentkit::AgentDiscovery;
using agentkit::SignInStatus;
using Kind = SignInStatus::Kind;

// Used twice: as the age past which stale() says yes, and as the interval of the rediscovery task.
constexpr auto kStaleAfter = std::chrono::seconds(1800);
// The shortest gap between two refreshes that accept_refresh lets through.
constexpr auto kRefreshEvery = std::chrono::seconds(60);
// 4 MiB, or 4,194,304 bytes, the limit passed for reading Codex's models_cache.json.
constexpr std::uint64_t kModelsCacheLimit = 4 * 1024 * 1024;
constexpr std::string_view kDiscover = "j8::daemon::agents";

// Absent text becomes an explicit null, so the key is present in the JSON either way.
bj::value text_or_null(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

bj::array texts(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Null when no install is marked primary. The pointer leads into p.installs and is valid only
// while that list stays unchanged.
const agentkit::AgentInstall* primary_of(const AgentDiscovery& p) {
  for (const auto& i : p.installs) {
    if (i.primary) return &i;
  }
  return nullptr;
}

// Three answers: true, false, or null when the state is unknown, failed or not checked. A reader
// must not take null for signed out.
bj::value logged_in(const SignInStatus& s) {
  if (s.kind == Kind::signed_in) return true;
  if (s.kind == Kind::signed_out) return false;
  return nullptr;
}

bj::object install_json(const agentkit::AgentInstall& i) {
  return {{"path", i.path},
          {"realPath", i.real_path},
          {"installer", agentkit::installer_name(i.installer)},
          {"package", text_or_null(i.package)},
          {"version", text_or_null(i.version)},
          {"primary", i.primary},
          {"shadowed", i.shadowed},
          {"stale", i.stale},
          {"versionError", text_or_null(i.version_error)}};
}

bj::array installs_json(const AgentDiscovery& p) {
  bj::array a;
  for (const auto& i : p.installs) a.push_back(install_json(i));
  return a;
}

// How a provider is started, and why it cannot be.
struct LaunchProfile {
  // The id shown to readers. For an agent with its own ACP mode it is the registry id, which can
  // differ from the discovery id.
  std::string id;
  std::vector<std::string> args;
  // Holds the reason the provider cannot be started; launch_profile leaves runnable false whenever
  // it is set.
  std::optional<std::string> note;
  // What can be done with sessions: start, resume, fork and list.
  bj::object capabilities;
  std::string kind;
  std::string source;
  bool runnable = false;
};

// Four bools in a row are easy to swap at a call: the order is start, resume, fork, list.
bj::object capabilities(bool start, bool resume, bool fork, bool list) {
  return {{"start", start}, {"resume", resume}, {"fork", fork}, {"list", list}};
}

// Chooses between three cases: the built-in agents, those with an ACP entry, and the rest, which
// get no profile and so do not appear among the providers. Missing capabilities count as
// unsupported. Being too old does not hide a provider; it only adds a note that keeps it from
// being runnable.
std::optional<LaunchProfile> launch_profile(const AgentDiscovery& p) {
  std::optional<std::string> update_note;
  if (p.outdated) {
    update_note = fmt::format("{} {} is older than J8 supports ({} or newer); update it with `{}`.", p.name,
                              p.version.value_or(""), p.outdated->min_version,
                              p.outdated->update_command.value_or("its updater"));
  }
  LaunchProfile lp;
  std::optional<std::string> other_note;
  if (p.id == "muse" || p.id == "claude" || p.id == "codex") {
    lp.id = p.id;
    lp.kind = p.id;
    lp.source = "builtin";
    lp.capabilities = capabilities(true, true, true, true);
    if (p.id == "muse") lp.args = {"serve"};
    if (p.id == "codex") lp.args = {"app-server"};
  } else if (p.acp) {
    const auto& acp = *p.acp;
    const auto& known = acp.known_capabilities;
    // Either way of returning to an old session, loading or resuming it, is enough for "resume".
    // Listing is held back for gemini even when its known capabilities include it.
    lp.capabilities = capabilities(true, known && (known->load_session || known->resume), known && known->fork,
                                   known && known->list && acp.registry_id != "gemini");
    // An agent that needs an adapter keeps its discovery id and gets a note, so it is listed but
    // not runnable.
    if (acp.adapter) {
      lp.id = p.id;
      other_note = fmt::format("{} speaks ACP through a separate adapter ({}) that is not installed by J8 yet.", p.name,
                               acp.registry_id);
    } else {
      lp.id = acp.registry_id;
      if (!acp.usable) other_note = fmt::format("This version of {} is too old for its ACP mode.", p.name);
    }
    lp.args = acp.args;
    lp.kind = "acp";
    lp.source = "registry";
  } else {
    return std::nullopt;
  }
  // The update note wins when both exist: an outdated agent that also needs an adapter shows only
  // the request to update.
  lp.note = update_note ? update_note : other_note;
  lp.runnable = primary_of(p) != nullptr && !lp.note;
  return lp;
}

// Changes only an ASCII a to z in first place, whatever the locale: "max" becomes "Max", while ""
// and "5x" stay as they are.
std::string upper_first(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Null unless signed in. The label starts out general and is replaced only for known pairs of
// provider and method. An absent method equals none of the literals, so it keeps the general
// label.
bj::value identity_json(const AgentDiscovery& p, std::int64_t now_ms) {
  if (p.status.kind != Kind::signed_in) return nullptr;
  const auto& method = p.status.method;
  std::string label = "Signed in";
  if (p.id == "codex" && method == "chatgpt") {
    label = "ChatGPT account";
  } else if (p.id == "codex" && method == "api_key") {
    label = "OpenAI API key";
  } else if (p.id == "claude" && p.status.plan) {
    // The plan is tested before the method, so a Claude sign-in with the plan "pro" reads "Claude
    // Pro" whatever its method.
    label = "Claude " + upper_first(*p.status.plan);
  } else if (p.id == "claude" && (method == "apiKey" || method == "api_key")) {
    label = "Anthropic API key";
  }
  return bj::object{{"label", label}, {"detail", nullptr}, {"method", text_or_null(method)}, {"checkedAt", now_ms}};
}

// Codex models come from its cache file, read again on each call, and Claude's from a built-in
// list of aliases. Other agents get an empty array.
bj::array models_json(const agentkit::AgentEnv& env, const AgentDiscovery& p) {
  bj::array models;
  if (p.id == "codex") {
    std::filesystem::path home = env.home / ".codex";
    // An empty CODEX_HOME counts as unset, so the .codex folder in the home directory is used.
    if (auto v = env.vars.find("CODEX_HOME"); v != env.vars.end() && !v->second.empty()) {
      home = agentkit::expand_home(v->second, env.home);
    }
    try {
      auto bytes = agentkit::safe_read_all(env.read, home / "models_cache.json", kModelsCacheLimit);
      for (const auto& m : agentkit::codex_models_from_cache(bytes)) {
        // The "default" entry is left out here and for Claude below, so the list holds only
        // specific choices.
        if (m.id == "default") continue;
        models.push_back(bj::object{{"id", m.id}, {"name", m.display_name.value_or("")}});
      }
    } catch (const agentkit::SafeReadError&) {
      // No cache, or one that may not be read: no models to offer.
    }
  } else if (p.id == "claude") {
    for (const auto& m : agentkit::claude_model_aliases()) {
      if (m.id == "default") continue;
      models.push_back(bj::object{{"id", m.id}, {"name", m.label.value_or("")}});
    }
  }
  return models;
}

// Null means no ACP entry at all, while a null knownCapabilities inside the object means the entry
// exists but its capabilities are not known.
bj::value acp_json(const std::optional<records::AcpLocal>& acp) {
  if (!acp) return nullptr;
  bj::value known = nullptr;
  if (acp->known_capabilities) {
    const auto& k = *acp->known_capabilities;
    known = bj::object{{"verifiedVersion", k.verified_version},
                         {"loadSession", k.load_session},
                         {"list", k.list},
                         {"resume", k.resume},
                         {"fork", k.fork},
                         {"close", k.close},
                         {"delete", k.del},
                         {"listWorksSignedOut", k.list_works_signed_out.value_or(false)},
                         {"authMethods", texts(k.auth_methods)}};
  }
  return bj::object{{"registryId", acp->registry_id},       {"args", texts(acp->args)},
                      {"adapter", acp->adapter},              {"usable", acp->usable},
                      {"registryVersion", text_or_null(acp->registry_version)}, {"knownCapabilities", known}};
}

bj::object home_entry(const agentkit::AgentEnv& env, const agentkit::LoginHome& h) {
  using K = agentkit::HomeSource::Kind;
  // Mostly a plain string; for a home found in a shell startup file it is an object that also
  // names that file.
  bj::value origin;
  switch (h.source.kind) {
    case K::default_folder: origin = "default"; break;
    case K::env_variable: origin = "env"; break;
    case K::sibling_folder: origin = "sibling_folder"; break;
    case K::shell_rc: origin = bj::object{{"shell_rc", h.source.file}}; break;
  }
  // Backslashes become slashes so that both spellings of a path give one key: for codex, a display
  // path of a\b yields "codex:home:a/b".
  std::string key = h.display_path;
  std::replace(key.begin(), key.end(), '\\', '/');
  bj::value account = nullptr;
  // Only the default folder of Claude or Codex maps to a system account, such as "claude-system".
  // Other homes get null.
  if (h.source.kind == K::default_folder && (h.provider == "claude" || h.provider == "codex")) {
    account = h.provider + "-system";
  }
  return {{"path", agentkit::tilde_path(h.path, env.home)},
          {"label", h.label},
          {"origin", origin},
          {"instanceKey", h.provider + ":home:" + key},
          {"looksValid", h.has_data},
          {"accountId", account}};
}

// Joins the discovery result, the launch profile and the static descriptor into one provider
// object. The descriptor may be missing, so each use of row checks it first.
bj::object provider_entry(const agentkit::AgentEnv& env, const AgentDiscovery& p, const LaunchProfile& lp,
                            const std::vector<agentkit::LoginHome>& homes, std::int64_t now_ms) {
  const auto* primary = primary_of(p);
  const auto* row = agentkit::agent_descriptor(p.id);
  bj::value command_line = nullptr;
  if (primary) {
    std::string line = primary->path;
    // Claude's profile carries no arguments, so its streaming flags are filled in here. The others
    // use the profile's: a codex at /usr/bin/codex gives "/usr/bin/codex app-server".
    std::vector<std::string> args = lp.kind == "claude"
                                        ? std::vector<std::string>{"-p", "--input-format", "stream-json",
                                                                   "--output-format", "stream-json"}
                                        : lp.args;
    for (const auto& a : args) line += " " + a;
    command_line = line;
  }
  // One note at most, in order of weight: what blocks the launch, then a missing sign-in, then a
  // missing install. The sign-in cases ask for a primary install, so nobody is told to sign in to
  // a program that is not there.
  bj::value note = nullptr;
  if (lp.note) {
    note = *lp.note;
  } else if (primary && p.status.kind == Kind::signed_out) {
    // A hint from the sign-in check is preferred to the descriptor's general login command.
    std::string command = p.status.hint.value_or(row ? std::string(row->login_command) : "");
    // For Claude and Codex an unknown sign-in state leaves the note null; only ACP agents and muse
    // get the text about signing in at the first chat.
    note = fmt::format("Not signed in. Sign in once in a terminal on this machine: `{}`.", command);
  } else if (primary && p.status.kind == Kind::unknown && (lp.kind == "acp" || lp.kind == "muse")) {
    note = "Signs in through the agent itself the first time you chat.";
  } else if (!primary) {
    note = fmt::format("{} is not installed on this machine.", p.name);
  }
  // Agents other than these two keep an empty list.
  bj::array efforts;
  if (p.id == "codex") efforts = {"low", "medium", "high", "xhigh"};
  if (p.id == "claude") efforts = {"low", "medium", "high", "xhigh", "max"};
  bj::array home_entries;
  for (const auto& h : homes) {
    // Compared with the discovery id, not lp.id, because the latter may be a registry id.
    if (h.provider == p.id) home_entries.push_back(home_entry(env, h));
  }
  bj::value too_old = nullptr;
  if (p.outdated) {
    too_old = bj::object{{"minVersion", p.outdated->min_version},
                           {"updateCommand", text_or_null(p.outdated->update_command)}};
  }
  bj::value min_version = nullptr, login_command = nullptr;
  if (row && row->min_version) min_version = std::string(*row->min_version);
  if (row) login_command = std::string(row->login_command);
  return {{"id", lp.id},
          {"name", p.name},
          {"kind", lp.kind},
          {"source", lp.source},
          {"installed", primary != nullptr},
          {"version", text_or_null(p.version)},
          {"path", primary ? bj::value(primary->path) : bj::value(nullptr)},
          {"commandLine", command_line},
          {"loggedIn", logged_in(p.status)},
          {"identity", identity_json(p, now_ms)},
          {"description", nullptr},
          {"license", nullptr},
          {"repository", nullptr},
          {"note", note},
          {"models", models_json(env, p)},
          {"efforts", efforts},
          {"modes", bj::array{"ask", "plan", "acceptEdits"}},
          {"runnable", lp.runnable},
          {"sessions", lp.capabilities},
          {"installs", installs_json(p)},
          {"minVersion", min_version},
          {"tooOld", too_old},
          {"updateCommand", text_or_null(p.update_command)},
          {"loginCommand", login_command},
          {"login", login_json(p.status)},
          {"acpLocal", acp_json(p.acp)},
          {"homes", home_entries}};
}

// The shorter form for entries marked as tools. Any install counts as installed here, whereas a
// provider needs a primary one.
bj::object tool_entry(const AgentDiscovery& p) {
  const auto* row = agentkit::agent_descriptor(p.id);
  return {{"id", p.id},
          {"name", p.name},
          {"installed", !p.installs.empty()},
          {"version", text_or_null(p.version)},
          {"loggedIn", logged_in(p.status)},
          {"login", login_json(p.status)},
          {"loginCommand", row ? bj::value(std::string(row->login_command)) : bj::value(nullptr)},
          {"installs", installs_json(p)}};
}

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

// The Discover function that create() falls back on.
DiscoveryResult discover_on_this_machine(const agentkit::AgentEnv& env) {
  DiscoveryResult r;
  r.providers = agentkit::discover_agents(env, nullptr, true);
  r.homes = agentkit::discover_agent_homes(env);
  return r;
}

// The "state" field decides which other fields are present: method and plan when signed in, a
// login command when signed out, a reason when unknown or failed, and nothing more when not
// checked.
bj::object login_json(const SignInStatus& s) {
  switch (s.kind) {
    case Kind::signed_in:
      return {{"state", "signed_in"},
              {"method", text_or_null(s.method)},
              {"plan", text_or_null(s.plan)},
              {"unverifiedVersion", s.unverified}};
    case Kind::signed_out: return {{"state", "signed_out"}, {"loginCommand", text_or_null(s.hint)}};
    case Kind::unknown: return {{"state", "unknown"}, {"reason", s.reason}};
    case Kind::error: return {{"state", "error"}, {"reason", s.reason}};
    case Kind::not_checked: break;
  }
  return {{"state", "not_checked"}};
}

ProviderRegistry::ProviderRegistry(std::string device, EnvSource env_source, Discover discover)
    : device_(std::move(device)), env_source_(std::move(env_source)), discover_(std::move(discover)) {}

std::shared_ptr<ProviderRegistry> ProviderRegistry::create(std::string device, EnvSource env_source,
                                                           Discover discover) {
  // An empty function is replaced here, so discover_ can be called without a check.
  if (!discover) discover = discover_on_this_machine;
  return std::shared_ptr<ProviderRegistry>(
      new ProviderRegistry(std::move(device), std::move(env_source), std::move(discover)));
}

// exchange returns the earlier value, so when several callers race only one sees false and gets
// the claim. That caller owes an end_run().
bool ProviderRegistry::claim_run() { return !running_.exchange(true); }
void ProviderRegistry::end_run() { running_.exchange(false); }

// Returns false when a pass is already running or the thread could not be started. A request made
// during a pass is not queued.
bool ProviderRegistry::spawn_discovery() {
  if (!claim_run()) return false;
  try {
    // The detached thread shares ownership of the registry, so nobody has to join it and the
    // object outlives the pass.
    std::thread([self = shared_from_this()] {
      name_this_thread("j8-discover");
      try {
        // A pass that throws here has published nothing if its discovery failed, so readers keep
        // the earlier result.
        self->run_discovery();
      } catch (const std::exception& e) {
        log::warn(kDiscover, "agent discovery failed: {}", e.what());
      }
      // Cleared only after the pass: whoever set it never runs two at once.
      self->end_run();
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists to give the claim back. Without this, running_ would stay true and no later
    // pass could start.
    end_run();
    return false;
  }
  return true;
}

// Reduces a result to what notices compare: for each provider id, its name and the version at each
// real path. Installs that lead to the same real path share one entry.
ProviderRegistry::Snapshot ProviderRegistry::snapshot_of(const std::vector<AgentDiscovery>& providers) {
  Snapshot s;
  for (const auto& p : providers) {
    auto& [name, installs] = s[p.id];
    name = p.name;
    for (const auto& i : p.installs) installs[i.real_path] = i.version;
  }
  return s;
}

// Called with mutex_ held, since it changes notices_. A new provider gets one notice however many
// copies it has; for a known one, each new path or changed version gets its own. A copy that
// disappears while its provider remains is not reported.
void ProviderRegistry::add_notices(const Snapshot& before, const Snapshot& after,
                                   std::chrono::system_clock::time_point at) {
  // Brings its own leading space, so the formats have none before the version: 1.1 gives "was
  // updated to 1.1", and an unknown version leaves no stray gap.
  auto ver = [](const std::optional<std::string>& v) { return v ? " " + *v : std::string(); };
  std::vector<std::string> texts;
  for (const auto& [id, entry] : after) {
    const auto& [name, installs] = entry;
    auto old = before.find(id);
    if (old == before.end()) {
      std::optional<std::string> first = installs.empty() ? std::nullopt : installs.begin()->second;
      texts.push_back(fmt::format("Found {}{} on {}", name, ver(first), device_));
      continue;
    }
    for (const auto& [path, version] : installs) {
      auto was = old->second.second.find(path);
      if (was == old->second.second.end()) {
        texts.push_back(fmt::format("Another copy of {}{} on {} ({})", name, ver(version), device_, path));
      } else if (was->second != version) {
        texts.push_back(fmt::format("{} on {} was updated to{}", name, device_, ver(version)));
      }
    }
  }
  for (const auto& [id, entry] : before) {
    if (!after.contains(id)) texts.push_back(fmt::format("{} is no longer installed on {}", entry.first, device_));
  }
  notices_.add_changes(texts, at);
}

void ProviderRegistry::run_discovery() {
  // The slow part, reading the environment and searching the machine, is done before the lock is
  // taken, so readers are not held up by it.
  auto env = env_source_();
  DiscoveryResult found = discover_(env);
  Snapshot snapshot = snapshot_of(found.providers);
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  // The first pass has nothing to compare with, so the programs already installed do not all show
  // up as newly found.
  if (snapshot_) add_notices(*snapshot_, snapshot, now);
  snapshot_ = std::move(snapshot);
  providers_ = std::move(found.providers);
  homes_ = std::move(found.homes);
  checked_at_ = now;
}

bool ProviderRegistry::stale() const {
  std::lock_guard lock(mutex_);
  // Never checked counts as stale. Afterwards the age must exceed 1800 s; exactly 1800 s is still
  // fresh.
  if (!checked_at_) return true;
  return std::chrono::system_clock::now() - *checked_at_ > kStaleAfter;
}

// Only decides and records the time; starting the pass is up to the caller. A refusal does not
// move the time: asked at 0, 30 and 61 s, it answers yes, no, yes. The steady clock keeps changes
// of the wall clock out of this.
bool ProviderRegistry::accept_refresh() {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (last_refresh_ && now - *last_refresh_ < kRefreshEvery) return false;
  last_refresh_ = now;
  return true;
}

std::vector<agentkit::LoginHome> ProviderRegistry::homes() const {
  std::lock_guard lock(mutex_);
  return homes_;
}

// Holds mutex_ throughout, so providers, homes and time all come from the same pass, and a caller
// must not already hold it. Before the first result, the lists are empty and checkedAt is null.
bj::object ProviderRegistry::to_json() const {
  std::lock_guard lock(mutex_);
  auto env = env_source_();
  auto now = std::chrono::system_clock::now();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  bj::array providers, tools;
  if (providers_) {
    for (const auto& p : *providers_) {
      // Entries marked as tools go to their own list; the rest count as providers only if
      // launch_profile knows how to start them.
      if (p.tool) {
        tools.push_back(tool_entry(p));
      } else if (auto lp = launch_profile(p)) {
        providers.push_back(provider_entry(env, p, *lp, homes_, now_ms));
      }
    }
  }
  bj::array notices;
  for (const auto& n : notices_.notes()) notices.push_back(bj::object{{"id", n.id}, {"text", n.text}, {"at", n.ts}});
  return {{"device", device_},
          {"checkedAt", checked_at_ ? bj::value(records::rfc3339_seconds(*checked_at_)) : bj::value(nullptr)},
          {"refreshing", running_.load()},
          {"providers", providers},
          {"tools", tools},
          {"notices", notices}};
}

// Loops without end and holds the registry, which therefore lives at least as long as the task.
boost::asio::awaitable<void> provider_rediscovery_task(std::shared_ptr<ProviderRegistry> registry) {
  // The start's own discovery counts as the first tick.
  for (;;) {
    co_await async::sleep_for(kStaleAfter);
    registry->spawn_discovery();
  }
}

// Meant to be called once: each call adds another timer task and another watching thread. It
// returns without waiting for the first result.
void ProviderRegistry::start() {
  spawn_discovery();
  auto self = shared_from_this();
  async::spawn(provider_rediscovery_task(self));
  try {
    std::thread([self] {
      name_this_thread("j8-discover-watch");
      self->watch_loop();
    }).detach();
  } catch (const std::system_error&) {
    // Without the watch, the half-hourly run and the stale check still refresh.
  }
}

// Runs a discovery 2 s after the program folders stop changing.
void ProviderRegistry::watch_loop() {
  // Non-blocking, so that the draining loop below ends when the queue is empty instead of waiting
  // there for the next event.
  j8::fs::Fd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Without inotify there is no watch; the timer still brings new passes.
  if (!fd) return;
  // The folders are asked for once, when the watch starts.
  for (const auto& dir : agentkit::agent_watch_dirs(env_source_())) {
    // A folder that cannot be watched is left out.
    (void)::inotify_add_watch(fd.get(), dir.c_str(),
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB);
  }
  char buf[4096];
  // True while changes have been seen that no discovery has followed yet.
  bool pending = false;
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    // With nothing pending, it sleeps until an event comes. After an event, each further one
    // starts the 2 s anew: changes at 0, 1 and 2.5 s lead to a single discovery at about 4.5 s, so
    // an installer writing many files does not set off a pass for each.
    int r = ::poll(&p, 1, pending ? 2000 : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Zero means the 2 s passed quietly, which can happen only while changes are pending.
    if (r == 0) {
      pending = false;
      spawn_discovery();
      continue;
    }
    // What the events say does not matter, because a pass looks at everything again. They still
    // have to be read, or poll would return at once each time.
    while (::read(fd.get(), buf, sizeof buf) > 0) {
    }
    pending = true;
  }
}

}  // namespace j8::daemon::agents
