// The daemon's whole HTTP API as one static table: one row per route with
// everything the router, the request guard, the descriptions and the
// approval gate know about it. A new route is one row here and one handler
// bound with Router::bind<RouteId::...>, which checks at compile time that
// the handler takes the row's inputs. Entries live for the whole process and
// are handed out by reference.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http/method.hpp"
#include "base/records/policy_names.hpp"
#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {

// The scope is the shared records' own (their spellings are the policy
// file's); the table only uses it.
using Scope = records::Scope;
inline constexpr std::size_t kScopeCount = 8;

// The scope's name as the policy file, the log and the gates write it.
std::string_view scope_name(Scope s) noexcept;

enum class RouteClass : std::uint8_t {
  plain,
  kill,
  approval_decision,
  local_only,
  settings_write,
  join,
  trust,
};

// One per row, in the table's order.
enum class RouteId : std::uint8_t {
  info,
  screenshot,
  windows,
  displays,
  ax,
  clipboard_get,
  policy_get,
  approvals_list,
  audit,
  agent_providers,
  import_summary,
  import_threads,
  import_thread,
  import_transcript,
  import_projects,
  import_config,
  import_settings_get,
  import_rescan,
  acp_sessions_list,
  acp_session_get,
  acp_session_events,
  agent_settings_get,
  usage_limits,
  usage_summary,
  usage_alerts,
  usage_settings_get,
  usage_prices,
  usage_threads,
  agents_list,
  agent_get,
  agent_log,
  accounts_list,
  account_get,
  account_usage,
  awake_get,
  stream_status,
  stream_pair_prompt,
  update,
  doctor,
  permissions,
  connect_status,
  approvers_list,
  captures_list,
  captures_latest,
  captures_get,
  voice_status,
  voice_session_get,
  files_list,
  files_get,
  files_partial,
  files_put,
  files_stat,
  files_tree,
  files_bundle,
  files_untar,
  files_upload,
  files_upload_chunk,
  files_upload_finish,
  fs_list,
  fs_get,
  fs_status,
  fs_heads,
  fs_log,
  fs_diff,
  fs_snapshot,
  fs_verify,
  fs_sync,
  fs_fork,
  fs_restore,
  fs_create,
  fs_forget,
  fs_backend,
  fs_gc,
  fs_recovery,
  fs_keys,
  code_get,
  code_post,
  code_put,
  code_patch,
  code_delete,
  run,
  terminal,
  input,
  clipboard_sync,
  clipboard_put,
  awake_put,
  wake,
  record,
  voice_session_create,
  voice_session_delete,
  agents_start,
  agent_message,
  agent_stop,
  acp_session_start,
  acp_session_prompt,
  acp_session_config,
  acp_session_cancel,
  acp_session_close,
  acp_session_delete,
  import_settings_put,
  agent_settings_put,
  usage_settings_put,
  usage_price_put,
  usage_price_delete,
  usage_history_delete,
  accounts_create,
  accounts_patch,
  accounts_share,
  accounts_import,
  accounts_delete,
  accounts_default,
  captures_create,
  policy_put,
  approvals_decide,
  approvers_add,
  approvers_remove,
  joins_create,
  joins_get,
  joins_cancel,
  joins_confirm,
  trust_get,
  trust_put,
  account_status,
  account_signin,
  account_signin_poll,
  account_signout,
  account_invite,
  account_pending,
  account_approve,
  account_sign_approval,
  account_deny,
  account_import,
  account_import_email,
  account_cloud_approve,
  account_cloud_revoke,
  account_direct_init,
  direct_gossip,
  account_devices,
  account_device_revoke,
  permissions_request,
  stream_pair,
  stream_stop,
  stream_clients,
  stream_unpair,
  kill,
};

// What a handler takes from the request, one kind per adapter input type
// (adapter.hpp, extract.hpp).
enum class Input : std::uint8_t {
  state,        // the daemon state
  ext,          // a value the gate put on the request (the caller)
  ext_opt,      // the same, when present
  flag,         // whether the request carries a marker
  param,        // the single path parameter
  headers,
  target,
  body_stream,  // the body, not yet read
  request,      // the whole request
  ws,           // a WebSocket upgrade
  json,         // the body read whole as a record
  json_value,   // the body read whole as a free JSON value
  json_opt,     // an optional body record
  query,        // the query as a record, JSON refusals
  fquery,       // the query as a record, plain-text refusals
};

struct Inputs {
  std::array<Input, 6> kinds{};
  std::uint8_t count = 0;
  constexpr std::span<const Input> list() const { return {kinds.data(), count}; }
};

// What an approval of the request may be remembered for.
enum class Grant : std::uint8_t {
  none,
  observe,     // reading what the screen and the agents show
  code_proxy,  // the code proxy as a whole
  upload,      // the upload session named by the path's {id}
  read,        // the request's file path, read
  write,       // the request's file path, written
  extract,     // the tree under the request's file path, written
};

