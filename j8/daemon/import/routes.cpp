/*
 * Answers the import's HTTP requests, in two sets of bindings. The kit set reads the agents'
 * folders anew for each request; the service set answers from the index, the last pass and the
 * saved settings that ImportService holds. A request is checked first, then the reading is handed
 * to a blocking thread, and the result is turned into JSON with a short note for the audit log.
 * Conversations also pass through describe_continuation, which adds whether this device can
 * continue them. Paging rests on a cursor that names the last row sent.
 */
#include "j8/daemon/import/routes.hpp"

#include <charconv>
#include <system_error>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/http/message.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/import/service.hpp"
#include "j8/daemon/import/transcript.hpp"
#include "base/error/error.hpp"
#include "base/records/change_notes.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-agentkit/src/config/scan.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::imports {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Collects sightings from the editors, Claude's projects and the history in each Claude home, then
// merges them into one list. The thread list handed over is empty, so a project known only from a
// Codex conversation does not come from here.
std::vector<agentkit::ImportedProject> list_projects(const agentkit::AgentEnv& env,
                                                     const std::vector<agentkit::LoginHome>& homes) {
  agentkit::ProjectCollector sightings;
  agentkit::read_editor_projects(env, sightings);
  agentkit::read_claude_projects(env, sightings);
  for (const auto& h : homes) {
    if (h.provider == "claude") agentkit::read_claude_history(env, h.path, sightings);
  }
  std::vector<agentkit::ProjectThread> no_threads;
  return agentkit::build_project_list(env, sightings, no_threads, agentkit::ProjectPathFilter(env, {}));
}

boost::json::value scan_config_inventory(const agentkit::AgentEnv& env) {
  auto homes = agentkit::discover_agent_homes(env);
  std::vector<stdfs::path> codex, claude, projects;
  // A two-way split: a home that is not "codex" is filed under Claude, so a further provider
  // family would need its own branch here.
  for (const auto& h : homes) (h.provider == "codex" ? codex : claude).push_back(h.path);
  for (const auto& p : list_projects(env, homes)) projects.emplace_back(p.path);
  return j8::json::to_value(agentkit::scan_agent_config(env, codex, claude, projects));
}

// Keeps a project when the needle occurs in its title or its path, both sides lowered first: "J8"
// finds "/work/j8-site". A missing or empty query keeps them all.
boost::json::value projects_answer(const std::vector<agentkit::ImportedProject>& projects,
                                   const std::optional<std::string>& q) {
  std::string needle = q ? agentkit::lower_unicode(*q) : std::string();
  boost::json::array list;
  for (const auto& p : projects) {
    if (!needle.empty() && agentkit::lower_unicode(p.title).find(needle) == std::string::npos &&
        agentkit::lower_unicode(p.path).find(needle) == std::string::npos) {
      continue;
    }
    boost::json::value v = j8::json::to_value(p);
    // No folder is hidden until the import settings hold a list of them.
    v.as_object().emplace("hidden", false);
    list.push_back(std::move(v));
  }
  return boost::json::object{{"projects", std::move(list)}};
}

void bind_import_kit_routes(http::Router& router, EnvSource env) {
  router.bind<http::RouteId::import_projects>(http::adapt<http::State, http::FQuery<ProjectsQuery>>(
      [env](http::StatePtr, ProjectsQuery query) -> asio::awaitable<j8::http::Response> {
        // The environment is asked for inside the task, so each request sees the current one and
        // the reading stays off the coroutine's thread.
        auto list = [env] {
          auto e = env();
          return list_projects(e, agentkit::discover_agent_homes(e));
        };
        auto projects = co_await async::run_blocking(std::move(list));
        boost::json::value answer = projects_answer(projects, query.q);
        // Counted from the answer, so the audit note gives the number left after the query's
        // filter.
        std::size_t n = answer.at("projects").as_array().size();
        auto r = j8::http::Response::json(200, answer);
        r.extensions.insert(j8::http::AuditNote{"import projects: " + std::to_string(n)});
        co_return r;
      }));
  // This second binding may move `env` away only because the first one above has already taken its
  // copy; a binding added after it would find it moved from.
  router.bind<http::RouteId::import_config>(
      http::adapt<http::State>([env = std::move(env)](http::StatePtr) -> asio::awaitable<j8::http::Response> {
        auto scan = [env] { return scan_config_inventory(env()); };
        auto inventory = co_await async::run_blocking(std::move(scan));
        auto r = j8::http::Response::json(200, inventory);
        r.extensions.insert(j8::http::AuditNote{"import config"});
        co_return r;
      }));
}

