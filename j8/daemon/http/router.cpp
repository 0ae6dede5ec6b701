#include "j8/daemon/http/router.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace j8::daemon::http {
namespace {

struct Inputs {
  std::string_view kinds;
  std::initializer_list<std::string_view> routes;
};

// Each route's inputs in the order its handler takes them. "ext" is the
// caller record (or the direct peer). The routes whose handlers take the
// caller to decide what the caller may do (policy, approvers, account import,
// agent starts) require it: a request without one is refused, never treated
// as a local caller.
const Inputs kInputs[] = {
    {"", {"displays", "clipboard_get", "permissions", "fs_list", "fs_get", "fs_status", "fs_heads",
          "fs_log", "fs_diff", "fs_snapshot", "fs_verify", "fs_sync", "fs_fork", "fs_restore",
          "fs_create", "fs_forget", "fs_backend", "fs_gc", "fs_recovery", "fs_keys"}},
    {"state", {"windows", "policy_get", "approvers_list", "import_summary", "import_config",
               "import_settings_get", "agent_settings_get", "usage_settings_get", "usage_prices",
               "usage_history_delete", "agents_list", "accounts_list", "awake_get", "stream_status",
               "stream_stop", "stream_clients", "update", "doctor", "connect_status",
               "voice_status"}},
    {"state,ext", {"info", "approvals_list", "acp_sessions_list", "trust_get", "account_status",
                   "account_signout", "account_pending", "account_devices"}},
    {"state,param", {"import_thread", "agent_get", "agent_stop", "account_get", "accounts_delete",
                     "accounts_default", "voice_session_get", "voice_session_delete",
                     "acp_session_cancel", "acp_session_close", "acp_session_delete",
                     "usage_price_delete"}},
    {"state,ext,param", {"acp_session_get", "captures_get", "joins_get", "joins_cancel",
                         "account_signin_poll", "account_deny", "account_device_revoke",
                         "approvers_remove"}},
    {"state,query", {"audit", "captures_list"}},
    {"query", {"permissions_request"}},
    {"state,ext,query", {"screenshot", "ax", "captures_latest", "files_list", "files_partial",
                         "files_stat", "files_tree"}},
    {"state,ext,headers,query", {"files_get"}},
    {"state,ext,query,headers,body_stream", {"files_put", "files_untar"}},
    {"state,ext,query,ws", {"terminal"}},
    {"state,param,query,ws", {"acp_session_events"}},
    {"state,fquery", {"agent_providers", "usage_limits", "usage_alerts", "usage_summary",
                      "usage_threads", "import_threads", "import_projects"}},
    {"fquery", {"stream_pair_prompt"}},
    {"state,param,fquery", {"import_transcript", "account_usage", "stream_unpair"}},
    {"json", {"wake", "clipboard_put"}},
    {"state,json", {"run", "awake_put", "accounts_create"}},
    {"state,ext,json", {"input", "record", "captures_create", "voice_session_create",
                        "acp_session_start", "files_upload", "joins_create", "trust_put", "kill",
                        "account_signin", "account_invite", "account_sign_approval",
                        "account_import", "account_import_email", "account_cloud_approve",
                        "account_cloud_revoke", "account_direct_init", "agents_start",
                        "accounts_import", "policy_put", "approvers_add"}},
    {"state,ext,flag,json", {"stream_pair"}},
    {"state,param,json", {"usage_price_put", "acp_session_config", "acp_session_prompt"}},
    {"state,ext,param,json", {"approvals_decide", "joins_confirm", "account_approve"}},
    {"state,ext?,param,json", {"agent_message", "accounts_share"}},
    {"state,ext,headers,json", {"files_bundle"}},
    {"state,ext,target,json", {"files_upload_finish"}},
    {"state,json_value", {"agent_settings_put", "usage_settings_put", "import_settings_put"}},
    {"state,param,json_value", {"accounts_patch"}},
    {"state,json_opt", {"import_rescan"}},
    {"state,ext,target,headers,body_stream", {"files_upload_chunk"}},
    {"state,ext,request", {"code_get", "code_post", "code_put", "code_patch", "code_delete", "direct_gossip"}},
    {"state,ext,ws", {"clipboard_sync"}},
    {"state,param,ws", {"agent_log"}},
};

std::size_t index_of(const RouteEntry* e) {
  return static_cast<std::size_t>(e - route_table().data());
}

Adapter placeholder(const RouteEntry& e) {
  Adapter a;
  a.signature = route_inputs(e.name);
  if (e.name.starts_with("fs_")) {
    a.call = [](CallContext&) -> asio::awaitable<Response> {
      co_return error_response(
          ApiError::unsupported("J8 FS is not available on this operating system yet"));
    };
  } else {
    a.call = [name = e.name](CallContext&) -> asio::awaitable<Response> {
      co_return error_response(
          ApiError::unsupported(fmt::format("`{}` is not available in this build yet", name)));
    };
  }
  return a;
}

// Fills request.path_params from the template, raw.
void capture_params(Request& req, std::string_view tmpl) {
  req.path_params.clear();
  std::string_view path = req.path();
  std::size_t tpos = 0, ppos = 0;
  while (tpos <= tmpl.size() && ppos <= path.size()) {
    auto tend = tmpl.find('/', tpos);
    auto pend = path.find('/', ppos);
    if (tend == std::string_view::npos) tend = tmpl.size();
    if (pend == std::string_view::npos) pend = path.size();
    auto ts = tmpl.substr(tpos, tend - tpos);
    if (ts.size() >= 2 && ts.front() == '{' && ts.back() == '}') {
      if (ts[1] == '*') {
        req.path_params.emplace_back(std::string(ts.substr(2, ts.size() - 3)),
                                     std::string(path.substr(ppos)));
        return;
      }
      req.path_params.emplace_back(std::string(ts.substr(1, ts.size() - 2)),
                                   std::string(path.substr(ppos, pend - ppos)));
    }
    tpos = tend + 1;
    ppos = pend + 1;
  }
}

}  // namespace

