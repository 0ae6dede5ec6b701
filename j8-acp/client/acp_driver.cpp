/*
 * Runs one chat with an agent process over JSON-RPC. After starting the process, run_acp_chat
 * loops over a single inbox that brings the person's commands, the agent's calls and the answers
 * to requests sent earlier. The opening is a chain of such answers: initialize, session, mode,
 * model, then "ready"; commands that come sooner wait in `deferred`. Calls that may wait long run
 * as spawned jobs, which hold shared pointers instead of the `Chat`. GrantBook ties a yes to the
 * agent's question to the edit or command that follows.
 */
#include "j8-acp/client/acp_driver.hpp"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/client/agent_start.hpp"
#include "j8-acp/model/counted_slot.hpp"
#include "j8-acp/model/helpers.hpp"
#include "j8-acp/rpc/json_rpc.hpp"
#include "j8-acp/chat/start_limits.hpp"

namespace j8::acp {

namespace asio = boost::asio;
namespace ev = records::event;
namespace json_ns = boost::json;
using records::AgentEvent;

// ---- grants ----

void GrantBook::add_ticket(const std::string& kind, const std::string& target, Clock::time_point now) {
  // The lock is needed because spawned jobs use the book as well as the chat's loop.
  std::lock_guard lock(m_);
  tickets_.push_back({kind, target, now});
}

bool GrantBook::take_ticket(const std::string& kind, const std::string& target, Clock::time_point now) {
  std::lock_guard lock(m_);
  // Old tickets go before the search, and one exactly kGrantLifetime old already counts as
  // expired. A match is used up: two tickets for the same pair allow two uses.
  std::erase_if(tickets_, [&](const Ticket& t) { return now - t.at >= kGrantLifetime; });
  auto it = std::find_if(tickets_.begin(), tickets_.end(),
                         [&](const Ticket& t) { return t.kind == kind && t.target == target; });
  if (it == tickets_.end()) return false;
  tickets_.erase(it);
  return true;
}

void GrantBook::remember(const std::string& kind, const std::string& target) {
  std::lock_guard lock(m_);
  // The target is kept whole. An "always" for an edit of /w/a and /w/b is stored as
  // "edit\n/w/a\n/w/b\n", so a later question about /w/a alone does not match it. Tickets, in
  // contrast, are added per path.
  always_.insert(kind + '\n' + target);
}

bool GrantBook::remembered(const std::string& kind, const std::string& target) const {
  std::lock_guard lock(m_);
  return always_.count(kind + '\n' + target) > 0;
}

// ---- reading the agent's JSON: a wrong type counts as absent ----

namespace {

using namespace json_members;

}  // namespace

namespace {

// Nothing means there is no "locations" array; an empty list means there is one, but no element
// has a text "path".
std::optional<std::vector<records::Location>> locations_of(const json_ns::value& v) {
  const auto* a = array_of(v, "locations");
  if (!a) return std::nullopt;
  std::vector<records::Location> out;
  for (const auto& l : *a) {
    if (auto p = text_of(l, "path")) out.push_back({*p, uint_of(l, "line")});
  }
  return out;
}

// raw_input_of returns a reference to this, so it has to outlive the calls; a local value would
// dangle.
const json_ns::value kNull;

const json_ns::value& raw_input_of(const json_ns::value& tool_call) {
  const auto* raw = member(tool_call, "rawInput");
  return raw ? *raw : kNull;
}

}  // namespace

std::string sign_in_message(const json_ns::value& init) {
  std::string names;
  if (const auto* a = array_of(init, "authMethods")) {
    for (const auto& m : *a) {
      // The separator goes before each name but the first, giving "A, B". Methods without a name
      // are skipped, and if none has one the general message is used.
      if (auto n = text_of(m, "name")) names += (names.empty() ? "" : ", ") + *n;
    }
  }
  if (names.empty()) {
    return "The agent says you are not signed in. Sign in with the agent's own command on this machine, then try again.";
  }
  return "The agent needs you to sign in first (" + names +
         "). Sign in with the agent's own command on this machine, then start the session again. J8 never handles "
         "the login itself.";
}

std::uint8_t mode_class_of(std::string_view mode) {
  std::string lower(mode);
  // Lowers ASCII letters only, so "acceptEdits" is found as "acceptedits" and gives 2. The plan
  // words are tested first: a name that holds both kinds of word gives 1, the stricter class. The
  // numbers are those class_mode turns back: 1 plan, 2 accept edits, 0 ask.
  for (auto& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (lower.find("plan") != std::string::npos || lower.find("read") != std::string::npos) return 1;
  for (const char* w : {"acceptedits", "accept_edits", "accept-edits", "auto-edit"}) {
    if (lower.find(w) != std::string::npos) return 2;
  }
  return 0;
}

// ---- the driver ----

namespace {

// Says what a sent request was for; the switch in run_acp_chat picks the next step by it, as the
// answer itself carries just an id.
enum class ReplyTag { initialize, session, prompt, set_mode, set_option, initial_mode, initial_model };

struct Reply {
  ReplyTag tag;
  // Left empty when the request is sent and filled when its answer is taken from the inbox.
  RpcResult result;
  std::string id, value;  // of a setting change
  bool is_mode = false;
  std::optional<records::SessionMode> mode_class;
};
using Input = std::variant<SessionCommand, Incoming, AgentGone>;
using Inbox = async::Channel<Input>;

// One of a chat's waiting jobs (a question, a write, a command, a wait).
using JobSlot = CountedSlot;
// The handlers use the slot without testing it, because handle_call has already turned the request
// away at kMaxJobs. This holds as long as slots are taken from the chat's loop alone: between the
// check and the taking, running jobs can only lower the count.
std::optional<JobSlot> take_job_slot(const CountedSlot::Counter& n) { return CountedSlot::take(n, kMaxJobs); }

TerminalLookup terminal_lookup(const std::shared_ptr<AgentTerminalTable>& table) {
  // A weak pointer, so that the translator does not keep the table alive; once the table is gone,
  // lookups find nothing.
  return [weak = std::weak_ptr<AgentTerminalTable>(table)](const std::string& id) -> std::optional<TerminalView> {
    auto t = weak.lock();
    if (!t) return std::nullopt;
    auto snap = t->snapshot(id);
    if (!snap) return std::nullopt;
    // An absent code stands both for a command that is still running and for one that ended
    // without a code.
    return TerminalView{std::move(snap->output), snap->exit ? snap->exit->code : std::nullopt};
  };
}

// Lives in the frame of run_acp_chat and is changed by its loop. Jobs may outlast it, so they are
// given copies of the pointers and never a reference to the struct.
struct Chat {
  std::shared_ptr<RunningSession> session;
  std::shared_ptr<RpcConnection> conn;
  std::shared_ptr<PermissionAsker> asker;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<GrantBook> grants = std::make_shared<GrantBook>();
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<AgentTerminalTable> terminals = std::make_shared<AgentTerminalTable>();
  // Must stay declared after `terminals`: members are initialized in the order of declaration, and
  // this initializer reads that pointer.
  std::shared_ptr<UpdateTranslator> translate = std::make_shared<UpdateTranslator>(terminal_lookup(terminals));
  std::string agent_name;
  std::optional<AgentLaunch::ToolsServer> tools_server;
  std::string session_id;
  bool prompt_running = false;
  std::map<std::uint64_t, Reply> requests;  // sent, by id
  std::shared_ptr<std::atomic<std::size_t>> jobs = std::make_shared<std::atomic<std::size_t>>(0);
  json_ns::value init_result;
  // The settings: the answer that opened the session, the working list
  // while the first settings are applied, and the commands that wait while
  // a setting change is in flight.
  json_ns::value session_answer;
  std::vector<records::ConfigOption> opts;
  // False until the opening settings are done; up to then the person's commands are queued in
  // `deferred`.
  bool ready = false;
  bool setting_busy = false;
  std::deque<SessionCommand> deferred;

  SessionJournal& journal() { return session->journal(); }
  void append(AgentEvent e) { journal().append(std::move(e)); }
};

// Built outside the coroutines: GCC 12 cannot compile initializer lists in
// a coroutine's body.
json_ns::value init_params() {
  // What is claimed here has to match the methods handle_call answers: reading and writing text
  // files, and the terminal calls.
  json_ns::object fs;
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  json_ns::object caps;
  caps["fs"] = std::move(fs);
  caps["terminal"] = true;
  json_ns::object info;
  info["name"] = "j8";
  info["version"] = "0.1";
  json_ns::object o;
  o["protocolVersion"] = 1;
  o["clientCapabilities"] = std::move(caps);
  o["clientInfo"] = std::move(info);
  return o;
}

json_ns::object with_session(const std::string& sid) {
  json_ns::object o;
  o["sessionId"] = sid;
  return o;
}

// The servers offered to the agent: J8's own tools when the chat has them.
json_ns::array mcp_servers_param(const std::optional<AgentLaunch::ToolsServer>& server) {
  json_ns::array out;
  if (!server) return out;
  json_ns::object entry;
  entry["name"] = server->name;
  entry["command"] = server->command;
  json_ns::array args;
  for (const auto& a : server->args) args.emplace_back(a);
  entry["args"] = std::move(args);
  entry["env"] = json_ns::array();
  out.emplace_back(std::move(entry));
  return out;
}

json_ns::object session_params(const std::string& cwd, const std::optional<AgentLaunch::ToolsServer>& tools) {
  json_ns::object o;
  o["cwd"] = cwd;
  o["mcpServers"] = mcp_servers_param(tools);
  return o;
}

std::vector<records::PermissionOption> grant_options() {
  // The id "allow" is what require_grant and handle_create_terminal compare the answer with, so it
  // must be changed in all three places.
  return {{"allow", "Allow once", "allow_once"}, {"deny", "Reject", "reject_once"}};
}

std::optional<std::string> pick_option(const std::vector<records::PermissionOption>& options, std::string_view a,
                                       std::string_view b) {
  // The outer loop runs over the kinds, so an option of kind `a` wins even when one of kind `b` is
  // listed before it. The result is the agent's own id for the option. When neither kind is
  // offered, answer_with turns the missing id into a cancelled answer.
  for (auto k : {a, b}) {
    for (const auto& o : options) {
      if (o.kind == k) return o.id;
    }
  }
  return std::nullopt;
}

json_ns::value answer_with(std::optional<std::string> option) {
  return option ? json_ns::value(permission_answer_selected(*option)) : json_ns::value(permission_answer_cancelled());
}

std::vector<records::ToolContent> diff_of(const WorkspacePath& wp, std::optional<std::string> old,
                                          const std::string& content) {
  std::vector<records::ToolContent> out;
  // Only the preview is shortened; the job in handle_write keeps the full content for the file.
  out.push_back({records::content::Diff{wp.display, std::move(old), text::truncate_with_note(content, kPreviewNewText)}});
  return out;
}

// The answer comes through the inbox in the agent's order, behind the
// updates the agent sent before it.
asio::awaitable<Reply*> send_request(Chat& c, ReplyTag tag, std::string method, json_ns::value params,
                                     std::string id = {}, std::string value = {}) {
  std::uint64_t rid = co_await c.conn->send_routed(std::move(method), std::move(params));
  // Storing the entry after the send loses no answer, since answers are looked up by the chat's
  // loop, which is waiting for this coroutine. The returned pointer stays good until the entry is
  // erased, because a map does not move its elements; change_setting relies on that.
  auto& r = c.requests[rid];
  r = Reply{tag, {}, std::move(id), std::move(value)};
  co_return &r;
}

// The grant of an edit or a command. `target` is the resolved path or the
// command text; `plain` says whether accept-edits covers it.
asio::awaitable<std::optional<std::string>> require_grant(std::shared_ptr<RunningSession> session,
                                                          std::shared_ptr<GrantBook> grants,
                                                          std::shared_ptr<PermissionAsker> asker, std::string kind,
                                                          std::string target, bool plain, std::string title,
                                                          std::optional<std::string> detail,
                                                          std::optional<std::vector<records::ToolContent>> content) {
  // The result is nothing when the action is allowed, else the text of the refusal. The class is
  // read at this moment, so a mode changed since the agent's request arrived already counts.
  const std::uint8_t mode = session->control().mode_class();
  if (mode == 2 && kind == "edit" && plain) co_return std::nullopt;
  // Tested before the tickets, so a yes given earlier does not let a change through once the chat
  // is in plan mode.
  if (mode == 1 && (kind == "edit" || kind == "execute")) {
    co_return std::string("forbidden: this chat is read-only (plan mode)");
  }
  // A ticket left by handle_permission saves a second question for the same action. It is used up
  // here, so a second write to the same path asks again.
  if (grants->take_ticket(kind, target)) co_return std::nullopt;
  ev::Permission q;
  q.id = "j8-" + random_hex_id(5);
  q.approval_id = q.id;
  q.title = std::move(title);
  q.kind = kind;
  // Has to come before the move in the next line, as the preview is made from `content`.
  q.detail = render_change_preview(detail, content);
  q.content = std::move(content);
  q.options = grant_options();
  auto chosen = co_await session->control().ask(*asker, std::move(q));
  // A refusal and a missing answer are treated alike.
  if (chosen == "allow") co_return std::nullopt;
  co_return std::string("forbidden: the person did not allow this");
}

// Checks the request in the chat's loop, then leaves the question and the write to a job, so that
// the loop can go on reading while the person decides.
asio::awaitable<void> handle_write(Chat& c, RpcCall call) {
  auto session = c.session;
  auto conn = c.conn;
  auto path = text_of(call.params, "path");
  if (!path) co_return (void)co_await conn->respond_error(*call.id, -32602, "bad_request: path is required");
  auto content = text_of(call.params, "content");
  if (!content) co_return (void)co_await conn->respond_error(*call.id, -32602, "bad_request: content is required");
  auto resolved = c.workspace->resolve(*path, true);
  if (auto* e = std::get_if<std::string>(&resolved)) {
    co_return (void)co_await conn->respond_error(*call.id, kRequestFailed, *e);
  }
  auto wp = std::get<WorkspacePath>(resolved);
  std::optional<std::string> old;
  // Index 0 is the text. When the file cannot be read, for instance because it does not exist yet,
  // the diff has no old side.
  if (auto r = c.workspace->read_text(wp); r.index() == 0) old = std::get<0>(r);
  auto diff = diff_of(wp, old, *content);
  auto workspace = c.workspace;
  auto grants = c.grants;
  auto asker = c.asker;
  auto slot = take_job_slot(c.jobs);
  // The values are passed as parameters because a coroutine keeps its parameters in its own frame,
  // while captures would stay in a lambda object that is gone after this statement. The unnamed
  // JobSlot is held the same way and is given back when the job ends.
  async::spawn([](JobSlot, std::shared_ptr<RunningSession> session, std::shared_ptr<RpcConnection> conn,
                  std::shared_ptr<Workspace> ws, std::shared_ptr<GrantBook> grants,
                  std::shared_ptr<PermissionAsker> asker, json_ns::value id, std::string path, std::string content,
                  WorkspacePath wp, std::vector<records::ToolContent> diff) -> asio::awaitable<void> {
    const std::string name = wp.parts.back();
    std::string detail = wp.display;
    if (const auto links = hard_links_of(wp.display); links > 1) {
      detail += "\nThis file has " + std::to_string(links) +
                " names (hard links); another of them may lie outside the working folder. J8 writes a new file "
                "under this name and leaves the others as they are.";
    }
    // The resolved path is the target, the same form handle_permission uses for its tickets; with
    // the path as the agent wrote it, the two might not match.
    auto refused = co_await require_grant(session, grants, asker, "edit", wp.display,
                                          ws->is_plain_write(path), "Write " + name, std::move(detail),
                                          std::move(diff));
    if (refused) co_return (void)co_await conn->respond_error(id, kRequestFailed, *refused);
    // The rules again, after the wait: the path may have changed meanwhile.
    auto again = ws->resolve(path, true);
    if (auto* e = std::get_if<std::string>(&again)) co_return (void)co_await conn->respond_error(id, kRequestFailed, *e);
    // Writes to the path resolved just now, not to `wp` from before the question. A returned text
    // means the write failed.
    if (auto err = ws->write_text(std::get<WorkspacePath>(again), content)) {
      co_return (void)co_await conn->respond_error(id, kRequestFailed, *err);
    }
    co_await conn->respond(id, json_ns::object{});
  }(std::move(*slot), session, conn, workspace, grants, asker, *call.id, *path, std::move(*content), std::move(wp),
    std::move(diff)));
}

// Needs no grant and no job: the path is resolved under the workspace's rules and the answer is
// sent straight from the loop, in every mode.
asio::awaitable<void> handle_read(Chat& c, const RpcCall& call) {
  auto path = text_of(call.params, "path");
  if (!path) co_return (void)co_await c.conn->respond_error(*call.id, -32602, "bad_request: path is required");
  auto resolved = c.workspace->resolve(*path, false);
  if (auto* e = std::get_if<std::string>(&resolved)) {
    co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed, *e);
  }
  auto r = c.workspace->read_text(std::get<WorkspacePath>(resolved));
  if (r.index() == 1) co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed, std::get<1>(r));
  json_ns::object result;
  // Both numbers may be absent, and a value of the wrong type counts as absent.
  result["content"] = select_lines(std::get<0>(r), uint_of(call.params, "line"), uint_of(call.params, "limit"));
  co_await c.conn->respond(*call.id, std::move(result));
}

// The agent's own question. Plan refuses changes, accept-edits allows plain
// edits inside the folder, an "always" answer of the same kind and target
// allows; otherwise the person is asked.
asio::awaitable<void> handle_permission(Chat& c, RpcCall call) {
  // Stands in for a missing "toolCall", so the reads below find nothing instead of following a
  // null pointer. It must outlive `tc`.
  const json_ns::value empty;
  const json_ns::value* tc = member(call.params, "toolCall");
  if (!tc) tc = &empty;
  std::vector<records::PermissionOption> options = acp_permission_options(call.params);
  const std::string tool_id = text_or(*tc, "toolCallId");
  // The question may leave out the kind; then the one the translator knows for this tool call is
  // used, and "other" as the last resort.
  const std::string kind = text_of(*tc, "kind").value_or(c.translate->tool_kind(tool_id).value_or("other"));
  auto locations = locations_of(*tc).value_or(std::vector<records::Location>{});
  // The target: the command text, or the sorted resolved paths.
  std::vector<std::string> paths;
  // Starts as false when no location is given, so an edit that names no path is not accepted
  // without a question.
  bool plain = !locations.empty();
  for (const auto& l : locations) {
    // Resolving makes different spellings of one file the same target. A path that does not
    // resolve is kept as written and rules out the automatic yes for the whole request.
    auto r = c.workspace->resolve(l.path, true);
    if (auto* wp = std::get_if<WorkspacePath>(&r)) {
      paths.push_back(wp->display);
      plain = plain && c.workspace->is_plain_write(l.path);
    } else {
      paths.push_back(l.path);
      plain = false;
    }
  }
  // Sorting makes the order of the locations irrelevant: "b, a" and "a, b" both give the target
  // "a\nb\n".
  std::sort(paths.begin(), paths.end());
  std::string target;
  const std::optional<std::string> summary = tool_input_summary(raw_input_of(*tc));
  // A command that comes without a readable summary falls back to the paths as its target.
  if (const auto& cmd = summary; kind == "execute" && cmd) {
    target = *cmd;
  } else {
    for (const auto& p : paths) target += p + '\n';
  }
  const bool changes = kind == "edit" || kind == "delete" || kind == "move" || kind == "execute";
  const std::uint8_t mode = c.session->control().mode_class();
  // Comes before the remembered answers, so an earlier "always" does not override plan mode. The
  // agent gets its own reject option, not an error.
  if (mode == 1 && changes) {
    co_return (void)co_await c.conn->respond(*call.id, answer_with(pick_option(options, "reject_once", "reject_always")));
  }
  if ((mode == 2 && kind == "edit" && plain) || c.grants->remembered(kind, target)) {
    // A one-time yes is preferred even for a remembered target; the "always" is kept in the
    // GrantBook and looked up again at the next question.
    co_return (void)co_await c.conn->respond(*call.id, answer_with(pick_option(options, "allow_once", "allow_always")));
  }
  ev::Permission q;
  q.id = "p-" + random_hex_id(5);
  q.approval_id = q.id;
  // Unlike `tool_id` above, this stays absent when the agent names no tool call, instead of
  // becoming an empty text.
  q.tool_id = text_of(*tc, "toolCallId");
  q.title = text_or(*tc, "title", "The agent asks for permission");
  q.kind = kind;
  if (const auto* content = member(*tc, "content")) q.content = c.translate->tool_contents(*content, tool_id);
  // The content has to be set first, since the preview is built from it.
  q.detail = render_change_preview(summary, q.content);
  q.options = options;
  auto slot = take_job_slot(c.jobs);
  async::spawn([](JobSlot, std::shared_ptr<RunningSession> session, std::shared_ptr<RpcConnection> conn,
                  std::shared_ptr<GrantBook> grants, std::shared_ptr<PermissionAsker> asker, json_ns::value id,
                  ev::Permission q, std::string kind, std::string target) -> asio::awaitable<void> {
    // Copied because `q` is moved into the question, and the kind of the chosen option is still
    // needed afterwards.
    auto options = q.options;
    auto chosen = co_await session->control().ask(*asker, std::move(q));
    // No answer and the id kNoRejectOption both end in the cancelled answer at the bottom; that id
    // is not sent to the agent as a choice.
    if (chosen && *chosen != kNoRejectOption) {
      auto it = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.id == *chosen; });
      const std::string okind = it == options.end() ? "" : it->kind;
      // Remembered for any kind of action, whereas the tickets below are for edits and commands
      // only.
      if (okind == "allow_always") grants->remember(kind, target);
      // The agent may then do what it asked for through J8: that one edit
      // or command, not any other.
      if ((okind == "allow_once" || okind == "allow_always") && (kind == "edit" || kind == "execute")) {
        if (kind == "execute") {
          // Helps only if the text equals, character for character, the command line that
          // handle_create_terminal puts together.
          grants->add_ticket(kind, target);
        } else {
          std::string_view rest = target;
          // Cuts the target back into paths: "/w/a\n/w/b\n" gives two tickets, each good for one
          // later write. The test for npos lets the loop end when the last path has no line break.
          while (!rest.empty()) {
            auto nl = rest.find('\n');
            grants->add_ticket(kind, std::string(rest.substr(0, nl)));
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
          }
        }
      }
      co_return (void)co_await conn->respond(id, json_ns::value(permission_answer_selected(*chosen)));
    }
    co_await conn->respond(id, json_ns::value(permission_answer_cancelled()));
  }(std::move(*slot), c.session, c.conn, c.grants, c.asker, *call.id, std::move(q), kind, target));
}