namespace {

using j8::ApiError;

// A value quoted for a refusal: `"` and `\` escaped, \t \n \r \0 named,
// other control characters as \u{hex}.
std::string quote_value(std::string_view v) {
  std::string out = "\"";
  // Read as unsigned, so the bytes of a UTF-8 character (0x80 and up) are not negative and do not
  // fall under the control test below; they are copied as they are.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Splits at commas, trims each part and drops the empty ones: "codex, ,muse" gives "codex" and
// "muse". A missing list gives no items.
std::vector<std::string> items(const std::optional<std::string>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view rest = *list;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = agentkit::trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last item forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Checks the form alone, at most 80 bytes from a small set of characters. Whether such a source
// exists is not asked, so a well-formed unknown name goes on into the filter.
bool source_name_ok(std::string_view s) {
  if (s.size() > 80) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Gives the id under which describe_continuation looks the agent up in the context's providers.
// The ACP adapters for Codex and Claude count as those two providers, while another ACP agent goes
// by its own id.
std::string provider_for_thread(const ImportedThread& t) {
  switch (t.source.kind) {
    case SourceKind::claude_cli:
    case SourceKind::claude_desktop: return "claude";
    case SourceKind::codex: return "codex";
    case SourceKind::muse: return "muse";
    case SourceKind::acp:
      if (t.source.agent == "codex-acp") return "codex";
      if (t.source.agent == "claude-acp") return "claude";
      return t.source.agent;
  }
  // Reached only by a kind outside the cases above. The empty id is then looked up like the
  // others.
  return "";
}

std::string short_thread_id(std::string_view id) {
  // The last 12 characters, counted as characters.
  std::size_t chars = 0, at = id.size();
  while (at > 0 && chars < 12) {
    --at;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls at the
    // start of a character. An id of 12 characters or fewer is kept whole, still behind the
    // ellipsis.
    if ((static_cast<unsigned char>(id[at]) & 0xC0) != 0x80) ++chars;
  }
  return "\xE2\x80\xA6" + std::string(id.substr(at));
}

ApiError index_failure(const std::exception& e) {
  return ApiError::unavailable(e.what());
}

// Runs `f` on a blocking thread and reports an unexpected failure as the index being unavailable.
// An ApiError or ReadError already says what went wrong and passes through unchanged; handlers are
// tried in order, so these two must stand before the one for std::exception.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
  try {
    co_return co_await async::run_blocking(std::move(f));
  } catch (const ApiError&) {
    throw;
  } catch (const j8::json::ReadError&) {
    throw;
  } catch (const std::exception& e) {
    throw index_failure(e);
  }
}

boost::json::value settings_value(const records::ImportSettings& s) { return j8::json::to_value(s); }

}  // namespace

// Adds to a thread's JSON whether it can be continued, under which account, and if not, why. The
// reasons are tried in a fixed order and the first that applies becomes the note: a subagent,
// nothing to resume, a copy, a provider that cannot start, a login without an account. canContinue
// is true exactly when no note was set, so a new obstacle has to set one.
boost::json::value describe_continuation(const ContinueContext& c, const ImportedThread& t) {
  boost::json::value v = thread_to_value(t);
  auto& o = v.as_object();
  std::string provider = provider_for_thread(t);
  auto abilities = c.providers.find(provider);
  // The pair holds "can be started" first and "can fork" second. A provider missing from the map
  // has neither, which is also what an empty context gives for every thread.
  bool runnable = abilities != c.providers.end() && abilities->second.first;
  bool fork = abilities != c.providers.end() && abilities->second.second;
  std::optional<std::string> account;
  std::optional<std::string> refusal;
  // Only Claude and Codex conversations belong to a login home and so need an account that
  // matches; for the others accountId stays null without counting against them.
  bool homed = t.source.kind == SourceKind::claude_cli || t.source.kind == SourceKind::claude_desktop ||
               t.source.kind == SourceKind::codex;
  if (homed) {
    auto h = c.homes.find(t.instance_key);
    if (h != c.homes.end() && h->second) {
      account = h->second;
    } else {
      std::string_view key = t.instance_key;
      auto at = key.find(":home:");
      // Shows the folder after the six characters of ":home:". In "claude:home:/home/u/.claude"
      // the mark is at 6, so the text from 12 on, "/home/u/.claude", is taken; a key without the
      // mark is shown whole.
      std::string path = at == std::string_view::npos ? std::string(key) : std::string(key.substr(at + 6));
      refusal = "This conversation belongs to the " + std::string(provider == "codex" ? "Codex" : "Claude") +
                " login in " + path + "; add it as an account on " + c.device + " to continue it.";
    }
  }
  std::optional<std::string> note;
  if (t.parent_id) {
    note = "Subagent transcript: continue the parent conversation.";
  } else if (t.resume.kind == ResumeKind::none) {
    note = "This conversation cannot be continued: " + t.resume.value + ".";
  } else if (t.duplicate_of) {
    note = "This is a copy of another conversation; continue the original.";
  } else if (runnable) {
    // The missing account is named only now, after the reasons that adding an account would not
    // cure. With no refusal the note stays empty and the conversation can be continued.
    note = refusal;
  } else {
    note = provider + " cannot be started on " + c.device + " right now (see Providers).";
  }
  o["accountId"] = account ? boost::json::value(*account) : boost::json::value(nullptr);
  o["providerId"] = provider;
  o["canContinue"] = !note.has_value();
  o["canFork"] = !note.has_value() && fork;
  o["continueNote"] = note ? boost::json::value(*note) : boost::json::value(nullptr);
  // The same test as in import_transcript_route, which refuses the other threads; change the two
  // together, or a caller is offered a transcript it cannot get.
  o["hasTranscript"] = !t.source_ref.rpc && (t.source.kind == SourceKind::claude_cli || t.source.kind == SourceKind::codex);
  return v;
}

// Writes "time|id" as lower-case hex, so an id with any bytes travels in a query string without
// escaping. Time 5 and id "a" make "5|a", sent as "357c61".
std::string encode_list_cursor(std::int64_t time, std::string_view id) {
  std::string text = std::to_string(time) + "|" + std::string(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Unsigned, so that the shift gives an index from 0 to 15 also for bytes above 0x7f.
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Reverses encode_list_cursor. The text comes from the caller, so each step that does not fit ends
// in the same refusal and no half-read cursor reaches the index.
ThreadCursor decode_list_cursor(std::string_view text) {
  auto bad = [] { return ApiError::bad_request("invalid cursor"); };
  if (text.size() % 2) throw bad();
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw bad();
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) bytes += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  if (!text::is_valid_utf8(bytes)) throw bad();
  // The first bar ends the time, which never contains one itself; an id with bars in it therefore
  // comes back whole.
  auto bar = bytes.find('|');
  if (bar == std::string::npos) throw bad();
  std::string_view num(bytes.data(), bar);
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed first.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (num.empty()) throw bad();
  ThreadCursor c;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), c.time);
  // The number must fill the whole part before the bar: "12x" stops at the x and is refused, and a
  // value too large for 64 bits sets the error code.
  if (ec != std::errc() || p != num.data() + num.size()) throw bad();
  c.id = bytes.substr(bar + 1);
  return c;
}

// Turns the query's text into the filter for IndexDb::list_threads. Values that cannot be
// understood are refused, not ignored, so a mistyped filter does not quietly return a wider list.
ThreadFilter threads_filter(const records::ImportThreadsQuery& q, const records::ImportSettings& settings) {
  ThreadFilter f;
  // An out-of-range limit is moved to the nearest bound, so 0 becomes 1. The route later compares
  // the page's size with this value, not with the one asked for.
  f.limit = std::clamp<std::uint64_t>(q.limit.value_or(records::kImportThreadsDefaultLimit), 1,
                                      records::kImportThreadsMaxLimit);
  for (auto& s : items(q.source)) {
    if (!source_name_ok(s)) throw ApiError::bad_request("unknown source " + quote_value(s));
    f.sources.push_back(std::move(s));
  }
  // Blank text counts as no project filter; the same holds for the parent below.
  if (q.project && !agentkit::trim(*q.project).empty()) f.project = std::string(agentkit::trim(*q.project));
  if (q.q) f.search = *q.q;
  auto time = [](const std::optional<std::string>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    auto ms = agentkit::parse_rfc3339_ms(agentkit::trim(*v));
    if (!ms) throw ApiError::bad_request("not an RFC 3339 time: " + quote_value(*v));
    return ms;
  };
  f.since = time(q.since);
  f.until = time(q.until);
  // Kept apart from the filter because it works the other way round: the hidden paths are filled
  // in unless the caller asked for "hidden", which is known only once the whole list is read.
  bool hidden = false;
  for (const auto& w : items(q.include)) {
    if (w == "subagents") f.include_subagents = true;
    else if (w == "duplicates") f.include_duplicates = true;
    else if (w == "sdk") f.include_sdk = true;
    else if (w == "archived") f.include_archived = true;
    else if (w == "hidden") hidden = true;
    else throw ApiError::bad_request("unknown include " + quote_value(w) + " (subagents, duplicates, sdk, archived, hidden)");
  }
  if (!hidden) f.hidden_paths = settings.hidden_projects;
  if (q.parent && !agentkit::trim(*q.parent).empty()) f.parent = std::string(agentkit::trim(*q.parent));
  // An empty cursor is taken as none and starts at the first page; decoding it would fail for want
  // of a number.
  if (q.cursor && !q.cursor->empty()) f.cursor = decode_list_cursor(*q.cursor);
  return f;
}

namespace {

asio::awaitable<j8::http::Response> import_threads_route(std::shared_ptr<ImportService> svc, ContinueSource cont, records::ImportThreadsQuery q) {
    // Built before the first wait, so a bad query is refused without the index being opened to it
    // or the listing being noted.
    ThreadFilter f = threads_filter(q, svc->settings_snapshot());
    svc->note_list_time();
    auto work1 = [svc, f] { return svc->with_index([&](IndexDb& db) { return db.list_threads(f); }); };
    auto page = co_await blocking(std::move(work1));
    auto work2 = [cont] { return cont ? cont() : ContinueContext{}; };
    // Awaited without the `blocking` wrapper, so a failure to gather the accounts is not reported
    // as an index failure. Without a source the context is empty and no thread can be continued.
    auto ctx = co_await async::run_blocking(std::move(work2));
    boost::json::array list;
    for (const auto& t : page.threads) list.push_back(describe_continuation(ctx, t));
    boost::json::value next = nullptr;
    // A full page may have more behind it, so it gets a cursor made from its last row. With 100
    // matches and a limit of 50 the second page is full as well and still gives one; the third is
    // empty and ends the paging with null.
    if (!page.threads.empty() && page.threads.size() == f.limit) {
      next = encode_list_cursor(sort_time(page.threads.back()), page.threads.back().id);
    }
    // Counted before the list is moved into the answer.
    auto n = list.size();
    auto r = j8::http::Response::json(
        200, boost::json::object{{"threads", std::move(list)}, {"nextCursor", next}, {"total", page.total}});
    r.extensions.insert(j8::http::AuditNote{"import threads: " + std::to_string(n) + " of " + std::to_string(page.total)});
    co_return r;
}

asio::awaitable<j8::http::Response> import_thread_route(std::shared_ptr<ImportService> svc, ContinueSource cont, std::string id) {
    auto work3 = [svc, id] { return svc->with_index([&](IndexDb& db) { return db.thread_detail(id); }); };
    auto d = co_await blocking(std::move(work3));
    // thread_detail reports an unknown id by leaving `thread` empty, so this must be tested before
    // it is used below.
    if (!d.thread) throw ApiError::not_found("no such conversation on this machine");
    auto work4 = [cont] { return cont ? cont() : ContinueContext{}; };
    auto ctx = co_await async::run_blocking(std::move(work4));
    boost::json::value v = describe_continuation(ctx, *d.thread);
    boost::json::array children;
    // The children are described with the same context as their parent, so one answer does not mix
    // two states of the accounts. As subagents they carry the note that sends the user to the
    // parent.
    for (const auto& c : d.children) children.push_back(describe_continuation(ctx, c));
    v.as_object()["children"] = std::move(children);
    auto r = j8::http::Response::json(200, v);
    r.extensions.insert(j8::http::AuditNote{"import thread " + short_thread_id(id)});
    co_return r;
}

namespace {

boost::json::value time_text(const std::optional<std::int64_t>& ms) {
  if (!ms) return nullptr;
  return boost::json::value(records::rfc3339_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms))));
}