// Where the request names a file of this machine, how the handler resolves
// it and which protected-path check it passes first.
enum class PathFrom : std::uint8_t { none, query, body };
enum class PathHow : std::uint8_t { existing, destination };
enum class PathCheck : std::uint8_t { none, read, write, tree_write };
struct FilePath {
  PathFrom from = PathFrom::none;
  std::string_view member;  // the query parameter or body member
  PathHow how = PathHow::existing;
  PathCheck check = PathCheck::none;
  // With ?for=upload the request looks at a destination before an upload:
  // no read check, and the grant covers the place about to be written.
  bool upload_look = false;
  constexpr FilePath or_upload_look() const {
    FilePath p = *this;
    p.upload_look = true;
    return p;
  }
};
constexpr FilePath query_path(std::string_view member, PathHow how, PathCheck check) {
  return {PathFrom::query, member, how, check};
}
constexpr FilePath body_path(std::string_view member, PathHow how, PathCheck check) {
  return {PathFrom::body, member, how, check};
}

// The sentence a person is shown for a request. `text` alone: the sentence,
// where {path} stands for the request's file path and {workspace} for the
// workspace named in the URL. A describer reads the body or query itself and
// falls back to `text` when they do not carry what it needs.
enum class Describer : std::uint8_t {
  text,
  run,
  input,
  clipboard_put,
  terminal,
  code_proxy,
  fs_sync,
  acp_session_prompt,
  agents_start,
  agent_message,
  fs_fork,
  fs_restore,
  stream_pair,
  stream_unpair,
  acp_session_start,
  fs_create,
  accounts_create,
  accounts_import,
  accounts_share,
  voice_session_create,
  record,
  awake_put,
  import_settings_put,
};
struct Description {
  Describer by = Describer::text;
  std::string_view text;
  // A row without a description shows its name and query.
  constexpr bool empty() const { return by == Describer::text && text.empty(); }
};

// A request that changes how this machine protects itself: it needs the
// person's presence, and the row names the sentence the prompt shows.
enum class SecurityChange : std::uint8_t {
  none,
  kill_switch,
  policy,
  approver_added,
  approver_removed,
  local_approval,
  account_copy,
  account_import,
  account_endpoint,  // an API key's account sent to another server
  workspace_create,
  workspace_keys,
  workspace_gc,
  workspace_forget,
  workspace_backend,
  workspace_recovery,
};

// A request that may take over a session the same caller opened before
// without asking again.
enum class Resume : std::uint8_t { none, clipboard_sync, voice_session };

struct RouteEntry {
  RouteId id;
  Method method;
  std::string_view path;  // template: literal segments, {name}, last {*name}
  std::string_view name;
  Scope scope;
  bool kill_guarded;
  RouteClass route_class;
  std::optional<std::uint64_t> body_limit;
  Inputs inputs{};
  Grant grant = Grant::none;
  FilePath file{};
  Description description{};
  SecurityChange security_change = SecurityChange::none;
  Resume resume = Resume::none;
  // The answer of a route this build does not serve, in place of the
  // generic one.
  std::string_view unavailable;

  constexpr RouteEntry takes(std::initializer_list<Input> in) const {
    RouteEntry e = *this;
    for (Input i : in) e.inputs.kinds[e.inputs.count++] = i;
    return e;
  }
  constexpr RouteEntry grants(Grant g) const {
    RouteEntry e = *this;
    e.grant = g;
    return e;
  }
  constexpr RouteEntry file_at(FilePath p) const {
    RouteEntry e = *this;
    e.file = p;
    return e;
  }
  constexpr RouteEntry says(std::string_view text) const { return says(Describer::text, text); }
  constexpr RouteEntry says(Describer by, std::string_view fallback = {}) const {
    RouteEntry e = *this;
    e.description = {by, fallback};
    return e;
  }
  constexpr RouteEntry changes_security(SecurityChange c) const {
    RouteEntry e = *this;
    e.security_change = c;
    return e;
  }
  constexpr RouteEntry resumes(Resume r) const {
    RouteEntry e = *this;
    e.resume = r;
    return e;
  }
  constexpr RouteEntry unavailable_here(std::string_view text) const {
    RouteEntry e = *this;
    e.unavailable = text;
    return e;
  }
};

// The code proxy's routes pass the scopes of everything the proxied tool
// can do, and an approval of them is never remembered.
constexpr bool is_code_proxy(const RouteEntry& e) { return e.grant == Grant::code_proxy; }

inline constexpr std::size_t kRouteCount = 145;
// Bodies read whole stay under this, whatever the route.
inline constexpr std::uint64_t kAppBodyLimit = 41'943'040;