std::optional<std::string> terminal_id(const json_ns::value& params) { return text_or(params, "terminalId"); }

// Both members are present in the answer, with null for whichever does not apply.
json_ns::value exit_answer(const TerminalExit& x) {
  json_ns::object o;
  o["exitCode"] = x.code ? json_ns::value(*x.code) : json_ns::value(nullptr);
  o["signal"] = x.signal ? json_ns::value(*x.signal) : json_ns::value(nullptr);
  return o;
}

// A command of the agent: the command line is what an allowance names. Its
// own variables beyond the allow-list are shown in the question and always
// asked for.
asio::awaitable<void> handle_create_terminal(Chat& c, RpcCall call) {
  auto command = text_of(call.params, "command");
  if (!command) co_return (void)co_await c.conn->respond_error(*call.id, -32602, "bad_request: command is required");
  AgentTerminalTable::Spec spec;
  spec.command = *command;
  spec.chat = c.session->key();
  if (const auto* a = array_of(call.params, "args")) {
    for (const auto& x : *a) {
      if (x.is_string()) spec.args.emplace_back(x.get_string());
    }
  }
  // The workspace's root is the default. A "cwd" of the agent is used in the checked form the
  // rules return, and a refused one fails the request.
  spec.cwd = c.workspace->root();
  if (auto cwd = text_of(call.params, "cwd")) {
    auto r = c.workspace->rules().check_agent_fs_access(*cwd, false);
    if (auto* e = std::get_if<std::string>(&r)) co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed, *e);
    spec.cwd = std::get<std::filesystem::path>(r);
  }
  std::vector<std::string> unlisted;
  if (const auto* a = array_of(call.params, "env")) {
    for (const auto& x : *a) {
      auto name = text_of(x, "name");
      auto value = text_of(x, "value");
      if (!name || !value) continue;
      // One refused variable fails the whole request; running the command without it could make it
      // do something else than the agent expects.
      if (is_refused_command_variable(*name)) {
        co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed,
                                                       "forbidden: J8 does not set " + *name + " for commands");
      }
      // Such a variable is still passed on, but its name goes into the question, and its presence
      // rules out the use of a ticket.
      if (!is_allowed_command_variable(*name)) unlisted.push_back(*name);
      spec.env.emplace_back(*name, *value);
    }
  }
  if (auto limit = uint_of(call.params, "outputByteLimit")) {
    // Brings the wish into range: a limit below kTerminalOutputMin is raised to it, one above
    // kTerminalOutputDefault is lowered.
    spec.output_limit = std::clamp<std::uint64_t>(*limit, kTerminalOutputMin, kTerminalOutputDefault);
  }
  // The place is taken before the question, so requests that wait for an answer count too. The
  // checks that can fail come above this line, as an early return below it would have to give the
  // place back.
  if (!c.terminals->reserve()) {
    co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed,
                                                   "busy: too many terminals are open in this chat");
  }
  // This one text is the target of the grant and, when shortened, the title of the question.
  std::string line = spec.command;
  for (const auto& a : spec.args) line += " " + a;
  std::string detail = text::truncate_with_note(line, 4000) + "\nin " + spec.cwd.string();
  if (!unlisted.empty()) {
    detail += "\nwith its own variables:";
    for (const auto& n : unlisted) detail += " " + n;
  }
  auto slot = take_job_slot(c.jobs);
  async::spawn([](JobSlot, std::shared_ptr<RunningSession> session, std::shared_ptr<RpcConnection> conn,
                  std::shared_ptr<GrantBook> grants, std::shared_ptr<PermissionAsker> asker,
                  std::shared_ptr<AgentTerminalTable> terminals, json_ns::value id, AgentTerminalTable::Spec spec,
                  std::string line, std::string detail, bool unlisted) -> asio::awaitable<void> {
    std::optional<std::string> refused;
    // In plan mode the other branch is taken even with unlisted variables, because require_grant
    // refuses there without asking the person.
    if (unlisted && session->control().mode_class() != 1) {
      // No allowance covers variables the person has not seen.
      auto chosen = co_await session->control().ask(*asker, [&] {
        ev::Permission q;
        q.id = "j8-" + random_hex_id(5);
        q.approval_id = q.id;
        q.title = "Run " + text::truncate_with_note(line, 80);
        q.kind = "execute";
        q.detail = detail;
        q.options = grant_options();
        return q;
      }());
      if (chosen != "allow") refused = "forbidden: the person did not allow this";
    } else {
      refused = co_await require_grant(session, grants, asker, "execute", line, false,
                                       "Run " + text::truncate_with_note(line, 80), detail, std::nullopt);
    }
    if (refused) {
      // Returns the place reserved before the job began; without this, each refusal would use up
      // one of the chat's terminals.
      terminals->give_back();
      co_return (void)co_await conn->respond_error(id, kRequestFailed, *refused);
    }
    // Index 0 holds the new terminal's id, index 1 the text of a failure.
    auto made = terminals->create(spec);
    if (made.index() == 1) co_return (void)co_await conn->respond_error(id, kRequestFailed, std::get<1>(made));
    json_ns::object o;
    o["terminalId"] = std::get<0>(made);
    co_await conn->respond(id, std::move(o));
  }(std::move(*slot), c.session, c.conn, c.grants, c.asker, c.terminals, *call.id, std::move(spec), line, detail,
    !unlisted.empty()));
}