// A source shows whether the current settings read it, whatever the last
// pass did.
bool source_enabled(const records::ImportSettings& s, std::string_view key) {
  if (key == "claude_cli") return s.sources.claude_cli;
  if (key == "claude_desktop") return s.sources.claude_desktop;
  if (key == "codex" || key.starts_with("codex/")) return s.sources.codex;
  if (key == "muse") return s.sources.muse;
  // Whatever was not matched above is treated as an ACP source, so switching ACP off covers these
  // keys whatever the settings of single agents say.
  if (!s.sources.acp) return false;
  if (key.starts_with("acp:")) {
    auto it = s.acp_agents.find(std::string(key.substr(4)));
    // The agent's name follows the four characters of "acp:". One the settings do not mention is
    // on; only an entry holding false switches it off.
    return it == s.acp_agents.end() || it->second;
  }
  return true;
}

// Reduces the configuration inventory to counts for the summary. Without an inventory the answer
// is null, so "not read yet" differs from "nothing found"; a missing or malformed array inside one
// counts as zero.
boost::json::value config_counts(const std::optional<boost::json::value>& inventory) {
  if (!inventory || !inventory->is_object()) return nullptr;
  const auto& o = inventory->get_object();
  auto array = [&](std::string_view name) -> const boost::json::array* {
    const auto* v = o.if_contains(name);
    return v && v->is_array() ? &v->get_array() : nullptr;
  };
  std::uint64_t servers = 0, secret = 0, instructions = 0;
  std::map<std::string, std::uint64_t, std::less<>> kinds;
  if (const auto* a = array("mcpServers")) {
    servers = a->size();
    for (const auto& e : *a) {
      const auto* u = e.is_object() ? e.get_object().if_contains("usesSecrets") : nullptr;
      // Counts a server only where usesSecrets is the JSON value true; the value of a secret is
      // not read here.
      if (u && u->is_bool() && u->get_bool()) ++secret;
    }
  }
  if (const auto* a = array("items")) {
    for (const auto& e : *a) {
      const auto* k = e.is_object() ? e.get_object().if_contains("kind") : nullptr;
      if (k && k->is_string()) ++kinds[std::string(k->get_string())];
    }
  }
  if (const auto* a = array("instructions")) instructions = a->size();
  auto kind = [&](std::string_view k) {
    auto it = kinds.find(k);
    return it == kinds.end() ? std::uint64_t{0} : it->second;
  };
  return boost::json::object{{"mcpServers", servers},       {"mcpServersWithSecrets", secret},
                             {"skills", kind("skill")},     {"commands", kind("command")},
                             {"subagents", kind("subagent")}, {"hooks", kind("hook")},
                             {"plugins", kind("plugin")},   {"extensions", kind("extension")},
                             {"instructionFiles", instructions}};
}

