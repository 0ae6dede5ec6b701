#include "j8-acp/client/acp_driver.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/model/helpers.hpp"
#include "j8-acp/rpc/json_rpc.hpp"

namespace j8::acp {

namespace asio = boost::asio;
namespace ev = records::event;
namespace json_ns = boost::json;
using records::AgentEvent;

// ---- grants ----

void GrantBook::add_ticket(const std::string& kind, const std::string& target, Clock::time_point now) {
  std::lock_guard lock(m_);
  tickets_.push_back({kind, target, now});
}

bool GrantBook::take_ticket(const std::string& kind, const std::string& target, Clock::time_point now) {
  std::lock_guard lock(m_);
  std::erase_if(tickets_, [&](const Ticket& t) { return now - t.at >= kGrantLifetime; });
  auto it = std::find_if(tickets_.begin(), tickets_.end(),
                         [&](const Ticket& t) { return t.kind == kind && t.target == target; });
  if (it == tickets_.end()) return false;
  tickets_.erase(it);
  return true;
}

void GrantBook::remember(const std::string& kind, const std::string& target) {
  std::lock_guard lock(m_);
  always_.insert(kind + '\n' + target);
}

bool GrantBook::remembered(const std::string& kind, const std::string& target) const {
  std::lock_guard lock(m_);
  return always_.count(kind + '\n' + target) > 0;
}

// ---- reading the agent's JSON: a wrong type counts as absent ----

namespace {

const json_ns::value* member(const json_ns::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(name);
}

std::optional<std::string> text_of(const json_ns::value& v, std::string_view name) {
  const auto* m = member(v, name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

std::string text_or(const json_ns::value& v, std::string_view name, std::string fallback = {}) {
  return text_of(v, name).value_or(std::move(fallback));
}

std::optional<std::uint64_t> uint_of(const json_ns::value& v, std::string_view name) {
  const auto* m = member(v, name);
  if (!m) return std::nullopt;
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
  return std::nullopt;
}

const json_ns::array* array_of(const json_ns::value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m && m->is_array() ? &m->get_array() : nullptr;
}

}  // namespace

records::ToolContent acp_tool_content(const json_ns::value& item, bool* known, const TerminalTable* terminals) {
  *known = true;
  const std::string type = text_or(item, "type");
  if (type == "content") {
    const json_ns::value* inner = member(item, "content");
    if (inner) {
      const std::string t = text_or(*inner, "type");
      if (t == "image") return {records::content::Image{text_or(*inner, "mimeType"), text_or(*inner, "data")}};
      if (t == "text") return {records::content::Text{text_or(*inner, "text")}};
    }
  } else if (type == "diff") {
    return {records::content::Diff{text_or(item, "path"), text_of(item, "oldText"), text_or(item, "newText")}};
  } else if (type == "terminal") {
    records::content::Terminal t{"", std::nullopt};
    if (auto snap = terminals ? terminals->snapshot(text_or(item, "terminalId")) : std::nullopt) {
      t.output = std::move(snap->output);
      if (snap->exit) t.exit_code = snap->exit->code;
    }
    return {std::move(t)};
  }
  *known = false;
  return {};
}

namespace {

std::optional<std::vector<records::ToolContent>> contents_of(const json_ns::value& v,
                                                             const TerminalTable* terminals = nullptr) {
  const auto* a = array_of(v, "content");
  if (!a) return std::nullopt;
  std::vector<records::ToolContent> out;
  for (const auto& item : *a) {
    bool known = false;
    auto c = acp_tool_content(item, &known, terminals);
    if (known) out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::vector<records::Location>> locations_of(const json_ns::value& v) {
  const auto* a = array_of(v, "locations");
  if (!a) return std::nullopt;
  std::vector<records::Location> out;
  for (const auto& l : *a) {
    if (auto p = text_of(l, "path")) out.push_back({*p, uint_of(l, "line")});
  }
  return out;
}

std::optional<std::string> input_of(const json_ns::value& v) {
  const auto* raw = member(v, "rawInput");
  if (!raw || raw->is_null()) return std::nullopt;
  if (auto cmd = text_of(*raw, "command")) return cmd;
  if (raw->is_string()) return std::string(raw->get_string());
  return json::write_compact(*raw);
}

}  // namespace

std::vector<AgentEvent> UpdateTranslator::translate(const json_ns::value& u) {
  std::vector<AgentEvent> out;
  const std::string kind = text_or(u, "sessionUpdate");
  auto chunk_text = [&]() -> std::optional<std::string> {
    const auto* c = member(u, "content");
    if (!c || text_or(*c, "type") != "text") return std::nullopt;
    return text_or(*c, "text");
  };
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk" || kind == "user_message_chunk") {
    auto t = chunk_text();
    if (!t) return out;
    const char prefix = kind[0] == 'u' ? 'u' : kind == "agent_message_chunk" ? 'a' : 't';
    std::string id = text_of(u, "messageId").value_or(fmt::format("{}{}", prefix, turn_));
    if (kind == "agent_message_chunk") out.push_back(AgentEvent{ev::Text{id, *t}});
    if (kind == "agent_thought_chunk") out.push_back(AgentEvent{ev::Thought{id, *t}});
    if (kind == "user_message_chunk") out.push_back(AgentEvent{ev::User{id, *t, std::nullopt}});
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    ev::Tool t;
    t.id = text_or(u, "toolCallId");
    t.title = text_of(u, "title");
    t.kind = text_of(u, "kind");
    t.status = text_of(u, "status");
    if (kind == "tool_call") {
      if (!t.kind) t.kind = "other";
      if (!t.status) t.status = "pending";
    }
    t.content = contents_of(u, terminals_.get());
    t.locations = locations_of(u);
    t.input = input_of(u);
    out.push_back(AgentEvent{std::move(t)});
  } else if (kind == "plan") {
    ev::Plan p;
    if (const auto* a = array_of(u, "entries")) {
      for (const auto& e : *a) {
        p.entries.push_back({text_or(e, "content"), text_or(e, "status", "pending"), text_of(e, "priority")});
      }
    }
    out.push_back(AgentEvent{std::move(p)});
  } else if (kind == "available_commands_update") {
    ev::Commands c;
    if (const auto* a = array_of(u, "availableCommands")) {
      for (const auto& e : *a) c.commands.push_back({text_or(e, "name"), text_of(e, "description")});
    }
    out.push_back(AgentEvent{std::move(c)});
  } else if (kind == "session_info_update") {
    ev::Meta m;
    m.title = text_of(u, "title");
    if (m.title) out.push_back(AgentEvent{std::move(m)});
  } else if (kind == "usage_update") {
    auto used = uint_of(u, "used");
    auto size = uint_of(u, "size");
    if (used && size) {
      ev::Usage usage{*used, *size, std::nullopt};
      if (const auto* cost = member(u, "cost"); cost && cost->is_object()) {
        if (const auto* amount = cost->get_object().if_contains("amount"); amount && amount->is_number()) {
          usage.cost_usd = amount->to_number<double>();
        }
      }
      out.push_back(AgentEvent{usage});
    }
  }
  return out;
}

std::vector<records::ConfigOption> acp_config_options(const json_ns::value& r) {
  std::vector<records::ConfigOption> out;
  if (const auto* modes = member(r, "modes"); modes && modes->is_object()) {
    records::ConfigOption o{"mode", "Mode", std::string("mode"), text_or(*modes, "currentModeId"), {}};
    if (const auto* a = array_of(*modes, "availableModes")) {
      for (const auto& m : *a) {
        std::string id = text_or(m, "id"), name = text_or(m, "name", id);
        if (is_bypass_mode(id) || is_bypass_mode(name)) continue;
        o.options.push_back({id, name, text_of(m, "description")});
      }
    }
    if (is_bypass_mode(o.current_value)) o.current_value.clear();
    out.push_back(std::move(o));
  }
  if (const auto* a = array_of(r, "configOptions")) {
    for (const auto& c : *a) {
      records::ConfigOption o{text_or(c, "id"), text_or(c, "name"), text_of(c, "category"),
                              text_or(c, "currentValue"), {}};
      if (const auto* vs = array_of(c, "options")) {
        for (const auto& v : *vs) {
          std::string value = text_or(v, "value");
          if (o.category == "mode" && is_bypass_mode(value)) continue;
          o.options.push_back({value, text_or(v, "name", value), text_of(v, "description")});
        }
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

std::string sign_in_message(const json_ns::value& init) {
  std::string names;
  if (const auto* a = array_of(init, "authMethods")) {
    for (const auto& m : *a) {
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
  for (auto& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (lower.find("plan") != std::string::npos || lower.find("read") != std::string::npos) return 1;
  for (const char* w : {"acceptedits", "accept_edits", "accept-edits", "auto-edit"}) {
    if (lower.find(w) != std::string::npos) return 2;
  }
  return 0;
}

// ---- the driver ----

namespace {

enum class ReplyTag { initialize, session, prompt, set_mode, set_option };

struct AgentGone {};
struct Reply {
  ReplyTag tag;
  RpcResult result;
  std::string id, value;  // of a setting change
};
using Input = std::variant<SessionCommand, Incoming, AgentGone>;
using Inbox = async::Channel<Input>;

// One of a chat's waiting jobs (a question, a write, a command, a wait),
// counted while it lives.
class JobSlot {
 public:
  explicit JobSlot(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) {}
  JobSlot(JobSlot&& o) noexcept : n_(std::move(o.n_)) {}
  JobSlot(const JobSlot&) = delete;
  ~JobSlot() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

std::optional<JobSlot> take_job_slot(const std::shared_ptr<std::atomic<std::size_t>>& n) {
  if (n->fetch_add(1) >= kMaxJobs) {
    n->fetch_sub(1);
    return std::nullopt;
  }
  return JobSlot(n);
}

struct Chat {
  std::shared_ptr<RunningSession> session;
  std::shared_ptr<RpcConnection> conn;
  std::shared_ptr<PermissionAsker> asker;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<GrantBook> grants = std::make_shared<GrantBook>();
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<TerminalTable> terminals = std::make_shared<TerminalTable>();
  std::string agent_name;
  std::string session_id;
  std::vector<records::ConfigOption> config;
  UpdateTranslator translate{terminals};
  bool prompt_running = false;
  std::map<std::uint64_t, Reply> requests;  // sent, by id
  std::shared_ptr<std::atomic<std::size_t>> jobs = std::make_shared<std::atomic<std::size_t>>(0);
  json_ns::value init_result;

  SessionJournal& journal() { return session->journal(); }
  void append(AgentEvent e) { journal().append(std::move(e)); }
};

// Built outside the coroutines: GCC 12 cannot compile initializer lists in
// a coroutine's body.
json_ns::value init_params() {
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

json_ns::object session_params(const std::string& cwd) {
  json_ns::object o;
  o["cwd"] = cwd;
  o["mcpServers"] = json_ns::array();
  return o;
}

std::vector<records::PermissionOption> grant_options() {
  return {{"allow", "Allow once", "allow_once"}, {"deny", "Reject", "reject_once"}};
}

std::optional<std::string> pick_option(const std::vector<records::PermissionOption>& options, std::string_view a,
                                       std::string_view b) {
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
  out.push_back({records::content::Diff{wp.display, std::move(old), text::truncate_with_note(content, kPreviewNewText)}});
  return out;
}

// The answer comes through the inbox in the agent's order, behind the
// updates the agent sent before it.
asio::awaitable<void> send_request(Chat& c, ReplyTag tag, std::string method, json_ns::value params,
                                   std::string id = {}, std::string value = {}) {
  std::uint64_t rid = co_await c.conn->send_routed(std::move(method), std::move(params));
  c.requests[rid] = Reply{tag, {}, std::move(id), std::move(value)};
}

template <class Src, class Wrap>
asio::awaitable<void> pump(std::shared_ptr<Src> src, std::shared_ptr<Inbox> inbox, Wrap wrap,
                           std::optional<Input> at_end) {
  while (auto v = co_await src->receive()) inbox->try_send(wrap(std::move(*v)));
  if (at_end) inbox->try_send(std::move(*at_end));
}

// The grant of an edit or a command. `target` is the resolved path or the
// command text; `plain` says whether accept-edits covers it.
asio::awaitable<std::optional<std::string>> require_grant(std::shared_ptr<RunningSession> session,
                                                          std::shared_ptr<GrantBook> grants,
                                                          std::shared_ptr<PermissionAsker> asker, std::string kind,
                                                          std::string target, bool plain, std::string title,
                                                          std::optional<std::string> detail,
                                                          std::optional<std::vector<records::ToolContent>> content) {
  const std::uint8_t mode = session->control().mode_class();
  if (mode == 2 && kind == "edit" && plain) co_return std::nullopt;
  if (mode == 1 && (kind == "edit" || kind == "execute")) {
    co_return std::string("forbidden: this chat is read-only (plan mode)");
  }
  if (grants->take_ticket(kind, target)) co_return std::nullopt;
  ev::Permission q;
  q.id = "j8-" + random_hex_id(5);
  q.approval_id = q.id;
  q.title = std::move(title);
  q.kind = kind;
  q.detail = render_change_preview(detail, content);
  q.content = std::move(content);
  q.options = grant_options();
  auto chosen = co_await session->control().ask(*asker, std::move(q));
  if (chosen == "allow") co_return std::nullopt;
  co_return std::string("forbidden: the person did not allow this");
}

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
  if (auto r = c.workspace->read_text(wp); r.index() == 0) old = std::get<0>(r);
  auto diff = diff_of(wp, old, *content);
  auto workspace = c.workspace;
  auto grants = c.grants;
  auto asker = c.asker;
  auto slot = take_job_slot(c.jobs);
  async::spawn([](JobSlot, std::shared_ptr<RunningSession> session, std::shared_ptr<RpcConnection> conn,
                  std::shared_ptr<Workspace> ws, std::shared_ptr<GrantBook> grants,
                  std::shared_ptr<PermissionAsker> asker, json_ns::value id, std::string path, std::string content,
                  WorkspacePath wp, std::vector<records::ToolContent> diff) -> asio::awaitable<void> {
    const std::string name = wp.parts.back();
    auto refused = co_await require_grant(session, grants, asker, "edit", wp.display,
                                          is_plain_workspace_write(wp.parts), "Write " + name, wp.display,
                                          std::move(diff));
    if (refused) co_return (void)co_await conn->respond_error(id, kRequestFailed, *refused);
    // The rules again, after the wait: the path may have changed meanwhile.
    auto again = ws->resolve(path, true);
    if (auto* e = std::get_if<std::string>(&again)) co_return (void)co_await conn->respond_error(id, kRequestFailed, *e);
    if (auto err = ws->write_text(std::get<WorkspacePath>(again), content)) {
      co_return (void)co_await conn->respond_error(id, kRequestFailed, *err);
    }
    co_await conn->respond(id, json_ns::object{});
  }(std::move(*slot), session, conn, workspace, grants, asker, *call.id, *path, std::move(*content), std::move(wp),
    std::move(diff)));
}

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
  result["content"] = select_lines(std::get<0>(r), uint_of(call.params, "line"), uint_of(call.params, "limit"));
  co_await c.conn->respond(*call.id, std::move(result));
}

// The agent's own question. Plan refuses changes, accept-edits allows plain
// edits inside the folder, an "always" answer of the same kind and target
// allows; otherwise the person is asked.
asio::awaitable<void> handle_permission(Chat& c, RpcCall call) {
  const json_ns::value empty;
  const json_ns::value* tc = member(call.params, "toolCall");
  if (!tc) tc = &empty;
  std::vector<records::PermissionOption> options;
  if (const auto* a = array_of(call.params, "options")) {
    for (const auto& o : *a) options.push_back({text_or(o, "optionId"), text_or(o, "name"), text_or(o, "kind")});
  }
  const std::string kind = text_or(*tc, "kind", "other");
  auto locations = locations_of(*tc).value_or(std::vector<records::Location>{});
  // The target: the command text, or the sorted resolved paths.
  std::vector<std::string> paths;
  bool plain = !locations.empty();
  for (const auto& l : locations) {
    auto r = c.workspace->resolve(l.path, true);
    if (auto* wp = std::get_if<WorkspacePath>(&r)) {
      paths.push_back(wp->display);
      plain = plain && is_plain_workspace_write(wp->parts);
    } else {
      paths.push_back(l.path);
      plain = false;
    }
  }
  std::sort(paths.begin(), paths.end());
  std::string target;
  if (auto cmd = input_of(*tc); kind == "execute" && cmd) {
    target = *cmd;
  } else {
    for (const auto& p : paths) target += p + '\n';
  }
  const bool changes = kind == "edit" || kind == "delete" || kind == "move" || kind == "execute";
  const std::uint8_t mode = c.session->control().mode_class();
  if (mode == 1 && changes) {
    co_return (void)co_await c.conn->respond(*call.id, answer_with(pick_option(options, "reject_once", "reject_always")));
  }
  if ((mode == 2 && kind == "edit" && plain) || c.grants->remembered(kind, target)) {
    co_return (void)co_await c.conn->respond(*call.id, answer_with(pick_option(options, "allow_once", "allow_always")));
  }
  ev::Permission q;
  q.id = "p-" + random_hex_id(5);
  q.approval_id = q.id;
  q.tool_id = text_of(*tc, "toolCallId");
  q.title = text_or(*tc, "title", "The agent asks for permission");
  q.kind = kind;
  q.content = contents_of(*tc);
  q.detail = render_change_preview(input_of(*tc), q.content);
  q.options = options;
  auto slot = take_job_slot(c.jobs);
  async::spawn([](JobSlot, std::shared_ptr<RunningSession> session, std::shared_ptr<RpcConnection> conn,
                  std::shared_ptr<GrantBook> grants, std::shared_ptr<PermissionAsker> asker, json_ns::value id,
                  ev::Permission q, std::string kind, std::string target) -> asio::awaitable<void> {
    auto options = q.options;
    auto chosen = co_await session->control().ask(*asker, std::move(q));
    if (chosen && *chosen != kNoRejectOption) {
      auto it = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.id == *chosen; });
      const std::string okind = it == options.end() ? "" : it->kind;
      if (okind == "allow_always") grants->remember(kind, target);
      // The agent may then do what it asked for through J8: that one edit
      // or command, not any other.
      if ((okind == "allow_once" || okind == "allow_always") && (kind == "edit" || kind == "execute")) {
        if (kind == "execute") {
          grants->add_ticket(kind, target);
        } else {
          std::string_view rest = target;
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
  TerminalTable::Spec spec;
  spec.command = *command;
  if (const auto* a = array_of(call.params, "args")) {
    for (const auto& x : *a) {
      if (x.is_string()) spec.args.emplace_back(x.get_string());
    }
  }
  spec.cwd = c.workspace->root();
  if (auto cwd = text_of(call.params, "cwd")) {
    auto r = c.workspace->resolve(*cwd, false);
    if (auto* e = std::get_if<std::string>(&r)) {
      // The working folder itself is a valid place to run in.
      std::filesystem::path p(*cwd);
      if (p.lexically_normal() != c.workspace->root() && p.lexically_normal() != c.workspace->root() / "") {
        co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed, *e);
      }
    } else {
      spec.cwd = std::get<WorkspacePath>(r).display;
    }
  }
  std::vector<std::string> unlisted;
  if (const auto* a = array_of(call.params, "env")) {
    for (const auto& x : *a) {
      auto name = text_of(x, "name");
      auto value = text_of(x, "value");
      if (!name || !value) continue;
      if (is_refused_command_variable(*name)) {
        co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed,
                                                       "forbidden: J8 does not set " + *name + " for commands");
      }
      if (!is_allowed_command_variable(*name)) unlisted.push_back(*name);
      spec.env.emplace_back(*name, *value);
    }
  }
  if (auto limit = uint_of(call.params, "outputByteLimit")) {
    spec.output_limit = std::clamp<std::uint64_t>(*limit, kTerminalOutputMin, kTerminalOutputDefault);
  }
  if (!c.terminals->reserve()) {
    co_return (void)co_await c.conn->respond_error(*call.id, kRequestFailed,
                                                   "busy: too many terminals are open in this chat");
  }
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
                  std::shared_ptr<TerminalTable> terminals, json_ns::value id, TerminalTable::Spec spec,
                  std::string line, std::string detail, bool unlisted) -> asio::awaitable<void> {
    std::optional<std::string> refused;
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
      terminals->give_back();
      co_return (void)co_await conn->respond_error(id, kRequestFailed, *refused);
    }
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
    co_return (void)co_await c.conn->respond(*call.id, terminal_output_answer(*snap));
  }
  if (call.method == "terminal/kill") {
    c.terminals->kill(tid);
    co_return (void)co_await c.conn->respond(*call.id, json_ns::object{});
  }
  if (call.method == "terminal/release") {
    c.terminals->release(tid);
    co_return (void)co_await c.conn->respond(*call.id, json_ns::object{});
  }
  // wait_for_exit: a job of its own, as the command may run long.
  auto slot = take_job_slot(c.jobs);
  async::spawn([](JobSlot, std::shared_ptr<RpcConnection> conn, std::shared_ptr<TerminalTable> terminals,
                  json_ns::value id, std::string tid) -> asio::awaitable<void> {
    auto x = co_await terminals->wait_for_exit(tid);
    if (!x) co_return (void)co_await conn->respond_error(id, -32602, "not_found: no such terminal");
    co_await conn->respond(id, exit_answer(*x));
  }(std::move(*slot), c.conn, c.terminals, *call.id, tid));
}

asio::awaitable<void> handle_call(Chat& c, RpcCall call) {
  if (call.method == "session/update") {
    if (const auto* u = member(call.params, "update")) {
      const std::string kind = text_or(*u, "sessionUpdate");
      if (kind == "current_mode_update" || kind == "config_option_update") {
        // The agent changed a setting itself: the chat's list follows (a
        // mode that skips questions shows as none), J8's own rules do not.
        if (kind == "current_mode_update") {
          std::string mode = text_or(*u, "currentModeId");
          if (is_bypass_mode(mode)) mode.clear();
          for (auto& o : c.config) {
            if (o.id == "mode") o.current_value = mode;
          }
        } else {
          json_ns::object wrapped;
          if (const auto* opts = member(*u, "configOptions")) wrapped["configOptions"] = *opts;
          auto fresh = acp_config_options(json_ns::value(std::move(wrapped)));
          std::erase_if(c.config, [](const auto& o) { return o.id != "mode"; });
          c.config.insert(c.config.end(), fresh.begin(), fresh.end());
        }
        c.append(AgentEvent{ev::Config{c.config}});
        co_return;
      }
      for (auto& e : c.translate.translate(*u)) c.append(std::move(e));
    }
    co_return;
  }
  if (!call.id) co_return;
  if (call.method == "session/request_permission" || call.method == "fs/write_text_file" ||
      call.method == "terminal/create" || call.method == "terminal/wait_for_exit") {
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
  co_await c.conn->respond_error(*call.id, kMethodNotFound, kNotHandled);
}

json_ns::value prompt_blocks(const command::Prompt& p) {
  json_ns::array blocks;
  if (!p.text.empty()) blocks.push_back(json_ns::object{{"type", "text"}, {"text", p.text}});
  for (const auto& i : p.images) {
    blocks.push_back(json_ns::object{{"type", "image"}, {"mimeType", i.mime}, {"data", i.data}});
  }
  return blocks;
}

std::string stopped_text(Chat& c) {
  if (c.session->terminated()) return c.agent_name + " was stopped by the kill switch.";
  std::string err = c.conn->agent().captured_error_output();
  std::string_view tail = text::trim_white_space(err);
  if (tail.size() > 400) tail = tail.substr(text::floor_char_boundary(tail, tail.size() - 400));
  if (tail.empty()) return c.agent_name + " stopped.";
  return fmt::format("{} stopped: {}", c.agent_name, tail);
}

}  // namespace

asio::awaitable<void> run_acp_chat(std::shared_ptr<RunningSession> session, AgentLaunch launch, StartOutcome start,
                                   std::shared_ptr<PermissionAsker> asker) {
  Chat c;
  c.session = session;
  c.asker = std::move(asker);
  c.agent_name = launch.agent_name;
  c.inbox = std::make_shared<Inbox>(0);
  c.append(records::status_event("starting"));
  const std::string cwd = session->journal().summary().cwd;
  auto ws = Workspace::open(cwd);
  if (!ws) {
    c.append(AgentEvent{ev::Error{fmt::format("The working folder {} does not exist.", cwd), true}});
    co_return;
  }
  c.workspace = std::make_shared<Workspace>(std::move(*ws));
  std::shared_ptr<AgentProcess> proc;
  try {
    proc = AgentProcess::spawn(AgentSpawn{launch.program, launch.args, c.workspace->root(), launch.path_value,
                                          launch.env_add, {}});
  } catch (const std::exception& e) {
    c.append(AgentEvent{ev::Error{e.what(), true}});
    co_return;
  }
  session->register_process(proc);
  session->on_terminate([terminals = std::weak_ptr<TerminalTable>(c.terminals)] {
    if (auto t = terminals.lock()) t->close_all();
  });
  c.conn = RpcConnection::start(proc);
  auto commands = std::shared_ptr<async::Channel<SessionCommand>>(session, &session->commands());
  async::spawn(pump(commands, c.inbox, [](SessionCommand x) { return Input{std::move(x)}; },
                    Input{SessionCommand{command::Close{}}}));
  auto incoming = std::shared_ptr<async::Channel<Incoming>>(c.conn, &c.conn->incoming());
  async::spawn(pump(incoming, c.inbox, [](Incoming x) { return Input{std::move(x)}; }, Input{AgentGone{}}));

  auto finish = [&](std::optional<std::string> fatal) {
    if (fatal) c.append(AgentEvent{ev::Error{*fatal, true}});
    c.terminals->close_all();
    proc->kill();
  };

  // Start-up: initialize (at most 20 s), then the session. Close and the
  // agent's end are honoured in every wait.
  co_await send_request(c, ReplyTag::initialize, "initialize", init_params());
  const auto init_deadline = std::chrono::steady_clock::now() + kInitializeLimit;
  bool initialized = false, ready = false;
  json_ns::value agent_caps;
  for (;;) {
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
      if (std::holds_alternative<command::Close>(*cmd)) {
        if (c.session->terminated()) co_return finish(c.agent_name + " was stopped by the kill switch.");
        co_return finish(std::nullopt);
      }
      if (!ready) {
        if (std::holds_alternative<command::Prompt>(*cmd)) {
          c.journal().mark_idle();
          c.append(AgentEvent{ev::Error{c.agent_name + " is still starting.", false}});
        }
        continue;
      }
      if (auto* p = std::get_if<command::Prompt>(cmd)) {
        c.translate.next_turn();
        c.prompt_running = true;
        c.append(records::status_event("working"));
        auto params = with_session(c.session_id);
        params["prompt"] = prompt_blocks(*p);
        co_await send_request(c, ReplyTag::prompt, "session/prompt", std::move(params));
      } else if (std::holds_alternative<command::Cancel>(*cmd)) {
        co_await c.conn->notify("session/cancel", with_session(c.session_id));
      } else if (auto* s = std::get_if<command::SetConfig>(cmd)) {
        auto params = with_session(c.session_id);
        if (s->id == "mode") {
          params["modeId"] = s->value;
          co_await send_request(c, ReplyTag::set_mode, "session/set_mode", std::move(params), s->id, s->value);
        } else {
          params["configId"] = s->id;
          params["value"] = s->value;
          co_await send_request(c, ReplyTag::set_option, "session/set_config_option", std::move(params), s->id,
                                s->value);
        }
      }
    } else if (std::holds_alternative<AgentGone>(in)) {
      co_return finish(stopped_text(c));
    } else if (auto* call = std::get_if<RpcCall>(&std::get<Incoming>(in))) {
      co_await handle_call(c, std::move(*call));
    } else {
      auto& answer = std::get<RoutedAnswer>(std::get<Incoming>(in));
      auto it = c.requests.find(answer.id);
      if (it == c.requests.end()) continue;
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
          initialized = true;
          c.init_result = std::get<json_ns::value>(r->result);
          if (const auto* ac = member(std::get<json_ns::value>(r->result), "agentCapabilities")) agent_caps = *ac;
          json_ns::object params = session_params(c.workspace->root().string());
          std::string method = "session/new";
          if (start.agent_session_id) {
            params["sessionId"] = *start.agent_session_id;
            const json_ns::value* sc = member(agent_caps, "sessionCapabilities");
            if (start.fork && sc && member(*sc, "fork")) {
              method = "session/fork";
            } else if (!start.fork && sc && member(*sc, "resume")) {
              method = "session/resume";
            } else if (!start.fork && member(agent_caps, "loadSession") &&
                       member(agent_caps, "loadSession")->is_bool() && member(agent_caps, "loadSession")->get_bool()) {
              method = "session/load";
            } else {
              params.erase("sessionId");
              c.append(AgentEvent{ev::Meta{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           c.agent_name + " cannot continue an earlier conversation; this is a new one."}});
            }
          }
          co_await send_request(c, ReplyTag::session, method, std::move(params));
          break;
        }
        case ReplyTag::session: {
          if (err && err->code == kRequestFailed) co_return finish(sign_in_message(c.init_result));
          if (err) co_return finish(fmt::format("{} could not open the session: {}", c.agent_name, err->message));
          const auto& v = std::get<json_ns::value>(r->result);
          c.session_id = text_of(v, "sessionId").value_or(start.agent_session_id.value_or(""));
          ev::Meta m;
          m.agent_session_id = c.session_id;
          c.append(AgentEvent{m});
          c.config = acp_config_options(v);
          if (!c.config.empty()) c.append(AgentEvent{ev::Config{c.config}});
          ready = true;
          c.append(records::status_event("ready"));
          break;
        }
        case ReplyTag::prompt: {
          c.prompt_running = false;
          c.journal().flush_pending(true);
          if (err) {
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
          if (err) {
            c.append(AgentEvent{ev::Error{fmt::format("{} refused the setting: {}", c.agent_name, err->message), false}});
            break;
          }
          for (auto& o : c.config) {
            if (o.id == r->id) {
              o.current_value = r->value;
              break;
            }
          }
          if (r->id == "mode") {
            const std::uint8_t cls = mode_class_of(r->value);
            const auto m = cls == 1 ? records::SessionMode::plan
                           : cls == 2 ? records::SessionMode::accept_edits
                                      : records::SessionMode::ask;
            c.session->control().set_mode_class(m);
            c.journal().set_mode(m);
          }
          c.append(AgentEvent{ev::Config{c.config}});
          break;
        }
      }
    }
  }
}

ChatDriver acp_driver(std::shared_ptr<PermissionAsker> asker) {
  return [asker](std::shared_ptr<RunningSession> s, AgentLaunch l, StartOutcome o) {
    return run_acp_chat(std::move(s), std::move(l), std::move(o), asker);
  };
}

}  // namespace j8::acp