asio::awaitable<void> handle_terminal_call(Chat& c, RpcCall call) {
  const std::string tid = terminal_id(call.params).value_or("");
  if (call.method == "terminal/output") {
    auto snap = c.terminals->snapshot(tid);
    if (!snap) co_return (void)co_await c.conn->respond_error(*call.id, -32602, "not_found: no such terminal");
    // The tool calls that show terminals follow their output.
    for (auto& e : c.translate->refresh_terminal_tools()) c.append(std::move(e));
    co_return (void)co_await c.conn->respond(*call.id, terminal_output_answer(*snap));
  }
  if (call.method == "terminal/kill") {
    // The answer is an empty object whether or not the id is known; "terminal/release" does the
    // same.
    c.terminals->kill(tid);
    co_return (void)co_await c.conn->respond(*call.id, json_ns::object{});
  }
  if (call.method == "terminal/release") {
    c.terminals->release(tid);
    co_return (void)co_await c.conn->respond(*call.id, json_ns::object{});
  }
  // wait_for_exit: a job of its own, as the command may run long.
  auto slot = take_job_slot(c.jobs);
  // The job gets its own journal handle and the shared translator, as it must not reach back into
  // `Chat`.
  async::spawn([](JobSlot, std::shared_ptr<RpcConnection> conn, std::shared_ptr<AgentTerminalTable> terminals,
                  std::shared_ptr<UpdateTranslator> translate, SessionJournal journal, json_ns::value id,
                  std::string tid) -> asio::awaitable<void> {
    auto x = co_await terminals->wait_for_exit(tid);
    if (!x) co_return (void)co_await conn->respond_error(id, -32602, "not_found: no such terminal");
    // The tool calls are brought up to date before the agent hears of the exit, so its next
    // updates come after the final output in the chat.
    for (auto& e : translate->refresh_terminal_tools()) journal.append(std::move(e));
    co_await conn->respond(id, exit_answer(*x));
  }(std::move(*slot), c.conn, c.terminals, c.translate, c.journal(), *call.id, tid));
}