boost::json::array home_entries(const agentkit::AgentEnv& env, const std::vector<agentkit::LoginHome>& homes,
                                const ContinueContext& accounts) {
  using K = agentkit::HomeSource::Kind;
  boost::json::array out;
  for (const auto& h : homes) {
    boost::json::value origin;
    switch (h.source.kind) {
      case K::default_folder: origin = "default"; break;
      case K::env_variable: origin = "env"; break;
      case K::sibling_folder: origin = "sibling_folder"; break;
      case K::shell_rc: origin = boost::json::object{{"shell_rc", h.source.file}}; break;
    }
    // The key by which the context files accounts. describe_continuation looks a thread's
    // instance_key up in the same map, so both must be formed alike for a home and its
    // conversations to show the same account.
    std::string key = home_instance_key(h.provider, h.path);
    boost::json::value account = nullptr;
    if (auto it = accounts.homes.find(key); it != accounts.homes.end() && it->second) account = *it->second;
    // A home is suggested as an account only if it holds data and none has been linked to it yet.
    bool suggestion = h.has_data && account.is_null();
    out.push_back(boost::json::object{{"family", h.provider},
                                      {"path", agentkit::tilde_path(h.path, env.home)},
                                      {"label", h.label},
                                      {"origin", std::move(origin)},
                                      {"instanceKey", key},
                                      {"looksValid", h.has_data},
                                      {"accountId", std::move(account)},
                                      {"suggestion", suggestion}});
  }
  return out;
}

}  // namespace