std::string_view route_inputs(std::string_view route_name) noexcept {
  for (const auto& in : kInputs) {
    for (auto r : in.routes) {
      if (r == route_name) return in.kinds;
    }
  }
  return "?";
}

Router::Router(StatePtr state) : state_(std::move(state)) {
  auto table = route_table();
  for (std::size_t i = 0; i < kRouteCount; ++i) adapters_[i] = placeholder(table[i]);
}

void Router::bind(std::string_view route_name, Adapter adapter) {
  const RouteEntry* e = route_by_name(route_name);
  if (!e) throw std::logic_error(fmt::format("no route named `{}`", route_name));
  if (adapter.signature != route_inputs(route_name)) {
    throw std::logic_error(fmt::format("route `{}` takes ({}), the adapter takes ({})", route_name,
                                       route_inputs(route_name), adapter.signature));
  }
  adapters_[index_of(e)] = std::move(adapter);
}

asio::awaitable<Response> Router::route(Request& req, const RouteEntry* entry) const {
  if (!entry) {
    // The upload finish takes its last segment itself, and any word there
    // but "finish" names no endpoint.
    if (req.method == Method::post && path_matches("/v1/files/upload/{id}/{action}", req.path())) {
      co_return error_response(ApiError::not_found("no such endpoint"));
    }
    if (path_known(req.path())) {
      co_return Response::json(405, boost::json::object{
                                        {"error", "bad_request"},
                                        {"message", "method not allowed for this endpoint"}});
    }
    co_return error_response(ApiError::not_found("no such endpoint"));
  }
  capture_params(req, entry->path);
  CallContext ctx{req, state_, entry};
  std::exception_ptr failure;
  try {
    co_return co_await adapters_[index_of(entry)].call(ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure);
}

asio::awaitable<Response> Router::handle(Request& req) const {
  const RouteEntry* entry = route_lookup(req.method, req.path());
  if (entry) {
    const Adapter& adapter = adapters_[index_of(entry)];
    if (adapter.read_body) req.extensions.insert(BodyReader{&adapter.read_body});
  }
  std::exception_ptr failure;
  try {
    if (!gate_) co_return co_await route(req, entry);
    Next next = [this, entry](Request& r) { return route(r, entry); };
    co_return co_await gate_(req, entry, next);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return response_for_exception(failure);
}

}  // namespace j8::daemon::http