asio::awaitable<void> handle_call(Chat& c, RpcCall call) {
  // Handled before the test for an id, because updates come as notifications. One update may give
  // several events, or none.
  if (call.method == "session/update") {
    if (const auto* u = member(call.params, "update")) {
      for (auto& e : c.translate->translate(*u)) c.append(std::move(e));
    }
    co_return;
  }
  // A call without an id cannot be answered, so any other notification is dropped here. The
  // handlers below rely on this when they use the id without a test.
  if (!call.id) co_return;
  if (call.method == "session/request_permission" || call.method == "fs/write_text_file" ||
      call.method == "terminal/create" || call.method == "terminal/wait_for_exit") {
    // Covers the four methods that start a job. Reads and the other terminal calls are answered at
    // once and pass even at the limit.
    if (c.jobs->load() >= kMaxJobs) {
      co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed,
                                                     "busy: too many requests of this agent are waiting");
    }
  }
  if (call.method == "session/request_permission") co_return co_await handle_permission(c, std::move(call));
  if (call.method == "fs/read_text_file") co_return co_await handle_read(c, call);
  if (call.method == "fs/write_text_file") co_return co_await handle_write(c, std::move(call));
  if (call.method == "terminal/create") co_return co_await handle_create_terminal(c, std::move(call));
  if (call.method == "terminal/output" || call.method == "terminal/kill" || call.method == "terminal/release" ||
      call.method == "terminal/wait_for_exit") {
    co_return co_await handle_terminal_call(c, std::move(call));
  }
  // An unknown method still gets an answer, so the agent does not wait for one.
  co_await c.conn->respond_error(*call.id, kMethodNotFound, kNotHandled);
}