// Puts together the whole state of the import for one screen: the service's status, the index's
// counts, the login homes with their accounts, the configuration counts and the settings. The two
// waits run one after the other, and a failure in either ends the request without a partial
// answer.
asio::awaitable<j8::http::Response> import_summary_route(std::shared_ptr<ImportService> svc, ContinueSource cont) {
    ImportStatus status = svc->status_snapshot();
    auto work5 = [svc] { return svc->with_index([](IndexDb& db) { return db.counts(); }); };
    auto counts = co_await blocking(std::move(work5));
    auto work_homes = [svc, cont] {
      auto env = svc->env();
      return home_entries(env, svc->current_homes(), cont ? cont() : ContinueContext{});
    };
    auto homes = co_await async::run_blocking(std::move(work_homes));
    auto config = config_counts(svc->config_snapshot());
    auto settings = svc->settings_snapshot();
    boost::json::array sources;
    for (const auto& src : status.sources) {
      boost::json::value v = j8::json::to_value(src);
      v.as_object()["enabled"] = source_enabled(settings, src.source);
      sources.push_back(std::move(v));
    }
    boost::json::value progress = nullptr;
    // Sent only while a pass is indexing and has files to count, so a caller can divide by the
    // total without meeting zero.
    if (status.state == "indexing" && status.progress.files_total > 0) progress = j8::json::to_value(status.progress);
    // Until one pass has completed, scanMs is null and not a 0 that would look like a very fast
    // scan.
    const bool done = status.passes > 0;
    boost::json::object o{{"device", svc->device()},
                          {"state", status.state},
                          {"firstIndexDone", done},
                          {"progress", std::move(progress)},
                          {"lastScanAt", time_text(status.last_pass_ms)},
                          {"nextScanAt", time_text(status.next_check_ms)},
                          {"scanMs", done ? boost::json::value(status.pass_millis) : boost::json::value(nullptr)},
                          {"counts", j8::json::to_value(counts)},
                          {"sources", std::move(sources)},
                          {"homes", std::move(homes)},
                          {"config", std::move(config)},
                          {"settings", settings_value(settings)},
                          {"error", status.error ? boost::json::value(*status.error) : boost::json::value(nullptr)},
                          // Completed passes since start: what a caller waits on.
                          {"passes", status.passes}};
    auto r = j8::http::Response::json(200, o);
    r.extensions.insert(j8::http::AuditNote{"import summary: " + std::to_string(counts.conversations) + " conversations"});
    co_return r;
}

