/*
 * Starts an agent's server as a child process, performs its initialize handshake and collects the
 * conversations it lists. An open function returns a session that owns the client, the list
 * functions send their requests through it, and a close function kills the child tree and drops
 * the client, after which the session can no longer list. Answers are picked apart with find and
 * type checks, so a missing or oddly typed field reads as absent. A failed request instead throws
 * out of the list call, and the pages gathered up to then are lost.
 */
#include "remote/shared/j8-agentkit/src/readers/listings.hpp"

#include <limits>

#include <boost/json.hpp>

namespace j8::agentkit {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// The error_code overload keeps a missing or unusable temporary folder from throwing; /tmp stands
// in then. The agents are started in this folder and not in the one this process happens to run
// in.
std::filesystem::path temp_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

// Null when v is not an object or lacks the name, so callers can test and look up in one step. The
// pointer reaches into v and must not outlive it.
const bj::value* find(const bj::value& v, std::string_view name) {
  const auto* o = v.if_object();
  return o ? o->if_contains(name) : nullptr;
}

// A missing, null or non-string cursor ends the paging; an empty string still counts as a cursor.
std::optional<std::string> next_cursor(const bj::value& result) {
  const auto* c = find(result, "nextCursor");
  if (c && c->is_string()) return std::string(c->get_string());
  return std::nullopt;
}

// Boost.JSON holds a parsed integer beyond the int64 range as uint64, hence the two branches.
// 9223372036854775807 is returned, 9223372036854775808 gives none, and so does a number written as
// 5.0, which is a double.
std::optional<std::int64_t> json_i64(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// "session/list" page by page while the answer offers a next cursor, at most
// `max_pages`; the sessions of every page in order.
template <class Params>
ConversationListing page_sessions(AppServerClient& client, int max_pages, Params params_for) {
  ConversationListing out;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    bj::value result = client.request("session/list", params_for(cursor), 30s);
    if (const auto* sessions = find(result, "sessions"); sessions && sessions->is_array()) {
      for (const auto& e : sessions->get_array()) out.entries.push_back(e);
    }
    cursor = next_cursor(result);
    if (!cursor) break;
    // Tested after the page's entries are kept: with max_pages 100 the hundredth page still
    // counts, and truncated is set just when that page offers a further cursor.
    if (page == max_pages) {
      out.truncated = true;
      break;
    }
  }
  return out;
}

// Present and neither null nor false.
bool offered(const bj::value* v) { return v && !v->is_null() && !(v->is_bool() && !v->get_bool()); }

}  // namespace

bj::value app_server_client_info() { return bj::object{{"name", "j8"}, {"title", "J8"}, {"version", "0.1.0"}}; }

AcpInitializeInfo acp_initialize_info(const bj::value& result) {
  AcpInitializeInfo info;
  info.protocol_version = json_i64(find(result, "protocolVersion"));
  if (const auto* methods = find(result, "authMethods"); methods && methods->is_array()) {
    for (const auto& m : methods->get_array()) {
      if (const auto* id = find(m, "id"); id && id->is_string()) info.auth_methods.emplace_back(id->get_string());
    }
  }
  if (const auto* agent = find(result, "agentInfo")) {
    if (const auto* n = find(*agent, "name"); n && n->is_string()) info.agent_name = std::string(n->get_string());
    if (const auto* v = find(*agent, "version"); v && v->is_string()) info.agent_version = std::string(v->get_string());
  }
  if (const auto* caps = find(result, "agentCapabilities")) {
    const auto* load = find(*caps, "loadSession");
    // Nothing but a literal true counts here, while offered also takes an object: "list": {} turns
    // list on, "loadSession": {} leaves load_session off.
    info.load_session = load && load->is_bool() && load->get_bool();
    if (const auto* sc = find(*caps, "sessionCapabilities")) {
      info.list = offered(find(*sc, "list"));
      info.resume = offered(find(*sc, "resume"));
      info.fork = offered(find(*sc, "fork"));
    }
  }
  return info;
}

CodexListingSession open_codex_listing(const std::filesystem::path& codex,
                                       const std::optional<std::filesystem::path>& codex_home,
                                       const std::optional<std::string>& path) {
  AppServerCommand cmd = codex_app_server_command(codex, std::chrono::nanoseconds(0));
  cmd.path = path;
  if (codex_home) cmd.env.emplace_back("CODEX_HOME", codex_home->string());
  cmd.cwd = temp_folder();
  CodexListingSession s{AppServerClient::start(cmd)};
  // A failed handshake releases the client, which ends the agent.
  s.client->request("initialize",
                    bj::object{{"clientInfo", app_server_client_info()}, {"capabilities", {{"experimentalApi", true}}}},
                    20s);
  s.client->notify("initialized", nullptr);
  return s;
}