json_ns::value prompt_blocks(const command::Prompt& p) {
  json_ns::array blocks;
  // A prompt of images alone sends no empty text block; when there is text, it comes first.
  if (!p.text.empty()) blocks.push_back(json_ns::object{{"type", "text"}, {"text", p.text}});
  for (const auto& i : p.images) {
    blocks.push_back(json_ns::object{{"type", "image"}, {"mimeType", i.mime}, {"data", i.data}});
  }
  return blocks;
}


// ---- the agent's settings ----

records::SessionMode class_mode(std::uint8_t cls) {
  return cls == 1 ? records::SessionMode::plan : cls == 2 ? records::SessionMode::accept_edits : records::SessionMode::ask;
}

void set_class(Chat& c, records::SessionMode m) {
  // Two places have to agree: the control, which the grant checks read, and the journal, which
  // records the mode for the chat.
  c.session->control().set_mode_class(m);
  c.journal().set_mode(m);
}

records::ConfigOption* mode_option(std::vector<records::ConfigOption>& opts) {
  // Takes the first option that matches by category or by id, so an agent may give its mode option
  // another id.
  auto it = std::find_if(opts.begin(), opts.end(), [](const auto& o) { return o.category == "mode" || o.id == "mode"; });
  return it == opts.end() ? nullptr : &*it;
}