asio::awaitable<j8::http::Response> import_settings_get_route(std::shared_ptr<ImportService> svc) {
    co_return j8::http::Response::json(200, settings_value(svc->settings_snapshot()));
}

// The body goes to the service as raw JSON and is read there, so a malformed one shows up as a
// read or data error from the save and becomes a bad request. Other failures are the daemon's own
// and are answered as internal.
asio::awaitable<j8::http::Response> import_settings_put_route(std::shared_ptr<ImportService> svc, boost::json::value body) {
    records::ImportSettings saved;
    try {
      auto work6 = [svc, body] { return svc->save_settings(body); };
      saved = co_await async::run_blocking(std::move(work6));
    } catch (const j8::json::ReadError& e) {
      throw ApiError::bad_request(std::string("invalid import settings: ") + e.what());
    } catch (const j8::json::DataError& e) {
      throw ApiError::bad_request(std::string("invalid import settings: ") + e.what());
    } catch (const ApiError&) {
      throw;
    } catch (const std::exception& e) {
      throw ApiError::internal(std::string("cannot save the import settings: ") + e.what());
    }
    // Answers with what the service returned from the save, not with the body that was sent.
    auto r = j8::http::Response::json(200, settings_value(saved));
    r.extensions.insert(j8::http::AuditNote{"import settings saved"});
    co_return r;
}

