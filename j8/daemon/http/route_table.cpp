#include "j8/daemon/http/route_table.hpp"

#include <array>

namespace j8::daemon::http {
namespace {

constexpr std::optional<std::uint64_t> kNoLimit = std::nullopt;

// Order matters: lookup takes the first match, so a literal path stands
// before the parameter path it overlaps (providers before {id}, latest
// before {id}).
constexpr std::array<RouteEntry, kRouteCount> kRoutes{{
    {Method::get, "/v1/info", "info", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/screenshot", "screenshot", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/windows", "windows", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/displays", "displays", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/ax", "ax", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/clipboard", "clipboard_get", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/policy", "policy_get", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/approvals", "approvals_list", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/audit", "audit", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/agents/providers", "agent_providers", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/import/summary", "import_summary", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/import/threads", "import_threads", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/import/threads/{id}", "import_thread", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/import/threads/{id}/transcript", "import_transcript", Scope::agents, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/import/projects", "import_projects", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/import/config", "import_config", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/import/settings", "import_settings_get", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/import/rescan", "import_rescan", Scope::agents, false, RouteClass::plain, 4096},
    {Method::get, "/v1/acp/sessions", "acp_sessions_list", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/acp/sessions/{key}", "acp_session_get", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/acp/sessions/{key}/events", "acp_session_events", Scope::agents, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/agent-settings", "agent_settings_get", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/usage/limits", "usage_limits", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/usage/summary", "usage_summary", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/usage/alerts", "usage_alerts", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/usage/settings", "usage_settings_get", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/usage/prices", "usage_prices", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/usage/threads", "usage_threads", Scope::agents, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/agents", "agents_list", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/agents/{id}", "agent_get", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/agents/{id}/log", "agent_log", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/accounts", "accounts_list", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/accounts/{id}", "account_get", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/accounts/{id}/usage", "account_usage", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/awake", "awake_get", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/stream/status", "stream_status", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/stream/pair-prompt", "stream_pair_prompt", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/update", "update", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/doctor", "doctor", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/permissions", "permissions", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/connect", "connect_status", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/approvers", "approvers_list", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/captures", "captures_list", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/captures/latest", "captures_latest", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/captures/{id}", "captures_get", Scope::observe, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/voice", "voice_status", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/voice/session/{id}", "voice_session_get", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/files/list", "files_list", Scope::files, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/files/get", "files_get", Scope::files, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/files/partial", "files_partial", Scope::files, false, RouteClass::plain, kNoLimit},
    {Method::put, "/v1/files/put", "files_put", Scope::files_write, true, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/files/stat", "files_stat", Scope::files, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/files/tree", "files_tree", Scope::files, false, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/files/bundle", "files_bundle", Scope::files, false, RouteClass::plain, 2097152},
    {Method::put, "/v1/files/untar", "files_untar", Scope::files_write, true, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/files/upload", "files_upload", Scope::files_write, true, RouteClass::plain, 65536},
    {Method::put, "/v1/files/upload/{id}/{index}", "files_upload_chunk", Scope::files_write, true, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/files/upload/{id}/finish", "files_upload_finish", Scope::files_write, true, RouteClass::plain, 4096},
    {Method::get, "/v1/fs/workspaces", "fs_list", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/fs/workspaces/{ws}", "fs_get", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/fs/workspaces/{ws}/status", "fs_status", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/fs/workspaces/{ws}/heads", "fs_heads", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/fs/workspaces/{ws}/log", "fs_log", Scope::files, false, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/fs/workspaces/{ws}/diff", "fs_diff", Scope::files, false, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/fs/workspaces/{ws}/snapshot", "fs_snapshot", Scope::files, true, RouteClass::plain, 4096},
    {Method::post, "/v1/fs/workspaces/{ws}/verify", "fs_verify", Scope::files, false, RouteClass::plain, 4096},
    {Method::put, "/v1/fs/workspaces/{ws}/sync", "fs_sync", Scope::files, true, RouteClass::plain, 4096},
    {Method::post, "/v1/fs/workspaces/{ws}/fork", "fs_fork", Scope::files_write, true, RouteClass::plain, 4096},
    {Method::post, "/v1/fs/workspaces/{ws}/restore", "fs_restore", Scope::files_write, true, RouteClass::plain, 4096},
    {Method::post, "/v1/fs/workspaces", "fs_create", Scope::admin, true, RouteClass::plain, 65536},
    {Method::delete_, "/v1/fs/workspaces/{ws}", "fs_forget", Scope::admin, false, RouteClass::plain, 4096},
    {Method::put, "/v1/fs/workspaces/{ws}/backend", "fs_backend", Scope::admin, true, RouteClass::plain, 4096},
    {Method::post, "/v1/fs/workspaces/{ws}/gc", "fs_gc", Scope::admin, true, RouteClass::plain, 4096},
    {Method::post, "/v1/fs/workspaces/{ws}/recovery", "fs_recovery", Scope::admin, true, RouteClass::plain, 4096},
    {Method::post, "/v1/fs/workspaces/{ws}/keys", "fs_keys", Scope::admin, true, RouteClass::plain, 4096},
    {Method::get, "/v1/code/{*path}", "code_get", Scope::run, true, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/code/{*path}", "code_post", Scope::run, true, RouteClass::plain, kNoLimit},
    {Method::put, "/v1/code/{*path}", "code_put", Scope::run, true, RouteClass::plain, kNoLimit},
    {Method::patch, "/v1/code/{*path}", "code_patch", Scope::run, true, RouteClass::plain, kNoLimit},
    {Method::delete_, "/v1/code/{*path}", "code_delete", Scope::run, true, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/run", "run", Scope::run, true, RouteClass::plain, 65536},
    {Method::get, "/v1/terminal", "terminal", Scope::run, true, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/input", "input", Scope::control, true, RouteClass::plain, 65536},
    {Method::get, "/v1/clipboard/sync", "clipboard_sync", Scope::control, true, RouteClass::plain, kNoLimit},
    {Method::put, "/v1/clipboard", "clipboard_put", Scope::control, true, RouteClass::plain, 37748736},
    {Method::put, "/v1/awake", "awake_put", Scope::control, false, RouteClass::plain, 65536},
    {Method::post, "/v1/wake", "wake", Scope::control, false, RouteClass::plain, 65536},
    {Method::post, "/v1/record", "record", Scope::control, true, RouteClass::plain, 4096},
    {Method::post, "/v1/voice/session", "voice_session_create", Scope::control, true, RouteClass::plain, 4096},
    {Method::delete_, "/v1/voice/session/{id}", "voice_session_delete", Scope::control, false, RouteClass::plain, 4096},
    {Method::post, "/v1/agents", "agents_start", Scope::agents, true, RouteClass::plain, 65536},
    {Method::post, "/v1/agents/{id}/message", "agent_message", Scope::agents, true, RouteClass::plain, 65536},
    {Method::post, "/v1/agents/{id}/stop", "agent_stop", Scope::agents, false, RouteClass::plain, 4096},
    {Method::post, "/v1/acp/sessions", "acp_session_start", Scope::agents, true, RouteClass::plain, 65536},
    {Method::post, "/v1/acp/sessions/{key}/prompt", "acp_session_prompt", Scope::agents, true, RouteClass::plain, 16777216},
    {Method::post, "/v1/acp/sessions/{key}/config", "acp_session_config", Scope::agents, true, RouteClass::plain, 4096},
    {Method::post, "/v1/acp/sessions/{key}/cancel", "acp_session_cancel", Scope::agents, false, RouteClass::plain, 4096},
    {Method::post, "/v1/acp/sessions/{key}/close", "acp_session_close", Scope::agents, false, RouteClass::plain, 4096},
    {Method::delete_, "/v1/acp/sessions/{key}", "acp_session_delete", Scope::agents, false, RouteClass::plain, 4096},
    {Method::put, "/v1/import/settings", "import_settings_put", Scope::agents, false, RouteClass::settings_write, 65536},
    {Method::put, "/v1/agent-settings", "agent_settings_put", Scope::agents, false, RouteClass::settings_write, 4096},
    {Method::put, "/v1/usage/settings", "usage_settings_put", Scope::agents, false, RouteClass::settings_write, 4096},
    {Method::put, "/v1/usage/prices/{model}", "usage_price_put", Scope::agents, false, RouteClass::settings_write, 4096},
    {Method::delete_, "/v1/usage/prices/{model}", "usage_price_delete", Scope::agents, false, RouteClass::settings_write, 4096},
    {Method::delete_, "/v1/usage/history", "usage_history_delete", Scope::agents, false, RouteClass::settings_write, 4096},
    {Method::post, "/v1/accounts", "accounts_create", Scope::agents, true, RouteClass::plain, 65536},
    {Method::patch, "/v1/accounts/{id}", "accounts_patch", Scope::agents, true, RouteClass::plain, 65536},
    {Method::post, "/v1/accounts/{id}/share", "accounts_share", Scope::agents, true, RouteClass::plain, 4096},
    {Method::post, "/v1/accounts/import", "accounts_import", Scope::agents, true, RouteClass::settings_write, 65536},
    {Method::delete_, "/v1/accounts/{id}", "accounts_delete", Scope::agents, true, RouteClass::plain, 4096},
    {Method::put, "/v1/accounts/{id}/default", "accounts_default", Scope::agents, true, RouteClass::plain, 4096},
    {Method::post, "/v1/captures", "captures_create", Scope::observe, false, RouteClass::plain, 4096},
    {Method::put, "/v1/policy", "policy_put", Scope::admin, false, RouteClass::plain, 65536},
    {Method::post, "/v1/approvals/{id}", "approvals_decide", Scope::admin, false, RouteClass::approval_decision, 4096},
    {Method::post, "/v1/approvers", "approvers_add", Scope::admin, false, RouteClass::local_only, 4096},
    {Method::delete_, "/v1/approvers/{fingerprint}", "approvers_remove", Scope::admin, false, RouteClass::local_only, 4096},
    {Method::post, "/v1/joins", "joins_create", Scope::admin, true, RouteClass::join, 4096},
    {Method::get, "/v1/joins/{id}", "joins_get", Scope::view, false, RouteClass::join, kNoLimit},
    {Method::delete_, "/v1/joins/{id}", "joins_cancel", Scope::view, false, RouteClass::join, kNoLimit},
    {Method::post, "/v1/joins/{id}/confirm", "joins_confirm", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::get, "/v1/trust", "trust_get", Scope::view, false, RouteClass::trust, kNoLimit},
    {Method::put, "/v1/trust", "trust_put", Scope::view, false, RouteClass::trust, 4096},
    {Method::get, "/v1/account/status", "account_status", Scope::admin, false, RouteClass::local_only, kNoLimit},
    {Method::post, "/v1/account/signin", "account_signin", Scope::admin, false, RouteClass::local_only, 4096},
    {Method::get, "/v1/account/signin/{req_id}", "account_signin_poll", Scope::admin, false, RouteClass::local_only, kNoLimit},
    {Method::post, "/v1/account/signout", "account_signout", Scope::admin, false, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/invite", "account_invite", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::get, "/v1/account/pending", "account_pending", Scope::admin, false, RouteClass::local_only, kNoLimit},
    {Method::post, "/v1/account/pending/{id}/approve", "account_approve", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/sign-approval", "account_sign_approval", Scope::admin, false, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/pending/{id}/deny", "account_deny", Scope::admin, false, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/import", "account_import", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/import/email", "account_import_email", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/cloud-approver/approve", "account_cloud_approve", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/cloud-approver/revoke", "account_cloud_revoke", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::post, "/v1/account/direct/init", "account_direct_init", Scope::admin, true, RouteClass::local_only, 4096},
    // Devices of the account only; the handler reads the body under its own limit.
    {Method::post, "/v1/direct/gossip", "direct_gossip", Scope::view, true, RouteClass::plain, kNoLimit},
    {Method::get, "/v1/account/devices", "account_devices", Scope::admin, false, RouteClass::local_only, kNoLimit},
    {Method::post, "/v1/account/devices/{id}/revoke", "account_device_revoke", Scope::admin, true, RouteClass::local_only, 4096},
    {Method::post, "/v1/permissions/request", "permissions_request", Scope::control, true, RouteClass::plain, kNoLimit},
    {Method::post, "/v1/stream/pair", "stream_pair", Scope::control, true, RouteClass::plain, 4096},
    {Method::post, "/v1/stream/stop", "stream_stop", Scope::admin, false, RouteClass::local_only, 4096},
    {Method::get, "/v1/stream/clients", "stream_clients", Scope::view, false, RouteClass::plain, kNoLimit},
    {Method::delete_, "/v1/stream/clients/{uuid}", "stream_unpair", Scope::control, false, RouteClass::plain, 4096},
    {Method::post, "/v1/kill", "kill", Scope::admin, false, RouteClass::kill, 4096},
}};

bool is_wildcard(std::string_view seg) {
  return seg.size() >= 2 && seg.substr(0, 2) == "{*" && seg.back() == '}';
}
bool is_param(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Splits off the segment before the next '/', without copying.
struct Segments {
  std::string_view rest;
  bool done = false;
  bool next(std::string_view& seg) {
    if (done) return false;
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      seg = rest;
      done = true;
    } else {
      seg = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
    }
    return true;
  }
};

}  // namespace

std::string_view scope_name(Scope s) noexcept {
  constexpr std::array<std::string_view, kScopeCount> names{
      "view", "observe", "files", "files_write", "run", "control", "agents", "admin"};
  return names[static_cast<std::size_t>(s)];
}

std::string_view route_class_name(RouteClass c) noexcept {
  constexpr std::array<std::string_view, 7> names{
      "plain", "kill", "approval_decision", "local_only", "settings_write", "join", "trust"};
  return names[static_cast<std::size_t>(c)];
}

std::span<const RouteEntry, kRouteCount> route_table() noexcept { return kRoutes; }

bool path_matches(std::string_view tmpl, std::string_view path) noexcept {
  Segments t{tmpl}, p{path};
  std::string_view ts, ps;
  while (true) {
    bool has_t = t.next(ts);
    bool has_p = p.next(ps);
    if (!has_t || !has_p) return has_t == has_p;
    if (is_wildcard(ts)) {
      // A non-empty segment, or an empty one with more after it.
      return !ps.empty() || !p.done;
    }
    if (is_param(ts)) {
      if (ps.empty()) return false;
    } else if (ts != ps) {
      return false;
    }
  }
}

const RouteEntry* route_lookup(Method method, std::string_view path) noexcept {
  if (method == Method::head) method = Method::get;
  if (method == Method::other) return nullptr;
  for (const auto& e : kRoutes) {
    if (e.method == method && path_matches(e.path, path)) return &e;
  }
  return nullptr;
}

bool path_known(std::string_view path) noexcept {
  for (const auto& e : kRoutes) {
    if (path_matches(e.path, path)) return true;
  }
  return false;
}

const RouteEntry* route_by_name(std::string_view name) noexcept {
  for (const auto& e : kRoutes) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace j8::daemon::http