void set_current_value(std::vector<records::ConfigOption>& opts, const std::string& id, const std::string& value) {
  for (auto& o : opts) {
    if (o.id == id) {
      o.current_value = value;
      return;
    }
  }
}

// set_mode only for "mode" on an agent that offered no "configOptions".
asio::awaitable<Reply*> send_setting(Chat& c, ReplyTag mode_tag, ReplyTag option_tag, const std::string& id,
                                     const std::string& value) {
  auto params = with_session(c.session_id);
  if (id == "mode" && !member(c.session_answer, "configOptions")) {
    params["modeId"] = value;
    // The id and value travel with the request, because setting_answered and the opening steps
    // need them when the answer comes.
    co_return co_await send_request(c, mode_tag, "session/set_mode", std::move(params), id, value);
  }
  params["configId"] = id;
  params["value"] = value;
  co_return co_await send_request(c, option_tag, "session/set_config_option", std::move(params), id, value);
}

// Declared ahead because finish_initial_settings calls it, while its body needs handle_command,
// which is defined further down.
asio::awaitable<void> run_deferred(Chat& c);

asio::awaitable<void> finish_initial_settings(Chat& c) {
  // Done before the list goes to the translator and the journal, so both get it without the bypass
  // choices. change_setting later checks a mode against the translator's list.
  hide_bypass_choices(c.opts);
  c.translate->set_config_options(c.opts);
  if (!c.opts.empty()) c.append(AgentEvent{ev::Config{c.opts}});
  for (const auto& o : c.opts) {
    if (o.category != "model") continue;
    for (const auto& v : o.options) {
      if (v.value == o.current_value) {
        ev::Meta m;
        // The chat is told the model's display name, not the value the agent uses for it.
        m.model = v.name;
        c.append(AgentEvent{std::move(m)});
        break;
      }
    }
    break;
  }
  // Must be set before run_deferred, which does nothing while the chat is not ready.
  c.ready = true;
  c.append(records::status_event("ready"));
  co_await run_deferred(c);
}

// The model the person asked for, when the agent offers it.
asio::awaitable<void> initial_model_step(Chat& c) {
  // Without a wish, or when the agent does not list that model, the agent's own choice stands and
  // the opening goes on at once.
  const auto model = c.journal().summary().model;
  if (model && !model->empty()) {
    for (const auto& o : c.opts) {
      if (o.category != "model") continue;
      if (std::any_of(o.options.begin(), o.options.end(), [&](const auto& v) { return v.value == *model; })) {
        auto params = with_session(c.session_id);
        params["configId"] = o.id;
        params["value"] = *model;
        // Stops here until the agent answers; the initial_model case in run_acp_chat then calls
        // finish_initial_settings.
        co_await send_request(c, ReplyTag::initial_model, "session/set_config_option", std::move(params), o.id, *model);
        co_return;
      }
    }
  }
  co_await finish_initial_settings(c);
}

// Right after the session is open: the agent's mode that fits the chat's
// mode, then the model.
asio::awaitable<void> begin_initial_settings(Chat& c) {
  c.opts = translate_acp_config_option(member(c.session_answer, "configOptions") ? *member(c.session_answer, "configOptions")
                                                                                 : kNull);
  // An agent without usable "configOptions" may describe its modes in "modes"; they are turned
  // into an option so the rest has one form to handle.
  if (c.opts.empty()) {
    if (const auto* modes = member(c.session_answer, "modes")) {
      if (auto o = modes_as_config_option(*modes)) c.opts.push_back(std::move(*o));
    }
  }
  if (auto* mode = mode_option(c.opts)) {
    bool current_skips = false;
    for (const auto& v : mode->options) {
      if (v.value == mode->current_value) current_skips = is_bypass_choice(v);
    }
    const std::uint8_t cls = c.session->control().mode_class();
    auto chosen = pick_agent_mode(class_mode(cls), mode->options);
    if (chosen && *chosen != mode->current_value) {
      // Both tags are the same, so whichever method send_setting picks, the answer leads to the
      // initial_mode case and from there to the model. Going on to the model here would run that
      // step twice.
      co_await send_setting(c, ReplyTag::initial_mode, ReplyTag::initial_mode, mode->id, *chosen);
      co_return;
    }
    // A mode that fits and is already current needs neither a request nor a note. If none fits,
    // the person is told, except when the class is "ask" and the current mode is no bypass choice.
    if (!chosen) {
      ev::Meta m;
      if (current_skips) {
        m.note = "This agent starts in a mode that does not ask first and offers no mode that does. J8 still asks "
                 "before it lets the agent use files and commands through J8.";
      } else if (cls != 0) {
        m.note = "This agent has no mode that matches your choice; J8 still enforces it for files and commands.";
      }
      if (m.note) c.append(AgentEvent{std::move(m)});
    }
  }
  co_await initial_model_step(c);
}

// A setting the person changed. Modes are mapped to the agent's own value;
// one that skips permission questions is never sent.
asio::awaitable<void> change_setting(Chat& c, const std::string& id, const std::string& value) {
  auto config = c.translate->config_options();
  bool is_mode = id == "mode" || std::any_of(config.begin(), config.end(), [&](const auto& o) {
                   return o.id == id && o.category == "mode";
                 });
  std::optional<records::SessionMode> cls;
  // These three words are J8's own modes. Any other value is taken as the agent's own and leaves
  // `cls` empty.
  if (value == "ask") cls = records::SessionMode::ask;
  if (value == "plan") cls = records::SessionMode::plan;
  if (value == "acceptEdits") cls = records::SessionMode::accept_edits;
  std::string change_value = value;
  if (is_mode) {
    if (cls) {
      std::vector<records::ConfigValue> values;
      for (const auto& o : config) {
        if (o.id == id) {
          values = o.options;
          break;
        }
      }
      auto v = pick_agent_mode(*cls, values);
      if (!v) {
        // Nothing is sent in this case, so the class changes at once and no answer has to be
        // awaited.
        set_class(c, *cls);
        ev::Meta m;
        m.note = "This agent has no mode that matches; J8 enforces it for files and commands.";
        c.append(AgentEvent{std::move(m)});
        co_return;
      }
      change_value = *v;
    }
    // The value is tested after the mapping, first by its name and then against the list the chat
    // was given. Bypass choices were removed from that list, so one with a harmless-looking name
    // is refused as well.
    bool refused = is_bypass_mode(change_value);
    for (const auto& o : config) {
      if (o.id != id) continue;
      if (std::none_of(o.options.begin(), o.options.end(), [&](const auto& v) { return v.value == change_value; })) {
        refused = true;
      }
    }
    if (refused) {
      c.append(AgentEvent{ev::Error{"J8 does not switch an agent to a mode that skips permission questions.", std::nullopt}});
      co_return;
    }
  }
  // The entry can be completed after the sending, because the loop takes no answer from the inbox
  // until this coroutine is done.
  Reply* r = co_await send_setting(c, ReplyTag::set_mode, ReplyTag::set_option, id, change_value);
  r->is_mode = is_mode;
  r->mode_class = cls;
  // Holds back later commands until the answer, so a prompt queued after a mode change runs in the
  // new mode.
  c.setting_busy = true;
}