asio::awaitable<j8::http::Response> import_rescan_route(std::shared_ptr<ImportService> svc, std::optional<RescanBody> body) {
    // A request without a body asks for the full pass; with one, its `acp` value decides.
    const bool full = body ? body->acp : true;
    bool started = false;
    std::optional<ApiError> refused;
    try {
      started = svc->request_rescan(full);
    } catch (const j8::Error& e) {
      std::string text = e.what();
      // Which refusal is sent depends on the wording of the service's error: only a text with "not
      // running" in it gives "unavailable", the rest give "busy". Rewording that message in the
      // service changes the answer here.
      refused = text.find("not running") != std::string::npos ? ApiError::unavailable(text) : ApiError::busy(text);
    }
    if (refused) throw *refused;
    boost::json::object o{{"started", started}};
    // A pass already under way is no error: the caller still gets 202, with `started` false and
    // the reason.
    if (!started) o["reason"] = "a pass is already running";
    auto r = j8::http::Response::json(202, o);
    r.extensions.insert(j8::http::AuditNote{started ? "import rescan" : "import rescan (already running)"});
    co_return r;
}

asio::awaitable<j8::http::Response> import_projects_route(std::shared_ptr<ImportService> svc, ProjectsQuery query) {
    // Until the first pass lands, the kit reads the projects on request.
    auto work7 = [svc] {
      // Both ways give the same type of list, so the code below need not know which was used. The
      // status is read inside the task, right before the choice.
      if (svc->status_snapshot().passes == 0) return list_projects(svc->env(), svc->current_homes());
      return svc->with_index([](IndexDb& db) { return db.list_projects(); });
    };
    auto projects = co_await blocking(std::move(work7));
    auto settings = svc->settings_snapshot();
    boost::json::value answer = projects_answer(projects, query.q);
    for (auto& p : answer.at("projects").as_array()) {
      const auto& path = p.at("path").as_string();
      // Replaces the false that projects_answer put there. The paths must be equal as text: hiding
      // "/work/a" does not mark "/work/a/b" here.
      bool hidden = std::find(settings.hidden_projects.begin(), settings.hidden_projects.end(),
                              std::string_view(path)) != settings.hidden_projects.end();
      p.as_object()["hidden"] = hidden;
    }
    std::size_t n = answer.at("projects").as_array().size();
    auto r = j8::http::Response::json(200, answer);
    r.extensions.insert(j8::http::AuditNote{"import projects: " + std::to_string(n)});
    co_return r;
}

// Serves a page of a conversation straight from the agent's own file; the index only tells where
// that file is. The checks run from cheap to costly: the cursor, the row, the kind of agent, and
// last the file's place on disk.
asio::awaitable<j8::http::Response> import_transcript_route(std::shared_ptr<ImportService> svc, std::string id,
                                                            records::TranscriptQuery q) {
  auto cursor = parse_transcript_cursor(q.cursor);
  if (!cursor) throw ApiError::bad_request("invalid cursor");
  std::uint64_t limit = records::clamped_limit(q.limit, records::kTranscriptDefaultLimit, records::kTranscriptMaxLimit);
  auto lookup = [svc, id] { return svc->with_index([&](IndexDb& db) { return db.get_thread(id); }); };
  auto thread = co_await blocking(std::move(lookup));
  if (!thread) throw ApiError::not_found("no such conversation on this machine");
  bool codex = thread->source.kind == SourceKind::codex;
  // Only Codex and Claude CLI conversations can be read as files, and of these not the ones whose
  // reference is marked rpc.
  if (thread->source_ref.rpc || (!codex && thread->source.kind != SourceKind::claude_cli)) {
    throw ApiError::unsupported("J8 cannot show this agent's stored conversation; continue it to see it in the agent");
  }
  auto read = [svc, path = thread->source_ref.path, codex, at = *cursor, limit]() -> std::optional<TranscriptPage> {
    std::filesystem::path real;
    // The path comes from a stored row, so it is tested against the current login homes before it
    // is opened. `real` receives the path that was checked and is the one read afterwards; reading
    // the stored path instead would undo the check. An empty result means the file lies outside
    // those homes.
    if (!is_agent_conversation_file(svc->current_homes(), path, &real)) return std::nullopt;
    // Opened folder by folder without following a link, from the canonical path.
    return read_transcript_page(svc->env(), real, codex, at, limit);
  };
  std::optional<TranscriptPage> page;
  try {
    // Not run through `blocking`, whose last handler would report a file that cannot be read as a
    // failure of the index.
    page = co_await async::run_blocking(std::move(read));
  } catch (const agentkit::SafeReadError& e) {
    throw ApiError::not_found(std::string("the conversation's file cannot be read: ") + e.what());
  }
  if (!page) throw ApiError::not_found("the conversation's file is not in an agent folder on this machine");
  // Taken before the entries are moved into the answer; afterwards the count would be lost.
  std::size_t n = page->entries.size();
  // The cursor is sent as text, the form in which it comes back in the query; null means there is
  // no further page.
  boost::json::value next = page->next_cursor ? boost::json::value(std::to_string(*page->next_cursor)) : boost::json::value(nullptr);
  auto r = j8::http::Response::json(
      200, boost::json::object{{"threadId", thread->id}, {"entries", std::move(page->entries)}, {"nextCursor", next}});
  r.extensions.insert(j8::http::AuditNote{"import transcript " + short_thread_id(id) + " (" + std::to_string(n) + " entries)"});
  co_return r;
}

}  // namespace