ConversationListing list_codex_threads(CodexListingSession& s) {
  ConversationListing out;
  // Both passes share out, so truncated tells that at least one of them hit its page limit. The
  // break at that limit leaves just the inner loop, so a current pass that was cut short is still
  // followed by the archived one. With 100 entries to a page, 200 pages make 20000 threads a pass.
  for (bool archived : {false, true}) {
    std::optional<std::string> cursor;
    for (int page = 1;; ++page) {
      bj::object params;
      params["limit"] = 100;
      params["cursor"] = cursor ? bj::value(*cursor) : bj::value(nullptr);
      params["archived"] = archived;
      params["sortKey"] = "updated_at";
      bj::value result = s.client->request("thread/list", params, 30s);
      if (const auto* data = find(result, "data"); data && data->is_array()) {
        for (const auto& e : data->get_array()) {
          if (!archived) {
            out.entries.push_back(e);
          } else if (e.is_object()) {
            // find gives const access, so the entry is copied before the mark is added.
            bj::value marked = e;
            marked.as_object()["_j8Archived"] = true;
            out.entries.push_back(std::move(marked));
          } else if (e.is_null()) {
            out.entries.push_back(bj::object{{"_j8Archived", true}});
          }
          // Other kinds of archived entries carry nothing to mark: skipped.
        }
      }
      cursor = next_cursor(result);
      if (!cursor) break;
      if (page == kCodexListPages) {
        out.truncated = true;
        break;
      }
    }
  }
  return out;
}

// One request without paging; entries that are not strings are passed over.
std::vector<std::string> list_loaded_codex_threads(CodexListingSession& s) {
  std::vector<std::string> ids;
  bj::value result = s.client->request("thread/loaded/list", bj::object{}, 15s);
  if (const auto* data = find(result, "data"); data && data->is_array()) {
    for (const auto& e : data->get_array()) {
      if (e.is_string()) ids.emplace_back(e.get_string());
    }
  }
  return ids;
}

void close_codex_listing(CodexListingSession& s) {
  // Lets a second close, or one on a moved-from session, do nothing.
  if (!s.client) return;
  s.client->kill_child_tree();
  s.client.reset();
}

AcpListingSession open_acp_listing(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const EnvPairs& env, const std::optional<std::string>& path) {
  AppServerCommand cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = env;
  cmd.path = path;
  cmd.cwd = temp_folder();
  AcpListingSession s{AppServerClient::start(cmd), {}};
  bj::object params;
  params["protocolVersion"] = 1;
  params["clientCapabilities"] =
      bj::object{{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}};
  params["clientInfo"] = app_server_client_info();
  // list_acp_sessions decides by these capabilities, so they are filled in before the session is
  // handed out. If the request throws, s is destroyed on the way out and its client with it.
  s.capabilities = acp_initialize_info(s.client->request("initialize", params, 45s));
  return s;
}

ConversationListing list_acp_sessions(AcpListingSession& s, const std::optional<std::string>& cwd) {
  // An agent that does not offer the list is not asked, and the empty answer is not marked
  // truncated.
  if (!s.capabilities.list) return {};
  return page_sessions(*s.client, kAcpListPages, [&](const std::optional<std::string>& cursor) {
    bj::object params;
    // A given cwd goes along with the request for each page. The cursor is left out of the first
    // request, where Codex and Muse are sent a null.
    if (cwd) params["cwd"] = *cwd;
    if (cursor) params["cursor"] = *cursor;
    return params;
  });
}

MuseServer open_muse_server(const std::filesystem::path& muse, const std::optional<std::string>& path) {
  AppServerCommand cmd;
  cmd.program = muse;
  cmd.args = {"serve"};
  cmd.path = path;
  cmd.cwd = temp_folder();
  MuseServer s{AppServerClient::start(cmd), std::nullopt};
  bj::value result =
      s.client->request("initialize", bj::object{{"clientInfo", {{"name", "j8"}, {"version", "0.1.0"}}}}, 20s);
  try {
    s.client->notify("initialized", bj::object{});
  } catch (const AppServerError&) {
    // The listing that follows reports an agent that went away.
  }
  if (const auto* home = find(result, "museHome"); home && home->is_string()) {
    s.muse_home = std::string(home->get_string());
  }
  return s;
}

ConversationListing list_muse_sessions(MuseServer& s) {
  return page_sessions(*s.client, kMuseListPages, [](const std::optional<std::string>& cursor) {
    return bj::object{{"cursor", cursor ? bj::value(*cursor) : bj::value(nullptr)}};
  });
}

void close_muse_server(MuseServer& s) {
  if (s.client) s.client->kill_child_tree();
  s.client.reset();
  s.muse_home.reset();
}

CodexUsageSummary read_codex_usage_summary(const bj::value& result) {
  CodexUsageSummary out;
  if (const auto* summary = find(result, "summary")) out.lifetime_tokens = json_i64(find(*summary, "lifetimeTokens"));
  if (const auto* daily = find(result, "dailyUsageBuckets"); daily && daily->is_array()) {
    for (const auto& b : daily->get_array()) {
      const auto* date = find(b, "startDate");
      // A bucket is kept when it has both a string date and an integer count. A count of 0 passes,
      // since the test below is on presence; order and repeated dates stay as sent.
      auto tokens = json_i64(find(b, "tokens"));
      if (date && date->is_string() && tokens) out.daily.emplace_back(std::string(date->get_string()), *tokens);
    }
  }
  return out;
}

}  // namespace j8::agentkit