void setting_answered(Chat& c, const Reply& r) {
  // On a failure the class and the options stay as they were.
  if (const auto* err = std::get_if<RpcError>(&r.result)) {
    c.append(AgentEvent{ev::Error{"Could not change " + r.id + ": " + err->message, std::nullopt}});
    return;
  }
  std::vector<records::ConfigOption> opts;
  if (r.tag == ReplyTag::set_option) {
    if (const auto* fresh = member(std::get<json_ns::value>(r.result), "configOptions")) {
      opts = translate_acp_config_option(*fresh);
    }
  }
  // Without a usable new list in the answer, the known list is kept and just the changed value is
  // put in. An answer to "session/set_mode" takes this way too.
  if (opts.empty()) {
    opts = c.translate->config_options();
    set_current_value(opts, r.id, r.value);
  }
  hide_bypass_choices(opts);
  c.translate->set_config_options(opts);
  // The class changes only once the agent has agreed. If the person picked one of the agent's own
  // modes, the class is read from its name: "read-only" gives 1, so plan.
  if (r.is_mode) set_class(c, r.mode_class.value_or(class_mode(mode_class_of(r.value))));
  c.append(AgentEvent{ev::Config{std::move(opts)}});
}

asio::awaitable<void> handle_command(Chat& c, SessionCommand cmd) {
  // Close does not arrive here, since the loop ends the chat on it before it queues or passes on a
  // command.
  if (auto* p = std::get_if<command::Prompt>(&cmd)) {
    c.translate->next_turn();
    c.prompt_running = true;
    c.append(records::status_event("working"));
    auto params = with_session(c.session_id);
    params["prompt"] = prompt_blocks(*p);
    // Does not wait for the turn: the answer comes through the inbox when the turn is over, and
    // the loop serves the agent's calls meanwhile.
    co_await send_request(c, ReplyTag::prompt, "session/prompt", std::move(params));
  } else if (std::holds_alternative<command::Cancel>(cmd)) {
    // A notification has no answer; the turn ends in the chat when the prompt's own answer
    // arrives.
    co_await c.conn->notify("session/cancel", with_session(c.session_id));
  } else if (auto* s = std::get_if<command::SetConfig>(&cmd)) {
    co_await change_setting(c, s->id, s->value);
  }
}

asio::awaitable<void> run_deferred(Chat& c) {
  // The conditions are tested again in each round, because a command may change them. With a
  // setting change and a prompt in the queue, the change sets `setting_busy`, the loop stops, and
  // the prompt goes out after the answer.
  while (c.ready && !c.setting_busy && !c.deferred.empty()) {
    SessionCommand cmd = std::move(c.deferred.front());
    c.deferred.pop_front();
    co_await handle_command(c, std::move(cmd));
  }
}

constexpr std::string_view kKilledText = "The agent was stopped by the kill switch.";

// The agent's end, told with the start of what it last wrote to its error
// output.
std::string stopped_text(Chat& c) {
  if (c.session->terminated()) return std::string(kKilledText);
  std::string text = "The agent stopped: the agent ended the connection";
  // Kept in a variable of its own, as the trimmed view below points into it.
  std::string err = c.conn->agent().captured_error_output();
  std::string_view told = text::trim_white_space(err);
  if (told.empty()) return text;
  return text + " " + text::truncate_with_note(told, 400);
}

}  // namespace