// Connects each import route to its coroutine. The handlers hold the service by shared pointer, so
// it lives at least as long as they do. They pass their arguments by value, which places them in
// the coroutine's own frame, where they last across its waits.
void bind_import_routes(http::Router& router, std::shared_ptr<ImportService> service, ContinueSource cont) {
  auto svc = service;
  router.bind<http::RouteId::import_threads>(http::adapt<http::State, http::FQuery<records::ImportThreadsQuery>>(
      [svc, cont](http::StatePtr, records::ImportThreadsQuery q) { return import_threads_route(svc, cont, std::move(q)); }));
  router.bind<http::RouteId::import_thread>(http::adapt<http::State, http::PathParam>(
      [svc, cont](http::StatePtr, std::string id) { return import_thread_route(svc, cont, std::move(id)); }));
  router.bind<http::RouteId::import_summary>(http::adapt<http::State>(
      [svc, cont](http::StatePtr) { return import_summary_route(svc, cont); }));
  router.bind<http::RouteId::import_settings_get>(http::adapt<http::State>(
      [svc](http::StatePtr) { return import_settings_get_route(svc); }));
  router.bind<http::RouteId::import_settings_put>(http::adapt<http::State, http::JsonValue>(
      [svc](http::StatePtr, boost::json::value body) { return import_settings_put_route(svc, std::move(body)); }));
  router.bind<http::RouteId::import_rescan>(http::adapt<http::State, http::OptJson<RescanBody>>(
      [svc](http::StatePtr, std::optional<RescanBody> body) { return import_rescan_route(svc, std::move(body)); }));
  router.bind<http::RouteId::import_projects>(http::adapt<http::State, http::FQuery<ProjectsQuery>>(
      [svc](http::StatePtr, ProjectsQuery query) { return import_projects_route(svc, std::move(query)); }));
  // The summary the last pass took; before the first, one taken now.
  router.bind<http::RouteId::import_config>(
      http::adapt<http::State>([svc](http::StatePtr) -> asio::awaitable<j8::http::Response> {
        auto read = [svc] {
          if (auto kept = svc->config_snapshot()) return std::move(*kept);
          // Nothing is kept from this scan, so each request before the first pass takes its own.
          return scan_config_inventory(svc->env());
        };
        auto inventory = co_await async::run_blocking(std::move(read));
        auto r = j8::http::Response::json(200, inventory);
        r.extensions.insert(j8::http::AuditNote{"import config"});
        co_return r;
      }));
  router.bind<http::RouteId::import_transcript>(
      http::adapt<http::State, http::PathParam, http::FQuery<records::TranscriptQuery>>(
          [svc](http::StatePtr, std::string id, records::TranscriptQuery q) {
            return import_transcript_route(svc, std::move(id), std::move(q));
          }));
}

}  // namespace j8::daemon::imports
