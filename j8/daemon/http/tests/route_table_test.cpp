/*
 * Checks the route table from three sides: totals and uniqueness over the entries, a comparison
 * with a hand-written copy of the rows, and rules that tie an entry's columns to each other. A
 * further group sends single requests through route_lookup and states which entry answers. Order
 * matters, because the first matching entry wins and the written copy is compared by index. Adding
 * a route therefore means a new row here and new totals, while the column rules walk whatever the
 * table holds.
 */
#include "j8/daemon/http/route_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "j8/daemon/http/router.hpp"

namespace j8::daemon::http {
namespace {

// Turns a class into the text used in kExpected by taking the enum value as an index. The names
// must stand in the order of the enum's declaration, and the enum must start at 0 without gaps; a
// class added to RouteClass needs its name at the same position and a larger array size.
std::string_view route_class_name(RouteClass c) {
  constexpr std::array<std::string_view, 7> names{
      "plain", "kill", "approval_decision", "local_only", "settings_write", "join", "trust"};
  return names[static_cast<std::size_t>(c)];
}

// Tallies the table in one pass and compares the result with fixed numbers, so a scope, class or
// limit changed by accident shows up. Each breakdown accounts for the same 145 entries: the scopes
// give 33 + 21 + 11 + 7 + 7 + 11 + 25 + 30, and the limits 68 entries with one and 77 without.
TEST(RouteTable, CountsAndOrderOfTheTable) {
  auto table = route_table();
  std::map<Scope, int> scopes;
  std::map<RouteClass, int> classes;
  // Keyed by the limit itself, so a limit with a new value adds a key and the map comparison
  // fails.
  std::map<std::uint64_t, int> limits;
  int kill = 0, unlimited = 0;
  std::set<std::string_view> names;
  std::set<std::pair<Method, std::string_view>> method_paths;
  for (const auto& e : table) {
    ++scopes[e.scope];
    ++classes[e.route_class];
    kill += e.kill_guarded;
    // An absent limit is counted apart and not as 0, which would be a limit of its own.
    if (e.body_limit) {
      ++limits[*e.body_limit];
    } else {
      ++unlimited;
    }
    // insert reports false in `second` for a name already seen, so a duplicate fails at the second
    // entry that uses it. Unique names are what let route_by_name stand for a single entry.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    // The path alone may repeat, as /v1/clipboard does for GET and PUT. Method and path together
    // may not: lookup takes the first match, so the later entry could not be reached.
    EXPECT_TRUE(method_paths.insert({e.method, e.path}).second) << e.path;
  }
  EXPECT_EQ(table.size(), 145u);
  EXPECT_EQ(scopes, (std::map<Scope, int>{{Scope::view, 33}, {Scope::observe, 21}, {Scope::files, 11},
                                          {Scope::files_write, 7}, {Scope::run, 7}, {Scope::control, 11},
                                          {Scope::agents, 25}, {Scope::admin, 30}}));
  EXPECT_EQ(kill, 50);
  EXPECT_EQ(classes, (std::map<RouteClass, int>{{RouteClass::plain, 111}, {RouteClass::kill, 1},
                                                {RouteClass::approval_decision, 1},
                                                {RouteClass::local_only, 20},
                                                {RouteClass::settings_write, 7}, {RouteClass::join, 3},
                                                {RouteClass::trust, 2}}));
  EXPECT_EQ(limits, (std::map<std::uint64_t, int>{{4096, 51}, {65536, 14}, {2097152, 1},
                                                  {16777216, 1}, {37748736, 1}}));
  EXPECT_EQ(unlimited, 77);

  // The literal entry of each overlapping pair stands first.
  auto pos = [&](std::string_view n) { return route_by_name(n) - table.data(); };
  // Both templates fit the same request: /v1/agents/{id} also matches /v1/agents/providers, with
  // "providers" as the id. If the literal entry stood later, it would not be found. The position
  // is the entry's distance from the start of the table.
  EXPECT_LT(pos("agent_providers"), pos("agent_get"));
  EXPECT_LT(pos("captures_latest"), pos("captures_get"));
}

// Every route, written out independently of the table, row by row: method, path,
// name, scope, kill flag, class and body limit, by their texts.
struct Row {
  // Method, scope and class are text rather than enum values, so comparing a row also checks
  // method_text, scope_name and route_class_name.
  std::string_view method, path, name, scope;
  bool kill;
  std::string_view route_class;
  std::optional<std::uint64_t> limit;
};
// Default construction leaves the optional empty, which makes this the absent limit in the rows
// below.
constexpr std::optional<std::uint64_t> kNone;
// The rows stand in the order of the table, since they are compared by index. A route inserted in
// the middle needs its row at the same place, or each later row is held against its neighbour and
// fails.
const Row kExpected[] = {
    {"GET", "/v1/info", "info", "view", false, "plain", kNone},
    {"GET", "/v1/screenshot", "screenshot", "observe", false, "plain", kNone},
    {"GET", "/v1/windows", "windows", "observe", false, "plain", kNone},
    {"GET", "/v1/displays", "displays", "observe", false, "plain", kNone},
    {"GET", "/v1/ax", "ax", "observe", false, "plain", kNone},
    {"GET", "/v1/clipboard", "clipboard_get", "observe", false, "plain", kNone},
    {"GET", "/v1/policy", "policy_get", "view", false, "plain", kNone},
    {"GET", "/v1/approvals", "approvals_list", "view", false, "plain", kNone},
    {"GET", "/v1/audit", "audit", "observe", false, "plain", kNone},
    {"GET", "/v1/agents/providers", "agent_providers", "view", false, "plain", kNone},
    {"GET", "/v1/import/summary", "import_summary", "observe", false, "plain", kNone},
    {"GET", "/v1/import/threads", "import_threads", "observe", false, "plain", kNone},
    {"GET", "/v1/import/threads/{id}", "import_thread", "observe", false, "plain", kNone},
    {"GET", "/v1/import/threads/{id}/transcript", "import_transcript", "agents", false, "plain", kNone},
    {"GET", "/v1/import/projects", "import_projects", "observe", false, "plain", kNone},
    {"GET", "/v1/import/config", "import_config", "observe", false, "plain", kNone},
    {"GET", "/v1/import/settings", "import_settings_get", "observe", false, "plain", kNone},
    {"POST", "/v1/import/rescan", "import_rescan", "agents", false, "plain", 4096},
    {"GET", "/v1/acp/sessions", "acp_sessions_list", "observe", false, "plain", kNone},
    {"GET", "/v1/acp/sessions/{key}", "acp_session_get", "observe", false, "plain", kNone},
    {"GET", "/v1/acp/sessions/{key}/events", "acp_session_events", "agents", false, "plain", kNone},
    {"GET", "/v1/agent-settings", "agent_settings_get", "view", false, "plain", kNone},
    {"GET", "/v1/usage/limits", "usage_limits", "view", false, "plain", kNone},
    {"GET", "/v1/usage/summary", "usage_summary", "view", false, "plain", kNone},
    {"GET", "/v1/usage/alerts", "usage_alerts", "view", false, "plain", kNone},
    {"GET", "/v1/usage/settings", "usage_settings_get", "view", false, "plain", kNone},
    {"GET", "/v1/usage/prices", "usage_prices", "view", false, "plain", kNone},
    {"GET", "/v1/usage/threads", "usage_threads", "agents", false, "plain", kNone},
    {"GET", "/v1/agents", "agents_list", "observe", false, "plain", kNone},
    {"GET", "/v1/agents/{id}", "agent_get", "observe", false, "plain", kNone},
    {"GET", "/v1/agents/{id}/log", "agent_log", "observe", false, "plain", kNone},
    {"GET", "/v1/accounts", "accounts_list", "view", false, "plain", kNone},
    {"GET", "/v1/accounts/{id}", "account_get", "view", false, "plain", kNone},
    {"GET", "/v1/accounts/{id}/usage", "account_usage", "view", false, "plain", kNone},
    {"GET", "/v1/awake", "awake_get", "view", false, "plain", kNone},
    {"GET", "/v1/stream/status", "stream_status", "view", false, "plain", kNone},
    {"GET", "/v1/stream/pair-prompt", "stream_pair_prompt", "view", false, "plain", kNone},
    {"GET", "/v1/update", "update", "view", false, "plain", kNone},
    {"GET", "/v1/doctor", "doctor", "view", false, "plain", kNone},
    {"GET", "/v1/permissions", "permissions", "view", false, "plain", kNone},
    {"GET", "/v1/connect", "connect_status", "view", false, "plain", kNone},
    {"GET", "/v1/approvers", "approvers_list", "view", false, "plain", kNone},
    {"GET", "/v1/captures", "captures_list", "observe", false, "plain", kNone},
    {"GET", "/v1/captures/latest", "captures_latest", "observe", false, "plain", kNone},
    {"GET", "/v1/captures/{id}", "captures_get", "observe", false, "plain", kNone},
    {"GET", "/v1/voice", "voice_status", "view", false, "plain", kNone},
    {"GET", "/v1/voice/session/{id}", "voice_session_get", "view", false, "plain", kNone},
    {"GET", "/v1/files/list", "files_list", "files", false, "plain", kNone},
    {"GET", "/v1/files/get", "files_get", "files", false, "plain", kNone},
    {"GET", "/v1/files/partial", "files_partial", "files", false, "plain", kNone},
    {"PUT", "/v1/files/put", "files_put", "files_write", true, "plain", kNone},
    {"GET", "/v1/files/stat", "files_stat", "files", false, "plain", kNone},
    {"GET", "/v1/files/tree", "files_tree", "files", false, "plain", kNone},
    {"POST", "/v1/files/bundle", "files_bundle", "files", false, "plain", 2097152},
    {"PUT", "/v1/files/untar", "files_untar", "files_write", true, "plain", kNone},
    {"POST", "/v1/files/upload", "files_upload", "files_write", true, "plain", 65536},
    {"PUT", "/v1/files/upload/{id}/{index}", "files_upload_chunk", "files_write", true, "plain", kNone},
    {"POST", "/v1/files/upload/{id}/finish", "files_upload_finish", "files_write", true, "plain", 4096},
    {"GET", "/v1/fs/workspaces", "fs_list", "view", false, "plain", kNone},
    {"GET", "/v1/fs/workspaces/{ws}", "fs_get", "view", false, "plain", kNone},
    {"GET", "/v1/fs/workspaces/{ws}/status", "fs_status", "view", false, "plain", kNone},
    {"GET", "/v1/fs/workspaces/{ws}/heads", "fs_heads", "view", false, "plain", kNone},
    {"GET", "/v1/fs/workspaces/{ws}/log", "fs_log", "files", false, "plain", kNone},
    {"GET", "/v1/fs/workspaces/{ws}/diff", "fs_diff", "files", false, "plain", kNone},
    {"POST", "/v1/fs/workspaces/{ws}/snapshot", "fs_snapshot", "files", true, "plain", 4096},
    {"POST", "/v1/fs/workspaces/{ws}/verify", "fs_verify", "files", false, "plain", 4096},
    {"PUT", "/v1/fs/workspaces/{ws}/sync", "fs_sync", "files", true, "plain", 4096},
    {"POST", "/v1/fs/workspaces/{ws}/fork", "fs_fork", "files_write", true, "plain", 4096},
    {"POST", "/v1/fs/workspaces/{ws}/restore", "fs_restore", "files_write", true, "plain", 4096},
    {"POST", "/v1/fs/workspaces", "fs_create", "admin", true, "plain", 65536},
    {"DELETE", "/v1/fs/workspaces/{ws}", "fs_forget", "admin", false, "plain", 4096},
    {"PUT", "/v1/fs/workspaces/{ws}/backend", "fs_backend", "admin", true, "plain", 4096},
    {"POST", "/v1/fs/workspaces/{ws}/gc", "fs_gc", "admin", true, "plain", 4096},
    {"POST", "/v1/fs/workspaces/{ws}/recovery", "fs_recovery", "admin", true, "plain", 4096},
    {"POST", "/v1/fs/workspaces/{ws}/keys", "fs_keys", "admin", true, "plain", 4096},
    {"GET", "/v1/code/{*path}", "code_get", "run", true, "plain", kNone},
    {"POST", "/v1/code/{*path}", "code_post", "run", true, "plain", kNone},
    {"PUT", "/v1/code/{*path}", "code_put", "run", true, "plain", kNone},
    {"PATCH", "/v1/code/{*path}", "code_patch", "run", true, "plain", kNone},
    {"DELETE", "/v1/code/{*path}", "code_delete", "run", true, "plain", kNone},
    {"POST", "/v1/run", "run", "run", true, "plain", 65536},
    {"GET", "/v1/terminal", "terminal", "run", true, "plain", kNone},
    {"POST", "/v1/input", "input", "control", true, "plain", 65536},
    {"GET", "/v1/clipboard/sync", "clipboard_sync", "control", true, "plain", kNone},
    {"PUT", "/v1/clipboard", "clipboard_put", "control", true, "plain", 37748736},
    {"PUT", "/v1/awake", "awake_put", "control", false, "plain", 65536},
    {"POST", "/v1/wake", "wake", "control", false, "plain", 65536},
    {"POST", "/v1/record", "record", "control", true, "plain", 4096},
    {"POST", "/v1/voice/session", "voice_session_create", "control", true, "plain", 4096},
    {"DELETE", "/v1/voice/session/{id}", "voice_session_delete", "control", false, "plain", 4096},
    {"POST", "/v1/agents", "agents_start", "agents", true, "plain", 65536},
    {"POST", "/v1/agents/{id}/message", "agent_message", "agents", true, "plain", 65536},
    {"POST", "/v1/agents/{id}/stop", "agent_stop", "agents", false, "plain", 4096},
    {"POST", "/v1/acp/sessions", "acp_session_start", "agents", true, "plain", 65536},
    {"POST", "/v1/acp/sessions/{key}/prompt", "acp_session_prompt", "agents", true, "plain", 16777216},
    {"POST", "/v1/acp/sessions/{key}/config", "acp_session_config", "agents", true, "plain", 4096},
    {"POST", "/v1/acp/sessions/{key}/cancel", "acp_session_cancel", "agents", false, "plain", 4096},
    {"POST", "/v1/acp/sessions/{key}/close", "acp_session_close", "agents", false, "plain", 4096},
    {"DELETE", "/v1/acp/sessions/{key}", "acp_session_delete", "agents", false, "plain", 4096},
    {"PUT", "/v1/import/settings", "import_settings_put", "agents", false, "settings_write", 65536},
    {"PUT", "/v1/agent-settings", "agent_settings_put", "agents", false, "settings_write", 4096},
    {"PUT", "/v1/usage/settings", "usage_settings_put", "agents", false, "settings_write", 4096},
    {"PUT", "/v1/usage/prices/{model}", "usage_price_put", "agents", false, "settings_write", 4096},
    {"DELETE", "/v1/usage/prices/{model}", "usage_price_delete", "agents", false, "settings_write", 4096},
    {"DELETE", "/v1/usage/history", "usage_history_delete", "agents", false, "settings_write", 4096},
    {"POST", "/v1/accounts", "accounts_create", "agents", true, "plain", 65536},
    {"PATCH", "/v1/accounts/{id}", "accounts_patch", "agents", true, "plain", 65536},
    {"POST", "/v1/accounts/{id}/share", "accounts_share", "agents", true, "plain", 4096},
    {"POST", "/v1/accounts/import", "accounts_import", "agents", true, "settings_write", 65536},
    {"DELETE", "/v1/accounts/{id}", "accounts_delete", "agents", true, "plain", 4096},
    {"PUT", "/v1/accounts/{id}/default", "accounts_default", "agents", true, "plain", 4096},
    {"POST", "/v1/captures", "captures_create", "observe", false, "plain", 4096},
    {"PUT", "/v1/policy", "policy_put", "admin", false, "plain", 65536},
    {"POST", "/v1/approvals/{id}", "approvals_decide", "admin", false, "approval_decision", 4096},
    {"POST", "/v1/approvers", "approvers_add", "admin", false, "local_only", 4096},
    {"DELETE", "/v1/approvers/{fingerprint}", "approvers_remove", "admin", false, "local_only", 4096},
    {"POST", "/v1/joins", "joins_create", "admin", true, "join", 4096},
    {"GET", "/v1/joins/{id}", "joins_get", "view", false, "join", kNone},
    {"DELETE", "/v1/joins/{id}", "joins_cancel", "view", false, "join", kNone},
    {"POST", "/v1/joins/{id}/confirm", "joins_confirm", "admin", true, "local_only", 4096},
    {"GET", "/v1/trust", "trust_get", "view", false, "trust", kNone},
    {"PUT", "/v1/trust", "trust_put", "view", false, "trust", 4096},
    {"GET", "/v1/account/status", "account_status", "admin", false, "local_only", kNone},
    {"POST", "/v1/account/signin", "account_signin", "admin", false, "local_only", 4096},
    {"GET", "/v1/account/signin/{req_id}", "account_signin_poll", "admin", false, "local_only", kNone},
    {"POST", "/v1/account/signout", "account_signout", "admin", false, "local_only", 4096},
    {"POST", "/v1/account/invite", "account_invite", "admin", true, "local_only", 4096},
    {"GET", "/v1/account/pending", "account_pending", "admin", false, "local_only", kNone},
    {"POST", "/v1/account/pending/{id}/approve", "account_approve", "admin", true, "local_only", 4096},
    {"POST", "/v1/account/sign-approval", "account_sign_approval", "admin", false, "local_only", 4096},
    {"POST", "/v1/account/pending/{id}/deny", "account_deny", "admin", false, "local_only", 4096},
    {"POST", "/v1/account/import", "account_import", "admin", true, "local_only", 4096},
    {"POST", "/v1/account/import/email", "account_import_email", "admin", true, "local_only", 4096},
    {"POST", "/v1/account/cloud-approver/approve", "account_cloud_approve", "admin", true, "local_only", 4096},
    {"POST", "/v1/account/cloud-approver/revoke", "account_cloud_revoke", "admin", true, "local_only", 4096},
    {"POST", "/v1/account/direct/init", "account_direct_init", "admin", true, "local_only", 4096},
    {"POST", "/v1/direct/gossip", "direct_gossip", "view", true, "plain", kNone},
    {"GET", "/v1/account/devices", "account_devices", "admin", false, "local_only", kNone},
    {"POST", "/v1/account/devices/{id}/revoke", "account_device_revoke", "admin", true, "local_only", 4096},
    {"POST", "/v1/permissions/request", "permissions_request", "control", true, "plain", kNone},
    {"POST", "/v1/stream/pair", "stream_pair", "control", true, "plain", 4096},
    {"POST", "/v1/stream/stop", "stream_stop", "admin", false, "local_only", 4096},
    {"GET", "/v1/stream/clients", "stream_clients", "view", false, "plain", kNone},
    {"DELETE", "/v1/stream/clients/{uuid}", "stream_unpair", "control", false, "plain", 4096},
    {"POST", "/v1/kill", "kill", "admin", false, "kill", 4096},
};

// Compares column by column instead of whole entries, so a failure shows the one column that
// differs, along with the row number.
TEST(RouteTable, EveryRowAsWritten) {
  auto table = route_table();
  // Must stop the test on a difference: the loop runs to the table's size and would read past the
  // end of kExpected if that were shorter.
  ASSERT_EQ(std::size(kExpected), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const RouteEntry& e = table[i];
    const Row& r = kExpected[i];
    EXPECT_EQ(method_text(e.method), r.method) << "row " << i;
    EXPECT_EQ(e.path, r.path) << "row " << i;
    EXPECT_EQ(e.name, r.name) << "row " << i;
    EXPECT_EQ(scope_name(e.scope), r.scope) << "row " << i << " " << r.name;
    EXPECT_EQ(e.kill_guarded, r.kill) << "row " << i << " " << r.name;
    EXPECT_EQ(route_class_name(e.route_class), r.route_class) << "row " << i << " " << r.name;
    // Optionals compare by presence first: two empty ones are equal, and an empty one differs from
    // any number. A limit lost or gained is caught like a changed one.
    EXPECT_EQ(e.body_limit, r.limit) << "row " << i << " " << r.name;
  }
}

struct LookupCase {
  Method method;
  const char* path;
  const char* expected;  // nullptr: no entry
};

// A concrete path the row's template matches: each parameter is "p".
std::string concrete_path(std::string_view tmpl) {
  // Copies the literal parts and puts one "p" for each parameter, whatever its name or kind:
  // "/v1/files/upload/{id}/{index}" becomes "/v1/files/upload/p/p" and "/v1/code/{*path}" becomes
  // "/v1/code/p". For a wildcard one segment is enough to match.
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      out += 'p';
      // Jumps just past the closing brace, which drops the parameter's name and the star of a
      // wildcard. It relies on every opened brace being closed.
      i = tmpl.find('}', i) + 1;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// Tells whether at least one of the entry's inputs is of one of the given kinds. The kinds are
// alternatives: the query check below passes with either query or fquery. An entry without inputs
// gives false.
bool takes(const RouteEntry& e, std::initializer_list<Input> kinds) {
  for (Input in : e.inputs.list()) {
    for (Input k : kinds) {
      if (in == k) return true;
    }
  }
  return false;
}

// What each column promises, row by row over the whole table.
TEST(RouteTable, EveryRowKeepsWhatItsColumnsPromise) {
  // Walks the live table, not kExpected, so a new route is held to these rules without any change
  // here. A rule about an optional column applies once that column is set.
  for (const auto& e : route_table()) {
    // Adds the route's name to every failure in this pass; the checks below compare bare values
    // that would not tell which entry broke the rule.
    SCOPED_TRACE(std::string(e.name));
    // The row is the one its id, its name and a request to its path find.
    EXPECT_EQ(&route_row(e.id), &e);
    // Compares addresses, so the lookup must return this very entry and not one with equal
    // contents.
    EXPECT_EQ(route_by_name(e.name), &e);
    // The path is filled in first because lookup matches requests, not templates. The "p" keeps a
    // parameter clear of the literal names beside it: /v1/agents/p cannot be taken for
    // /v1/agents/providers, so agent_get finds itself.
    const RouteEntry* found = route_lookup(e.method, concrete_path(e.path));
    ASSERT_NE(found, nullptr);
    // Only a literal path that stands first may take the request instead.
    if (found != &e) EXPECT_LT(found->id, e.id);

    // A security change's sentence reads its body, which the guard must
    // have read first.
    if (e.security_change != SecurityChange::none) {
      // The optional is tested for presence, so a limit of any size will do, while an entry
      // without one fails.
      EXPECT_TRUE(e.body_limit) << "a security change's body is read before it is described";
    }

    // A checked file path is read from where the handler takes it: the
    // query record, or the body read whole; a route this build does not
    // serve has no handler to read it.
    if (e.file.from != PathFrom::none) {
      EXPECT_FALSE(e.file.member.empty());
      // `unavailable` is empty for a route that is served. Other entries skip just the check on
      // handler inputs; the rules before and after this block still apply to them.
      if (e.unavailable.empty()) {
        if (e.file.from == PathFrom::query) EXPECT_TRUE(takes(e, {Input::query, Input::fquery}));
        if (e.file.from == PathFrom::body) EXPECT_TRUE(takes(e, {Input::json}));
      }
      // Stands outside the block above, so it also holds for a route that is not served: it is the
      // guard, not the handler, that needs the limit.
      if (e.file.from == PathFrom::body) EXPECT_TRUE(e.body_limit) << "the guard reads the body whole";
      // A write is resolved as a destination, which may not exist yet.
      if (e.file.check == PathCheck::write || e.file.check == PathCheck::tree_write) {
        EXPECT_EQ(e.file.how, PathHow::destination);
      }
    }
    // A grant for a file path needs the row's file path; a written one the
    // write check before it.
    switch (e.grant) {
      // Each case checks the column that its grant depends on. There is no default, so a compiler
      // that warns about unhandled enum values points here when Grant gains one; without a case of
      // its own, a new kind of grant would go through unchecked.
      case Grant::read: EXPECT_NE(e.file.from, PathFrom::none); break;
      case Grant::write: EXPECT_EQ(e.file.check, PathCheck::write); break;
      case Grant::extract: EXPECT_EQ(e.file.check, PathCheck::tree_write); break;
      // The slash after the parameter matters: /v1/files/upload/{id}/{index} and
      // /v1/files/upload/{id}/finish qualify, while /v1/files/upload, which has no id in its path,
      // does not.
      case Grant::upload: EXPECT_NE(e.path.find("/{id}/"), std::string_view::npos); break;
      case Grant::observe: EXPECT_EQ(e.scope, Scope::observe); break;
      case Grant::code_proxy: EXPECT_TRUE(e.path.ends_with("{*path}")); break;
      case Grant::none: break;
    }
    // The rule runs one way: `upload_look` needs the read grant, but an entry with that grant need
    // not set it.
    if (e.file.upload_look) EXPECT_EQ(e.grant, Grant::read);

    // The description's placeholders have something to stand for.
    if (e.description.by == Describer::text) {
      if (e.description.text.find("{path}") != std::string_view::npos) EXPECT_NE(e.file.from, PathFrom::none);
      // The path must carry the {ws} parameter, not merely lie in the same area: POST
      // /v1/fs/workspaces names no workspace in its path, so its sentence cannot use {workspace}.
      if (e.description.text.find("{workspace}") != std::string_view::npos) {
        EXPECT_TRUE(e.path.starts_with("/v1/fs/workspaces/{ws}"));
      }
    }
    // A session taken over is named by what the request's body says.
    if (e.resume == Resume::voice_session) EXPECT_TRUE(e.body_limit);
  }
}

class Lookup : public testing::TestWithParam<LookupCase> {};

// Feeds one request to route_lookup and checks the entry by name. A null in the case turns the
// test round: then any match is a failure.
TEST_P(Lookup, FindsTheFirstMatchingEntry) {
  const auto& c = GetParam();
  const RouteEntry* e = route_lookup(c.method, c.path);
  if (!c.expected) {
    EXPECT_EQ(e, nullptr) << (e ? e->name : "");
  } else {
    // Stops here because the next line reads the name through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, c.expected);
  }
}

// Literal parts must match exactly: a trailing slash, a doubled one or other letter case finds
// nothing. HEAD is answered by the GET entry, while Method::other finds nothing even where the
// path exists. A plain parameter takes one segment that must not be empty, so /v1/agents//log
// fails. The {*path} wildcard takes the rest with its slashes but needs at least one character:
// "/v1/code//" leaves "/" and matches, "/v1/code/" leaves nothing and does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lookup,
    testing::Values(LookupCase{Method::get, "/v1/info", "info"},
                    LookupCase{Method::head, "/v1/info", "info"},
                    LookupCase{Method::post, "/v1/info", nullptr},
                    LookupCase{Method::get, "/v1/info/", nullptr},
                    LookupCase{Method::get, "/v1//info", nullptr},
                    LookupCase{Method::get, "/V1/INFO", nullptr},
                    LookupCase{Method::other, "/v1/info", nullptr},
                    LookupCase{Method::get, "/v1/agents/providers", "agent_providers"},
                    LookupCase{Method::get, "/v1/agents/x", "agent_get"},
                    LookupCase{Method::get, "/v1/agents//log", nullptr},
                    LookupCase{Method::get, "/v1/agents/x/log", "agent_log"},
                    LookupCase{Method::get, "/v1/captures/latest", "captures_latest"},
                    LookupCase{Method::get, "/v1/captures/abc", "captures_get"},
                    LookupCase{Method::get, "/v1/code/a/b/c", "code_get"},
                    LookupCase{Method::get, "/v1/code/x", "code_get"},
                    LookupCase{Method::get, "/v1/code//", "code_get"},
                    LookupCase{Method::get, "/v1/code/", nullptr},
                    LookupCase{Method::get, "/v1/code", nullptr},
                    LookupCase{Method::patch, "/v1/code/x", "code_patch"},
                    LookupCase{Method::put, "/v1/files/upload/abc/7", "files_upload_chunk"},
                    LookupCase{Method::post, "/v1/files/upload/abc/finish", "files_upload_finish"},
                    LookupCase{Method::delete_, "/v1/usage/prices/gpt-5", "usage_price_delete"},
                    LookupCase{Method::post, "/v1/kill", "kill"}));

// Two spellings are pinned without the table, so a wrong text here points to scope_name itself and
// not to an entry.
TEST(RouteTable, ScopeNames) {
  EXPECT_EQ(scope_name(Scope::files_write), "files_write");
  EXPECT_EQ(scope_name(Scope::admin), "admin");
}

}  // namespace
}  // namespace j8::daemon::http