namespace route_rows {

using Id = RouteId;
using M = Method;
using S = Scope;
using C = RouteClass;
using In = Input;
inline constexpr std::optional<std::uint64_t> kNoLimit = std::nullopt;
inline constexpr std::string_view kNoFs = "J8 FS is not available on this operating system yet";

// A row's first columns; the builder calls after it add the rest.
constexpr RouteEntry row(RouteId id, Method method, std::string_view path, std::string_view name, Scope scope,
                         bool kill_guarded, RouteClass route_class, std::optional<std::uint64_t> body_limit) {
  RouteEntry e{};
  e.id = id;
  e.method = method;
  e.path = path;
  e.name = name;
  e.scope = scope;
  e.kill_guarded = kill_guarded;
  e.route_class = route_class;
  e.body_limit = body_limit;
  return e;
}

// Order matters: lookup takes the first match, so a literal path stands
// before the parameter path it overlaps (providers before {id}, latest
// before {id}). The inputs are the handler's, in the order it takes them;
// "ext" is the caller record (or the direct peer). The routes whose handlers
// take the caller to decide what the caller may do (policy, approvers,
// account import, agent starts) require it: a request without one is
// refused, never treated as a local caller.
inline constexpr std::array<RouteEntry, kRouteCount> kRoutes{{
    row(Id::info, M::get, "/v1/info", "info", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::ext}),
    row(Id::screenshot, M::get, "/v1/screenshot", "screenshot", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query})
        .grants(Grant::observe)
        .says("take a screenshot of this machine's screen"),
    row(Id::windows, M::get, "/v1/windows", "windows", S::observe, false, C::plain, kNoLimit)
        .takes({In::state})
        .grants(Grant::observe)
        .says("list the windows open on this machine (titles and apps)"),
    row(Id::displays, M::get, "/v1/displays", "displays", S::observe, false, C::plain, kNoLimit)
        .takes({})
        .grants(Grant::observe)
        .says("list this machine's displays"),
    row(Id::ax, M::get, "/v1/ax", "ax", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query})
        .grants(Grant::observe)
        .says("read the text and controls on this machine's screen (accessibility tree)"),
    row(Id::clipboard_get, M::get, "/v1/clipboard", "clipboard_get", S::observe, false, C::plain, kNoLimit)
        .takes({})
        .grants(Grant::observe)
        .says("read this machine's clipboard"),
    row(Id::policy_get, M::get, "/v1/policy", "policy_get", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::approvals_list, M::get, "/v1/approvals", "approvals_list", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::ext}),
    row(Id::audit, M::get, "/v1/audit", "audit", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::query})
        .grants(Grant::observe)
        .says("read this machine's audit log (who did what)"),
    row(Id::agent_providers, M::get, "/v1/agents/providers", "agent_providers", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::fquery})
        .says("list the agent CLIs installed on this machine"),
    row(Id::import_summary, M::get, "/v1/import/summary", "import_summary", S::observe, false, C::plain, kNoLimit)
        .takes({In::state})
        .grants(Grant::observe)
        .says("list the agent conversations found on this machine (titles and folders)"),
    row(Id::import_threads, M::get, "/v1/import/threads", "import_threads", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::fquery})
        .grants(Grant::observe)
        .says("list the agent conversations found on this machine (titles and folders)"),
    row(Id::import_thread, M::get, "/v1/import/threads/{id}", "import_thread", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::param})
        .grants(Grant::observe)
        .says("list the agent conversations found on this machine (titles and folders)"),
    row(Id::import_transcript, M::get, "/v1/import/threads/{id}/transcript", "import_transcript", S::agents, false, C::plain, kNoLimit)
        .takes({In::state, In::param, In::fquery})
        .says("read the text of an agent conversation stored on this machine"),
    row(Id::import_projects, M::get, "/v1/import/projects", "import_projects", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::fquery})
        .grants(Grant::observe)
        .says("list the agent conversations found on this machine (titles and folders)"),
    row(Id::import_config, M::get, "/v1/import/config", "import_config", S::observe, false, C::plain, kNoLimit)
        .takes({In::state})
        .grants(Grant::observe)
        .says("list the agent conversations found on this machine (titles and folders)"),
    row(Id::import_settings_get, M::get, "/v1/import/settings", "import_settings_get", S::observe, false, C::plain, kNoLimit)
        .takes({In::state})
        .grants(Grant::observe)
        .says("list the agent conversations found on this machine (titles and folders)"),
    row(Id::import_rescan, M::post, "/v1/import/rescan", "import_rescan", S::agents, false, C::plain, 4096)
        .takes({In::state, In::json_opt})
        .says("rescan the agent conversations on this machine"),
    row(Id::acp_sessions_list, M::get, "/v1/acp/sessions", "acp_sessions_list", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::ext})
        .grants(Grant::observe)
        .says("list the agent sessions on this machine"),
    row(Id::acp_session_get, M::get, "/v1/acp/sessions/{key}", "acp_session_get", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::param})
        .grants(Grant::observe)
        .says("list the agent sessions on this machine"),
    row(Id::acp_session_events, M::get, "/v1/acp/sessions/{key}/events", "acp_session_events", S::agents, false, C::plain, kNoLimit)
        .takes({In::state, In::param, In::query, In::ws})
        .says("read an agent session's conversation"),
    row(Id::agent_settings_get, M::get, "/v1/agent-settings", "agent_settings_get", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::usage_limits, M::get, "/v1/usage/limits", "usage_limits", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::fquery})
        .says("read this machine's agent usage"),
    row(Id::usage_summary, M::get, "/v1/usage/summary", "usage_summary", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::fquery})
        .says("read this machine's agent usage"),
    row(Id::usage_alerts, M::get, "/v1/usage/alerts", "usage_alerts", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::fquery})
        .says("read this machine's agent usage"),
    row(Id::usage_settings_get, M::get, "/v1/usage/settings", "usage_settings_get", S::view, false, C::plain, kNoLimit)
        .takes({In::state})
        .says("read this machine's agent usage"),
    row(Id::usage_prices, M::get, "/v1/usage/prices", "usage_prices", S::view, false, C::plain, kNoLimit)
        .takes({In::state})
        .says("read this machine's agent usage"),
    row(Id::usage_threads, M::get, "/v1/usage/threads", "usage_threads", S::agents, false, C::plain, kNoLimit)
        .takes({In::state, In::fquery})
        .says("read which agent conversations used the most on this machine"),
    row(Id::agents_list, M::get, "/v1/agents", "agents_list", S::observe, false, C::plain, kNoLimit)
        .takes({In::state})
        .grants(Grant::observe)
        .says("see the agents on this machine, with their prompts, last actions and logs"),
    row(Id::agent_get, M::get, "/v1/agents/{id}", "agent_get", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::param})
        .grants(Grant::observe)
        .says("see the agents on this machine, with their prompts, last actions and logs"),
    row(Id::agent_log, M::get, "/v1/agents/{id}/log", "agent_log", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::param, In::ws})
        .grants(Grant::observe)
        .says("follow an agent's live log on this machine"),
    row(Id::accounts_list, M::get, "/v1/accounts", "accounts_list", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::account_get, M::get, "/v1/accounts/{id}", "account_get", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::param}),
    row(Id::account_usage, M::get, "/v1/accounts/{id}/usage", "account_usage", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::param, In::fquery}),
    row(Id::awake_get, M::get, "/v1/awake", "awake_get", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::stream_status, M::get, "/v1/stream/status", "stream_status", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::stream_pair_prompt, M::get, "/v1/stream/pair-prompt", "stream_pair_prompt", S::view, false, C::plain, kNoLimit)
        .takes({In::fquery}),
    row(Id::update, M::get, "/v1/update", "update", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::doctor, M::get, "/v1/doctor", "doctor", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::permissions, M::get, "/v1/permissions", "permissions", S::view, false, C::plain, kNoLimit)
        .takes({}),
    row(Id::connect_status, M::get, "/v1/connect", "connect_status", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::approvers_list, M::get, "/v1/approvers", "approvers_list", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::captures_list, M::get, "/v1/captures", "captures_list", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::query})
        .grants(Grant::observe)
        .says("look at the screen captures stored on this machine"),
    row(Id::captures_latest, M::get, "/v1/captures/latest", "captures_latest", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query})
        .grants(Grant::observe)
        .says("look at the screen captures stored on this machine"),
    row(Id::captures_get, M::get, "/v1/captures/{id}", "captures_get", S::observe, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::param})
        .grants(Grant::observe)
        .says("look at the screen captures stored on this machine"),
    row(Id::voice_status, M::get, "/v1/voice", "voice_status", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::voice_session_get, M::get, "/v1/voice/session/{id}", "voice_session_get", S::view, false, C::plain, kNoLimit)
        .takes({In::state, In::param}),
    row(Id::files_list, M::get, "/v1/files/list", "files_list", S::files, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query})
        .file_at(query_path("path", PathHow::existing, PathCheck::read))
        .says("list {path}"),
    row(Id::files_get, M::get, "/v1/files/get", "files_get", S::files, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::headers, In::query})
        .file_at(query_path("path", PathHow::existing, PathCheck::read))
        .grants(Grant::read)
        .says("download {path}"),
    row(Id::files_partial, M::get, "/v1/files/partial", "files_partial", S::files, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query})
        .file_at(query_path("path", PathHow::destination, PathCheck::read))
        .says("check the partial upload of {path}"),
    row(Id::files_put, M::put, "/v1/files/put", "files_put", S::files_write, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query, In::headers, In::body_stream})
        .file_at(query_path("path", PathHow::destination, PathCheck::write))
        .grants(Grant::write)
        .says("upload a file to {path}"),
    row(Id::files_stat, M::get, "/v1/files/stat", "files_stat", S::files, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query})
        .file_at(query_path("path", PathHow::existing, PathCheck::read).or_upload_look())
        .grants(Grant::read)
        .says("inspect {path}"),
    row(Id::files_tree, M::get, "/v1/files/tree", "files_tree", S::files, false, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query})
        .file_at(query_path("path", PathHow::existing, PathCheck::read).or_upload_look())
        .grants(Grant::read)
        .says("list every file under {path}"),
    row(Id::files_bundle, M::post, "/v1/files/bundle", "files_bundle", S::files, false, C::plain, 2097152)
        .takes({In::state, In::ext, In::headers, In::json})
        .file_at(body_path("root", PathHow::existing, PathCheck::read))
        .grants(Grant::read)
        .says("download files from {path}"),
    row(Id::files_untar, M::put, "/v1/files/untar", "files_untar", S::files_write, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query, In::headers, In::body_stream})
        .file_at(query_path("path", PathHow::destination, PathCheck::tree_write))
        .grants(Grant::extract)
        .says("upload files into {path}"),
    row(Id::files_upload, M::post, "/v1/files/upload", "files_upload", S::files_write, true, C::plain, 65536)
        .takes({In::state, In::ext, In::json})
        .file_at(body_path("path", PathHow::destination, PathCheck::write))
        .grants(Grant::write)
        .says("upload a file to {path} (parallel)"),
    row(Id::files_upload_chunk, M::put, "/v1/files/upload/{id}/{index}", "files_upload_chunk", S::files_write, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::target, In::headers, In::body_stream})
        .grants(Grant::upload)
        .says("upload a chunk"),
    row(Id::files_upload_finish, M::post, "/v1/files/upload/{id}/finish", "files_upload_finish", S::files_write, true, C::plain, 4096)
        .takes({In::state, In::ext, In::target, In::json})
        .grants(Grant::upload)
        .says("finish an upload"),
    row(Id::fs_list, M::get, "/v1/fs/workspaces", "fs_list", S::view, false, C::plain, kNoLimit)
        .takes({})
        .says("show the J8 FS workspaces on this machine")
        .unavailable_here(kNoFs),
    row(Id::fs_get, M::get, "/v1/fs/workspaces/{ws}", "fs_get", S::view, false, C::plain, kNoLimit)
        .takes({})
        .says("show the J8 FS workspaces on this machine")
        .unavailable_here(kNoFs),
    row(Id::fs_status, M::get, "/v1/fs/workspaces/{ws}/status", "fs_status", S::view, false, C::plain, kNoLimit)
        .takes({})
        .says("show the J8 FS workspaces on this machine")
        .unavailable_here(kNoFs),
    row(Id::fs_heads, M::get, "/v1/fs/workspaces/{ws}/heads", "fs_heads", S::view, false, C::plain, kNoLimit)
        .takes({})
        .says("show the J8 FS workspaces on this machine")
        .unavailable_here(kNoFs),
    row(Id::fs_log, M::get, "/v1/fs/workspaces/{ws}/log", "fs_log", S::files, false, C::plain, kNoLimit)
        .takes({})
        .says("read the history of an J8 FS workspace (file names)")
        .unavailable_here(kNoFs),
    row(Id::fs_diff, M::get, "/v1/fs/workspaces/{ws}/diff", "fs_diff", S::files, false, C::plain, kNoLimit)
        .takes({})
        .says("read the history of an J8 FS workspace (file names)")
        .unavailable_here(kNoFs),
    row(Id::fs_snapshot, M::post, "/v1/fs/workspaces/{ws}/snapshot", "fs_snapshot", S::files, true, C::plain, 4096)
        .takes({})
        .says("upload the current state of an J8 FS workspace folder to its bucket (workspace {workspace})")
        .unavailable_here(kNoFs),
    row(Id::fs_verify, M::post, "/v1/fs/workspaces/{ws}/verify", "fs_verify", S::files, false, C::plain, 4096)
        .takes({})
        .says("check the stored data of J8 FS workspace {workspace} against its signed history")
        .unavailable_here(kNoFs),
    row(Id::fs_sync, M::put, "/v1/fs/workspaces/{ws}/sync", "fs_sync", S::files, true, C::plain, 4096)
        .takes({})
        .says(Describer::fs_sync)
        .unavailable_here(kNoFs),
    row(Id::fs_fork, M::post, "/v1/fs/workspaces/{ws}/fork", "fs_fork", S::files_write, true, C::plain, 4096)
        .takes({})
        .file_at(body_path("path", PathHow::destination, PathCheck::tree_write))
        .says(Describer::fs_fork, "fork an J8 FS workspace")
        .unavailable_here(kNoFs),
    row(Id::fs_restore, M::post, "/v1/fs/workspaces/{ws}/restore", "fs_restore", S::files_write, true, C::plain, 4096)
        .takes({})
        .file_at(body_path("path", PathHow::destination, PathCheck::tree_write))
        .says(Describer::fs_restore, "restore an J8 FS workspace into a folder")
        .unavailable_here(kNoFs),
    row(Id::fs_create, M::post, "/v1/fs/workspaces", "fs_create", S::admin, true, C::plain, 65536)
        .takes({})
        .says(Describer::fs_create, "create an J8 FS workspace")
        .changes_security(SecurityChange::workspace_create)
        .unavailable_here(kNoFs),
    row(Id::fs_forget, M::delete_, "/v1/fs/workspaces/{ws}", "fs_forget", S::admin, false, C::plain, 4096)
        .takes({})
        .says("remove J8 FS workspace {workspace} from this machine (its stored data stays in the bucket)")
        .changes_security(SecurityChange::workspace_forget)
        .unavailable_here(kNoFs),
    row(Id::fs_backend, M::put, "/v1/fs/workspaces/{ws}/backend", "fs_backend", S::admin, true, C::plain, 4096)
        .takes({})
        .says("replace the storage credentials of J8 FS workspace {workspace}")
        .changes_security(SecurityChange::workspace_backend)
        .unavailable_here(kNoFs),
    row(Id::fs_gc, M::post, "/v1/fs/workspaces/{ws}/gc", "fs_gc", S::admin, true, C::plain, 4096)
        .takes({})
        .says("run garbage collection on J8 FS workspace {workspace} (data nobody references for 7 days is deleted)")
        .changes_security(SecurityChange::workspace_gc)
        .unavailable_here(kNoFs),
    row(Id::fs_recovery, M::post, "/v1/fs/workspaces/{ws}/recovery", "fs_recovery", S::admin, true, C::plain, 4096)
        .takes({})
        .says("export a recovery bundle (a key to open) for J8 FS workspace {workspace}")
        .changes_security(SecurityChange::workspace_recovery)
        .unavailable_here(kNoFs),
    row(Id::fs_keys, M::post, "/v1/fs/workspaces/{ws}/keys", "fs_keys", S::admin, true, C::plain, 4096)
        .takes({})
        .says("change keys of J8 FS workspace {workspace} ()")
        .changes_security(SecurityChange::workspace_keys)
        .unavailable_here(kNoFs),
    row(Id::code_get, M::get, "/v1/code/{*path}", "code_get", S::run, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::request})
        .grants(Grant::code_proxy)
        .says(Describer::code_proxy),
    row(Id::code_post, M::post, "/v1/code/{*path}", "code_post", S::run, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::request})
        .grants(Grant::code_proxy)
        .says(Describer::code_proxy),
    row(Id::code_put, M::put, "/v1/code/{*path}", "code_put", S::run, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::request})
        .grants(Grant::code_proxy)
        .says(Describer::code_proxy),
    row(Id::code_patch, M::patch, "/v1/code/{*path}", "code_patch", S::run, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::request})
        .grants(Grant::code_proxy)
        .says(Describer::code_proxy),
    row(Id::code_delete, M::delete_, "/v1/code/{*path}", "code_delete", S::run, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::request})
        .grants(Grant::code_proxy)
        .says(Describer::code_proxy),
    row(Id::run, M::post, "/v1/run", "run", S::run, true, C::plain, 65536)
        .takes({In::state, In::json, In::ext_opt})
        .says(Describer::run),
    row(Id::terminal, M::get, "/v1/terminal", "terminal", S::run, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::query, In::ws})
        .says(Describer::terminal),
    row(Id::input, M::post, "/v1/input", "input", S::control, true, C::plain, 65536)
        .takes({In::state, In::ext, In::json})
        .says(Describer::input),
    row(Id::clipboard_sync, M::get, "/v1/clipboard/sync", "clipboard_sync", S::control, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::ws})
        .says("keep the clipboards in sync while a session is open (read and replace this machine's clipboard)")
        .resumes(Resume::clipboard_sync),
    row(Id::clipboard_put, M::put, "/v1/clipboard", "clipboard_put", S::control, true, C::plain, 37748736)
        .takes({In::json})
        .says(Describer::clipboard_put),
    row(Id::awake_put, M::put, "/v1/awake", "awake_put", S::control, false, C::plain, 65536)
        .takes({In::state, In::json})
        .says(Describer::awake_put, "change stay-awake"),
    row(Id::wake, M::post, "/v1/wake", "wake", S::control, false, C::plain, 65536)
        .takes({In::json})
        .says("send a Wake-on-LAN packet"),
    row(Id::record, M::post, "/v1/record", "record", S::control, true, C::plain, 4096)
        .takes({In::state, In::ext, In::json})
        .says(Describer::record, "record the screen"),
    row(Id::voice_session_create, M::post, "/v1/voice/session", "voice_session_create", S::control, true, C::plain, 4096)
        .takes({In::state, In::ext, In::json})
        .says(Describer::voice_session_create, "open a voice session")
        .resumes(Resume::voice_session),
    row(Id::voice_session_delete, M::delete_, "/v1/voice/session/{id}", "voice_session_delete", S::control, false, C::plain, 4096)
        .takes({In::state, In::param}),
    row(Id::agents_start, M::post, "/v1/agents", "agents_start", S::agents, true, C::plain, 65536)
        .takes({In::state, In::ext, In::json})
        .says(Describer::agents_start, "start an agent"),
    row(Id::agent_message, M::post, "/v1/agents/{id}/message", "agent_message", S::agents, true, C::plain, 65536)
        .takes({In::state, In::ext_opt, In::param, In::json})
        .says(Describer::agent_message, "send a follow-up to an agent"),
    row(Id::agent_stop, M::post, "/v1/agents/{id}/stop", "agent_stop", S::agents, false, C::plain, 4096)
        .takes({In::state, In::param}),
    row(Id::acp_session_start, M::post, "/v1/acp/sessions", "acp_session_start", S::agents, true, C::plain, 65536)
        .takes({In::state, In::ext, In::json})
        .says(Describer::acp_session_start, "start an agent session"),
    row(Id::acp_session_prompt, M::post, "/v1/acp/sessions/{key}/prompt", "acp_session_prompt", S::agents, true, C::plain, 16777216)
        .takes({In::state, In::param, In::json})
        .says(Describer::acp_session_prompt),
    row(Id::acp_session_config, M::post, "/v1/acp/sessions/{key}/config", "acp_session_config", S::agents, true, C::plain, 4096)
        .takes({In::state, In::param, In::json})
        .says("change a setting of an agent session"),
    row(Id::acp_session_cancel, M::post, "/v1/acp/sessions/{key}/cancel", "acp_session_cancel", S::agents, false, C::plain, 4096)
        .takes({In::state, In::param})
        .says("stop the current turn of an agent session"),
    row(Id::acp_session_close, M::post, "/v1/acp/sessions/{key}/close", "acp_session_close", S::agents, false, C::plain, 4096)
        .takes({In::state, In::param})
        .says("close an agent session"),
    row(Id::acp_session_delete, M::delete_, "/v1/acp/sessions/{key}", "acp_session_delete", S::agents, false, C::plain, 4096)
        .takes({In::state, In::param})
        .says("delete an agent session and j8d's stored copy of it"),
    row(Id::import_settings_put, M::put, "/v1/import/settings", "import_settings_put", S::agents, false, C::settings_write, 65536)
        .takes({In::state, In::json_value})
        .says(Describer::import_settings_put, "change which agent conversations this machine indexes"),
    row(Id::agent_settings_put, M::put, "/v1/agent-settings", "agent_settings_put", S::agents, false, C::settings_write, 4096)
        .takes({In::state, In::json_value}),
    row(Id::usage_settings_put, M::put, "/v1/usage/settings", "usage_settings_put", S::agents, false, C::settings_write, 4096)
        .takes({In::state, In::json_value})
        .says("change this machine's usage alert settings"),
    row(Id::usage_price_put, M::put, "/v1/usage/prices/{model}", "usage_price_put", S::agents, false, C::settings_write, 4096)
        .takes({In::state, In::param, In::json})
        .says("set a model price used for usage estimates on this machine"),
    row(Id::usage_price_delete, M::delete_, "/v1/usage/prices/{model}", "usage_price_delete", S::agents, false, C::settings_write, 4096)
        .takes({In::state, In::param})
        .says("remove a model price override on this machine"),
    row(Id::usage_history_delete, M::delete_, "/v1/usage/history", "usage_history_delete", S::agents, false, C::settings_write, 4096)
        .takes({In::state})
        .says("delete this machine's stored usage history"),
    row(Id::accounts_create, M::post, "/v1/accounts", "accounts_create", S::agents, true, C::plain, 65536)
        .takes({In::state, In::json})
        .says(Describer::accounts_create, "add an account"),
    row(Id::accounts_patch, M::patch, "/v1/accounts/{id}", "accounts_patch", S::agents, true, C::plain, 65536)
        .takes({In::state, In::param, In::json_value})
        .changes_security(SecurityChange::account_endpoint),
    row(Id::accounts_share, M::post, "/v1/accounts/{id}/share", "accounts_share", S::agents, true, C::plain, 4096)
        .takes({In::state, In::ext_opt, In::param, In::json})
        .says(Describer::accounts_share, "share an account")
        .changes_security(SecurityChange::account_copy),
    row(Id::accounts_import, M::post, "/v1/accounts/import", "accounts_import", S::agents, true, C::settings_write, 65536)
        .takes({In::state, In::ext, In::json})
        .says(Describer::accounts_import, "store an account sent from another device")
        .changes_security(SecurityChange::account_import),
    row(Id::accounts_delete, M::delete_, "/v1/accounts/{id}", "accounts_delete", S::agents, true, C::plain, 4096)
        .takes({In::state, In::param}),
    row(Id::accounts_default, M::put, "/v1/accounts/{id}/default", "accounts_default", S::agents, true, C::plain, 4096)
        .takes({In::state, In::param}),
    row(Id::captures_create, M::post, "/v1/captures", "captures_create", S::observe, false, C::plain, 4096)
        .takes({In::state, In::ext, In::json})
        .grants(Grant::observe)
        .says("capture this machine's screen and keep the picture"),
    row(Id::policy_put, M::put, "/v1/policy", "policy_put", S::admin, false, C::plain, 65536)
        .takes({In::state, In::ext, In::json})
        .says("change the access policy")
        .changes_security(SecurityChange::policy),
    row(Id::approvals_decide, M::post, "/v1/approvals/{id}", "approvals_decide", S::admin, false, C::approval_decision, 4096)
        .takes({In::state, In::ext, In::param, In::json})
        .says("decide an approval")
        .changes_security(SecurityChange::local_approval),
    row(Id::approvers_add, M::post, "/v1/approvers", "approvers_add", S::admin, false, C::local_only, 4096)
        .takes({In::state, In::ext, In::json})
        .changes_security(SecurityChange::approver_added),
    row(Id::approvers_remove, M::delete_, "/v1/approvers/{fingerprint}", "approvers_remove", S::admin, false, C::local_only, 4096)
        .takes({In::state, In::ext, In::param})
        .changes_security(SecurityChange::approver_removed),
    row(Id::joins_create, M::post, "/v1/joins", "joins_create", S::admin, true, C::join, 4096)
        .takes({In::state, In::ext, In::json})
        .says("ask this machine to trust the caller (a person here confirms it)"),
    row(Id::joins_get, M::get, "/v1/joins/{id}", "joins_get", S::view, false, C::join, kNoLimit)
        .takes({In::state, In::ext, In::param}),
    row(Id::joins_cancel, M::delete_, "/v1/joins/{id}", "joins_cancel", S::view, false, C::join, kNoLimit)
        .takes({In::state, In::ext, In::param}),
    row(Id::joins_confirm, M::post, "/v1/joins/{id}/confirm", "joins_confirm", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::param, In::json})
        .says("confirm a computer's join on this machine with its code"),
    row(Id::trust_get, M::get, "/v1/trust", "trust_get", S::view, false, C::trust, kNoLimit)
        .takes({In::state, In::ext})
        .says("read the caller's own trust record on this machine"),
    row(Id::trust_put, M::put, "/v1/trust", "trust_put", S::view, false, C::trust, 4096)
        .takes({In::state, In::ext, In::json})
        .says("set the caller's own access on this machine to \"ask me each time\" (can only tighten)"),
    row(Id::account_status, M::get, "/v1/account/status", "account_status", S::admin, false, C::local_only, kNoLimit)
        .takes({In::state, In::ext}),
    row(Id::account_signin, M::post, "/v1/account/signin", "account_signin", S::admin, false, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::account_signin_poll, M::get, "/v1/account/signin/{req_id}", "account_signin_poll", S::admin, false, C::local_only, kNoLimit)
        .takes({In::state, In::ext, In::param}),
    row(Id::account_signout, M::post, "/v1/account/signout", "account_signout", S::admin, false, C::local_only, 4096)
        .takes({In::state, In::ext}),
    row(Id::account_invite, M::post, "/v1/account/invite", "account_invite", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::account_pending, M::get, "/v1/account/pending", "account_pending", S::admin, false, C::local_only, kNoLimit)
        .takes({In::state, In::ext}),
    row(Id::account_approve, M::post, "/v1/account/pending/{id}/approve", "account_approve", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::param, In::json}),
    row(Id::account_sign_approval, M::post, "/v1/account/sign-approval", "account_sign_approval", S::admin, false, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::account_deny, M::post, "/v1/account/pending/{id}/deny", "account_deny", S::admin, false, C::local_only, 4096)
        .takes({In::state, In::ext, In::param}),
    row(Id::account_import, M::post, "/v1/account/import", "account_import", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::account_import_email, M::post, "/v1/account/import/email", "account_import_email", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::account_cloud_approve, M::post, "/v1/account/cloud-approver/approve", "account_cloud_approve", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::account_cloud_revoke, M::post, "/v1/account/cloud-approver/revoke", "account_cloud_revoke", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::account_direct_init, M::post, "/v1/account/direct/init", "account_direct_init", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::json}),
    row(Id::direct_gossip, M::post, "/v1/direct/gossip", "direct_gossip", S::view, true, C::plain, kNoLimit)
        .takes({In::state, In::ext, In::request}),
    row(Id::account_devices, M::get, "/v1/account/devices", "account_devices", S::admin, false, C::local_only, kNoLimit)
        .takes({In::state, In::ext}),
    row(Id::account_device_revoke, M::post, "/v1/account/devices/{id}/revoke", "account_device_revoke", S::admin, true, C::local_only, 4096)
        .takes({In::state, In::ext, In::param}),
    row(Id::permissions_request, M::post, "/v1/permissions/request", "permissions_request", S::control, true, C::plain, kNoLimit)
        .takes({In::query}),
    row(Id::stream_pair, M::post, "/v1/stream/pair", "stream_pair", S::control, true, C::plain, 4096)
        .takes({In::state, In::ext, In::flag, In::json})
        .says(Describer::stream_pair),
    row(Id::stream_stop, M::post, "/v1/stream/stop", "stream_stop", S::admin, false, C::local_only, 4096)
        .takes({In::state}),
    row(Id::stream_clients, M::get, "/v1/stream/clients", "stream_clients", S::view, false, C::plain, kNoLimit)
        .takes({In::state}),
    row(Id::stream_unpair, M::delete_, "/v1/stream/clients/{uuid}", "stream_unpair", S::control, false, C::plain, 4096)
        .takes({In::state, In::param, In::fquery})
        .says(Describer::stream_unpair, "remove a paired stream client from this machine"),
    row(Id::kill, M::post, "/v1/kill", "kill", S::admin, false, C::kill, 4096)
        .takes({In::state, In::ext, In::json})
        .says("change the kill switch")
        .changes_security(SecurityChange::kill_switch),
}};

constexpr bool in_id_order() {
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    if (static_cast<std::size_t>(kRoutes[i].id) != i) return false;
  }
  return true;
}
static_assert(in_id_order(), "the rows stand in RouteId order");

}  // namespace route_rows

constexpr const RouteEntry& route_row(RouteId id) { return route_rows::kRoutes[static_cast<std::size_t>(id)]; }

std::span<const RouteEntry, kRouteCount> route_table() noexcept;

// The first entry that matches; HEAD looks up as GET. `path` is the request
// target's path without the query, compared byte for byte. Allocates nothing.
const RouteEntry* route_lookup(Method method, std::string_view path) noexcept;

// Whether `path` matches the template of `entry` (method not looked at).
bool path_matches(std::string_view tmpl, std::string_view path) noexcept;

// Whether any entry carries this path, under any method.
bool path_known(std::string_view path) noexcept;

// For tools and tests that name a route by its text (logs, fixtures).
const RouteEntry* route_by_name(std::string_view name) noexcept;

}  // namespace j8::daemon::http