asio::awaitable<void> run_acp_chat(std::shared_ptr<RunningSession> session, AgentLaunch launch, StartOutcome start,
                                   std::shared_ptr<PermissionAsker> asker) {
  Chat c;
  c.session = session;
  c.asker = std::move(asker);
  c.agent_name = launch.agent_name;
  c.tools_server = launch.tools_server;
  c.inbox = std::make_shared<Inbox>(0);
  c.append(records::status_event("starting"));
  const std::string cwd = session->journal().summary().cwd;
  auto ws = Workspace::open(cwd, launch.refused_paths);
  if (ws.index() != 0) {
    // The process has not been started yet, so there is nothing to clean up.
    c.append(AgentEvent{ev::Error{fmt::format("The working folder {} does not exist.", cwd), true}});
    co_return;
  }
  c.workspace = std::make_shared<Workspace>(std::move(std::get<0>(ws)));
  AgentProcessSpec spec = launch_process_spec(launch);
  spec.cwd = c.workspace->root();
  spec.chat = session->key();
  auto started = AgentProcess::start(spec);
  if (auto* e = std::get_if<std::string>(&started)) {
    c.append(AgentEvent{ev::Error{*e, true}});
    co_return;
  }
  std::shared_ptr<AgentProcess> proc = std::get<0>(started);
  session->register_process(proc->guard());
  // Closes the chat's terminals when the session is terminated. The weak pointer keeps this
  // callback from holding the table after the chat is gone.
  session->on_terminate([terminals = std::weak_ptr<AgentTerminalTable>(c.terminals)] {
    if (auto t = terminals.lock()) t->close_all();
  });
  c.conn = RpcConnection::start(proc);
  feed_inbox<Input>(session, c.conn, c.inbox);

  // From here on, the function is left through this, so that the terminals and the process do not
  // outlive the chat. Without a text the end is quiet, as after a Close.
  auto finish = [&](std::optional<std::string> fatal) {
    if (fatal) c.append(AgentEvent{ev::Error{*fatal, true}});
    c.terminals->close_all();
    proc->kill();
  };

  // Start-up: initialize (at most 20 s), then the session. Close and the
  // agent's end are honoured in every wait.
  co_await send_request(c, ReplyTag::initialize, "initialize", init_params());
  // Fixed once, so messages that arrive in between do not extend the time for "initialize".
  const auto init_deadline = std::chrono::steady_clock::now() + initialize_limit(kInitializeLimit);
  bool initialized = false;
  json_ns::value agent_caps;
  for (;;) {
    // The outer optional is empty when the time ran out, the inner one when the inbox is closed.
    // After a timeout the loop starts again and the check of the remaining time ends the chat.
    std::optional<std::optional<Input>> got;
    if (!initialized) {
      auto left = init_deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        co_return finish(c.agent_name + " did not answer \"initialize\" within 20 seconds.");
      }
      got = co_await async::with_timeout(left, c.inbox->receive());
      if (!got) continue;
    } else {
      got.emplace(co_await c.inbox->receive());
    }
    if (!*got) co_return finish(std::nullopt);
    Input in = std::move(**got);
    if (auto* cmd = std::get_if<SessionCommand>(&in)) {
      // Looked at before the queue, so a Close takes effect during the opening or a setting change
      // as well.
      if (std::holds_alternative<command::Close>(*cmd)) {
        if (c.session->terminated()) co_return finish(std::string(kKilledText));
        co_return finish(std::nullopt);
      }
      // Taken in the order queued, once the chat is ready and no setting
      // change is in flight.
      if (!c.ready || c.setting_busy) {
        c.deferred.push_back(std::move(*cmd));
        continue;
      }
      co_await handle_command(c, std::move(*cmd));
    } else if (std::holds_alternative<AgentGone>(in)) {
      co_return finish(stopped_text(c));
    } else if (auto* call = std::get_if<RpcCall>(&std::get<Incoming>(in))) {
      co_await handle_call(c, std::move(*call));
    } else {
      auto& answer = std::get<RoutedAnswer>(std::get<Incoming>(in));
      auto it = c.requests.find(answer.id);
      if (it == c.requests.end()) continue;
      // Moved out and erased before the switch, because the steps there send new requests and so
      // add to the same map.
      Reply reply = std::move(it->second);
      c.requests.erase(it);
      reply.result = std::move(answer.result);
      // Answers that never came: the end of the agent is reported next.
      if (std::holds_alternative<RpcError>(reply.result) && c.conn->ended()) continue;
      Reply* r = &reply;
      const RpcError* err = std::get_if<RpcError>(&r->result);
      switch (r->tag) {
        case ReplyTag::initialize: {
          if (err) co_return finish(fmt::format("{} could not start: {}", c.agent_name, err->message));
          // Lifts the time limit; later waits, such as for the session, have none.
          initialized = true;
          c.init_result = std::get<json_ns::value>(r->result);
          if (const auto* ac = member(std::get<json_ns::value>(r->result), "agentCapabilities")) agent_caps = *ac;
          json_ns::object params = session_params(c.workspace->root().string(), c.tools_server);
          std::string method = "session/new";
          if (start.agent_session_id) {
            // Added first for all ways of continuing. The choice then follows what the agent
            // offers: fork if wanted, else resume, else load. Fork and resume need just the member
            // to be present, while "loadSession" must be true.
            params["sessionId"] = *start.agent_session_id;
            const json_ns::value* sc = member(agent_caps, "sessionCapabilities");
            if (start.fork && sc && member(*sc, "fork")) {
              method = "session/fork";
            } else if (!start.fork && sc && member(*sc, "resume")) {
              method = "session/resume";
            } else if (!start.fork && member(agent_caps, "loadSession") &&
                       member(agent_caps, "loadSession")->is_bool() && member(agent_caps, "loadSession")->get_bool()) {
              method = "session/load";
              // The replayed conversation keeps its user turns.
              c.translate->record_user_chunks(true);
            } else {
              // A "session/new" names no earlier session, so the id is taken out again.
              params.erase("sessionId");
              c.append(AgentEvent{ev::Meta{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           c.agent_name + " cannot continue an earlier conversation; this is a new one."}});
            }
          }
          co_await send_request(c, ReplyTag::session, method, std::move(params));
          break;
        }
        case ReplyTag::session: {
          // Ends the recording begun for "session/load", on success and on failure alike; the
          // replay comes before this answer in the inbox.
          c.translate->record_user_chunks(false);
          // At this point the code kRequestFailed is read as a missing sign-in, and the message
          // lists the methods from the answer to "initialize".
          if (err && err->code == kRequestFailed) co_return finish(sign_in_message(c.init_result));
          if (err) co_return finish(fmt::format("{} could not open the session: {}", c.agent_name, err->message));
          const auto& v = std::get<json_ns::value>(r->result);
          c.session_answer = v;
          // An answer that leaves out the id, as may happen when an earlier session is continued,
          // falls back to the id that was asked for.
          c.session_id = text_of(v, "sessionId").value_or(start.agent_session_id.value_or(""));
          ev::Meta m;
          m.agent_session_id = c.session_id;
          c.append(AgentEvent{m});
          co_await begin_initial_settings(c);
          break;
        }
        case ReplyTag::initial_mode: {
          // A refused mode does not stop the opening; the agent's current value stays in the list.
          // The model below is treated alike.
          if (!err) set_current_value(c.opts, r->id, r->value);
          co_await initial_model_step(c);
          break;
        }
        case ReplyTag::initial_model: {
          if (!err) set_current_value(c.opts, r->id, r->value);
          co_await finish_initial_settings(c);
          break;
        }
        case ReplyTag::prompt: {
          c.prompt_running = false;
          c.journal().flush_pending(true);
          // Done before TurnEnd is appended, so the terminals' latest output stands within the
          // turn it belongs to.
          for (auto& e : c.translate->refresh_terminal_tools()) c.append(std::move(e));
          if (err) {
            // Not fatal, unlike the errors that go through `finish`: the turn ends with "error"
            // and the chat is ready for the next prompt.
            c.append(AgentEvent{ev::Error{err->message, false}});
            c.append(AgentEvent{ev::TurnEnd{"error"}});
          } else {
            c.append(AgentEvent{ev::TurnEnd{text_or(std::get<json_ns::value>(r->result), "stopReason", "end_turn")}});
          }
          c.append(records::status_event("ready"));
          break;
        }
        case ReplyTag::set_mode:
        case ReplyTag::set_option: {
          setting_answered(c, *r);
          // Cleared after a failure too, and before run_deferred, which would otherwise leave the
          // waiting commands in the queue.
          c.setting_busy = false;
          co_await run_deferred(c);
          break;
        }
      }
    }
  }
}

ChatDriver acp_driver(std::shared_ptr<PermissionAsker> asker) {
  return [asker](std::shared_ptr<RunningSession> s, AgentLaunch l, StartOutcome o) {
    // The lambda is no coroutine itself, and run_acp_chat takes its arguments by value, so a
    // running chat does not depend on the lambda. Chats started by one driver share the asker.
    return run_acp_chat(std::move(s), std::move(l), std::move(o), asker);
  };
}

}  // namespace j8::acp
