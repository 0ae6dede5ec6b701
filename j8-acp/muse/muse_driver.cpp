/*
 * Runs one chat with a Muse process over JSON-RPC: it starts the process, does the initialize
 * exchange, opens a session and then works through one inbox until the chat ends. User commands,
 * agent messages, approval choices and the end of the process all arrive there and are handled one
 * after another, so the shared Chat needs no lock. Permission questions wait in tasks of their own
 * and post the choice back to the inbox. Prompts queue until the session has started and no turn
 * runs. Handlers that return a bool give false once they have ended the chat.
 */
#include "j8-acp/muse/muse_driver.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/client/agent_start.hpp"
#include "j8-acp/model/helpers.hpp"
#include "j8-acp/muse/muse_translate.hpp"
#include "j8-acp/rpc/json_rpc.hpp"
#include "j8-acp/chat/start_limits.hpp"

namespace j8::acp::muse {

namespace asio = boost::asio;
namespace json_ns = boost::json;
namespace ev = records::event;
using records::AgentEvent;
using namespace json_members;

namespace {

constexpr std::string_view kQuestionRefused =
    "Muse asked a question that J8 cannot show yet. Say what it needs in your next message.";
constexpr std::string_view kLoginHint =
    " Sign in with `muse login` on this machine, then try again. J8 never handles the login.";

// A choice on its way to on_answer, posted by permission_task or by on_approval itself. Without an
// option_id it means that nothing was chosen, which becomes an abort or a rejection.
struct ApprovalAnswer {
  std::string approval_id;
  std::optional<std::string> option_id;
};
using Input = std::variant<SessionCommand, Incoming, ApprovalAnswer, AgentGone>;
using Inbox = async::Channel<Input>;

// What on_answer needs once the question is gone: the requirement id to send back, and the kind of
// each option by its id. Under kAbortKey the map holds a choice id instead of a kind.
struct PendingApproval {
  json_ns::value requirement;
  std::map<std::string, std::string> option_kinds;
};

// A start uses an id made here, a resume goes on under the given id, and a fork continues a copy
// under an id that Muse assigns.
enum class Opening { start, resume, fork };

// The state the handlers share. It lives in the frame of run_muse_chat and is passed by reference,
// so only coroutines awaited from there may use it; the spawned permission_task gets shared
// pointers instead.
struct Chat {
  std::shared_ptr<RunningSession> session;
  std::shared_ptr<PermissionAsker> asker;
  std::shared_ptr<RpcConnection> conn;
  std::shared_ptr<AgentProcess> proc;
  std::shared_ptr<Inbox> inbox;
  std::optional<Workspace> workspace;
  std::optional<AgentLaunch::ToolsServer> tools;
  ItemState items;
  std::optional<std::string> model, effort;
  Opening opening = Opening::start;
  std::string session_id;  // expected, then the one Muse reported
  // Ids of requests whose answers matter. on_reply compares each routed answer with them; an
  // answer to any other request changes nothing.
  std::optional<std::uint64_t> start_req, turn_req;
  std::deque<command::Prompt> prompts;
  // Approvals not yet decided. An entry goes when on_answer takes it or when Muse reports it
  // resolved, and whichever comes first makes the other a no-op.
  std::map<std::string, PendingApproval> approvals;
  // No turn is sent before started is set. turn_running lasts from the sending of turn/start to
  // its error reply or turn/completed.
  bool started = false, turn_running = false, closed_on_request = false;

  void append(AgentEvent e) { session->journal().append(std::move(e)); }
  void fatal(std::string message) { append(AgentEvent{ev::Error{std::move(message), true}}); }
  void note(std::string text) {
    ev::Meta m;
    m.note = std::move(text);
    append(AgentEvent{std::move(m)});
  }
};

// Makes an empty string count as absent, so an empty model or effort is not sent and an empty
// resume id leads to a new session.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Built outside the coroutines: GCC 12 cannot compile initializer lists in
// a coroutine's body.
json_ns::value initialize_params(bool tools) {
  json_ns::object info;
  info["name"] = "j8";
  info["title"] = "J8";
  info["version"] = "0.1.0";
  json_ns::array requested;
  // Asked for only when there is a tools server, which tools_config later describes in the session
  // request.
  if (tools) requested.push_back("sessionMcp");
  json_ns::object caps;
  caps["requestedCapabilities"] = std::move(requested);
  // Input dialogs are declared unsupported; on_question still answers a request that comes anyway.
  caps["userInputDialogs"] = false;
  json_ns::object o;
  o["clientInfo"] = std::move(info);
  o["capabilities"] = std::move(caps);
  return o;
}

json_ns::value tools_config(const AgentLaunch::ToolsServer& t) {
  json_ns::array args;
  for (const auto& a : t.args) args.push_back(json_ns::value(a));
  json_ns::object server;
  server["transport"] = "stdio";
  server["command"] = t.command;
  server["args"] = std::move(args);
  server["mode"] = "optional";
  json_ns::object servers;
  servers[t.name] = std::move(server);
  json_ns::object o;
  o["mcpServers"] = std::move(servers);
  return o;
}

json_ns::object with_session(const std::string& sid) {
  json_ns::object o;
  o["commandId"] = new_command_id();
  o["sessionId"] = sid;
  return o;
}

json_ns::value turn_params(const Chat& c, const command::Prompt& p) {
  json_ns::array input;
  json_ns::object text;
  text["type"] = "text";
  text["text"] = p.text;
  input.push_back(std::move(text));
  for (const auto& img : p.images) {
    json_ns::object o;
    o["type"] = "image";
    o["base64Data"] = img.data;
    o["mediaType"] = img.mime;
    input.push_back(std::move(o));
  }
  json_ns::object o = with_session(c.session_id);
  o["input"] = std::move(input);
  o["displayText"] = p.text;
  o["ifBusy"] = "queue";
  // Sent again with each turn, as the session request does not carry it.
  if (c.effort) o["reasoningEffort"] = *c.effort;
  return o;
}

// The common ending once initialize has succeeded. Its caller must then leave the main loop, or
// the end would be reported a second time.
asio::awaitable<void> end_report(Chat& c) {
  co_await end_agent_chat(*c.session, *c.proc, "Muse", c.closed_on_request);
  c.inbox->close();
}

// Drops the request id, so on_reply finds no match for the answer and passes over it, errors
// included.
asio::awaitable<void> send_ignored(Chat& c, std::string method, json_ns::value params) {
  co_await c.conn->send_routed(std::move(method), std::move(params));
}

// ---- approvals and questions ----

asio::awaitable<void> permission_task(std::shared_ptr<SessionControl> control, std::shared_ptr<PermissionAsker> asker,
                                      std::shared_ptr<Inbox> inbox, ev::Permission question, std::string approval_id) {
  // Holds no reference to Chat because it can wait longer than the chat lives. The choice goes
  // through the inbox, so the approvals map is touched only from the main loop.
  std::optional<std::string> chosen = co_await control->ask(*asker, std::move(question));
  inbox->try_send(Input{ApprovalAnswer{std::move(approval_id), std::move(chosen)}});
}

const json_ns::value& requirement_of(const json_ns::value& params) {
  // Static, because the function returns a reference that must outlive the call when the member is
  // absent. Otherwise the result points into params and lives only as long as they do.
  static const json_ns::value null_value;
  const auto* r = member(params, "currentRequirementId");
  return r ? *r : null_value;
}

// An approval that cannot be asked: its first abort or denied choice.
asio::awaitable<void> decline_unasked(Chat& c, const json_ns::value& params) {
  auto approval_id = text_of(params, "approvalId");
  const auto* choices = array_of(params, "availableChoices");
  // Without an id or a list of choices no decision can be built, so nothing is sent.
  if (!approval_id || !choices) co_return;
  for (const auto& choice : *choices) {
    auto decision = text_of(choice, "decision");
    if (decision != "abort" && decision != "denied") continue;
    if (auto id = text_of(choice, "choiceId")) {
      co_await send_ignored(c, "approval/decide", decide_params(c.session_id, *approval_id, requirement_of(params), *id));
    }
    co_return;
  }
}

asio::awaitable<void> on_approval(Chat& c, const json_ns::value& id, const json_ns::value& params) {
  // The request is acknowledged at once; the decision follows later as a separate approval/decide
  // call. Muse's request is therefore not left open while the user thinks.
  co_await c.conn->respond(id, json_ns::object());
  auto translated = approval_question(params);
  // Anything that cannot be translated is declined, as is an approval that comes while
  // kPendingApprovalsMax are waiting. This bounds the map and the number of waiting tasks.
  if (!translated || c.approvals.size() >= kPendingApprovalsMax) co_return co_await decline_unasked(c, params);
  const std::string approval_id = text_or(params, "approvalId");
  const std::string tool_kind = translated->question.kind.value_or("");
  const bool edit = tool_kind == "edit" || tool_kind == "move" || tool_kind == "delete";
  const bool execute = tool_kind == "execute";
  // Stays false when an edit names no path, so such an edit is put to the user.
  bool may_edit = false;
  if (edit) {
    if (auto path = text_at(params, {"subject", "path"})) {
      // Both tests must pass: resolve gives its first alternative and is_plain_write agrees.
      may_edit = c.workspace->resolve(*path, true).index() == 0 && c.workspace->is_plain_write(*path);
    }
  }
  std::optional<std::string> allow_once;
  for (const auto& o : translated->question.options) {
    // Only an option of kind "allow_once" is used for an automatic yes, so no lasting permission
    // is granted without the user.
    if (o.kind == "allow_once" && !allow_once) allow_once = o.id;
  }
  // Stored before any answer can be posted, since on_answer drops an answer whose approval it does
  // not find.
  c.approvals[approval_id] = PendingApproval{requirement_of(params), translated->option_kinds};
  const std::uint8_t mode = c.session->control().mode_class();
  // In mode class 2 an edit is allowed unasked only if its path passed both tests and a one-time
  // option exists; when one of these is lacking it goes on to the question.
  if (mode == 2 && edit && may_edit && allow_once) {
    // Takes the same road as a user's choice, so on_answer handles the lookup and the sending for
    // both.
    c.inbox->try_send(Input{ApprovalAnswer{approval_id, allow_once}});
    co_return;
  }
  // Plan mode refuses edits and commands; an approval of another kind, or of none, is still asked.
  if (mode == 1 && (edit || execute)) {
    c.note("Plan mode: J8 refused \"" + translated->question.title + "\" without asking.");
    c.inbox->try_send(Input{ApprovalAnswer{approval_id, std::nullopt}});
    co_return;
  }
  // Spawned rather than awaited, so the main loop goes on reading output and commands, a cancel
  // among them, while the question is open.
  async::spawn(permission_task(c.session->control_ptr(), c.asker, c.inbox, std::move(translated->question), approval_id));
}

asio::awaitable<void> on_answer(Chat& c, ApprovalAnswer a) {
  auto it = c.approvals.find(a.approval_id);
  if (it == c.approvals.end()) co_return;  // resolved or answered already
  // Moved out and erased before sending, so a second answer for this approval finds nothing.
  PendingApproval p = std::move(it->second);
  c.approvals.erase(it);
  std::optional<std::string> choice;
  // The choice must be among the options Muse offered and must not begin with "__", which keeps
  // internal keys such as an abort marker from being sent as a choice.
  if (a.option_id && !a.option_id->starts_with("__") && p.option_kinds.count(*a.option_id)) {
    choice = a.option_id;
  } else if (auto abort = p.option_kinds.find(std::string(kAbortKey));
             abort != p.option_kinds.end() && !abort->second.empty()) {
    choice = abort->second;
  } else {
    // The last resort is a reject option. With no choice, no abort entry and the options a:
    // "allow_once" and r: "reject_once", r is sent. The map is walked in key order, so among
    // several rejects the lowest id wins.
    for (const auto& [option, kind] : p.option_kinds) {
      if (kind.starts_with("reject")) {
        choice = option;
        break;
      }
    }
  }
  // With no abort or reject to fall back on nothing is sent; an allow is never put in place of a
  // missing choice.
  if (!choice) co_return;
  co_await send_ignored(c, "approval/decide", decide_params(c.session_id, a.approval_id, p.requirement, *choice));
}

void on_resolved(Chat& c, const json_ns::value& params) {
  auto approval_id = text_of(params, "approvalId");
  if (!approval_id) return;
  c.approvals.erase(*approval_id);
  // Withdraws the question under the approval id with "mu-" in front. An answer that
  // permission_task still posts finds no entry in the map and is dropped.
  c.session->control().withdraw_permission("mu-" + *approval_id);
}

asio::awaitable<void> on_question(Chat& c, const json_ns::value& id, const json_ns::value& params) {
  co_await c.conn->respond(id, json_ns::object());
  if (auto input_id = text_of(params, "userInputId")) {
    json_ns::object o = with_session(c.session_id);
    o["userInputId"] = *input_id;
    o["reason"] = "J8 cannot show questions yet";
    co_await send_ignored(c, "userInput/cancel", std::move(o));
  }
  // Written even when the request had no userInputId, so the user learns why Muse got no answer.
  // It is not marked fatal and the chat goes on.
  c.append(AgentEvent{ev::Error{std::string(kQuestionRefused), std::nullopt}});
}

// ---- the session and its turns ----

asio::awaitable<void> start_next_turn(Chat& c) {
  // Lets callers try after any event that may have cleared the way: one waiting prompt is sent, or
  // nothing happens.
  if (!c.started || c.turn_running || c.prompts.empty()) co_return;
  command::Prompt p = std::move(c.prompts.front());
  c.prompts.pop_front();
  // The id is kept to notice a refused turn. The turn counts as running from the sending, without
  // waiting for the reply, so a second prompt stays in the queue.
  c.turn_req = co_await c.conn->send_routed("turn/start", turn_params(c, p));
  c.turn_running = true;
  c.append(records::status_event("working"));
}

// The start reply; false when the chat ends.
asio::awaitable<bool> on_start_reply(Chat& c, const RpcResult& result) {
  if (const auto* err = std::get_if<RpcError>(&result)) {
    // The hint about signing in is added when the lowered message holds one of three words; "Not
    // authenticated", for example, matches "auth".
    const std::string lower = lower_for_words(err->message);
    const bool login = lower.find("login") != std::string::npos || lower.find("auth") != std::string::npos ||
                       lower.find("credential") != std::string::npos;
    c.fatal(fmt::format("Muse could not {} the session: {}{}", c.opening == Opening::start ? "start" : "open",
                        err->message, login ? kLoginHint : ""));
    co_await end_report(c);
    co_return false;
  }
  const auto& r = std::get<json_ns::value>(result);
  const std::string reported = text_at(r, {"session", "sessionId"}).value_or("");
  // A start or resume must come back with the id that was sent, or later calls would go to another
  // session. A fork is exempt because its id is first learned here.
  if (c.opening != Opening::fork && reported != c.session_id) {
    c.fatal("Muse answered with a different session than the one asked for.");
    co_await end_report(c);
    co_return false;
  }
  c.session_id = reported;
  ev::Meta m;
  m.agent_session_id = reported;
  c.append(AgentEvent{std::move(m)});
  if (auto model = text_at(r, {"session", "modelId"})) {
    ev::Meta mm;
    // Records the model Muse reports, which need not be the one asked for.
    mm.model = *model;
    c.append(AgentEvent{std::move(mm)});
  }
  if (c.opening != Opening::start) {
    c.note(c.opening == Opening::resume ? "Continuing an earlier Muse conversation."
                                        : "Continuing a copy of an earlier Muse conversation; the original is untouched.");
    // Old items are written before "ready" and before any new turn, so the journal keeps the order
    // of the conversation. They use the same ItemState as live items.
    for (auto& e : history_events(c.items, at_path(r, {"history", "items"}))) c.append(std::move(e));
    // Only the request for a new session carries the approval mode, so a resumed or copied one
    // gets it here, before a turn may start.
    json_ns::object mode = with_session(c.session_id);
    mode["mode"] = "promptUnmatched";
    co_await send_ignored(c, "session/setApprovalMode", std::move(mode));
    if (c.opening == Opening::fork) {
      // The fork request carried no permission profile; this resume of the copy sets it. Items are
      // excluded because the history was appended above.
      json_ns::object resume = with_session(c.session_id);
      resume["excludeItems"] = true;
      resume["permissionProfile"] = ":ask-me";
      co_await send_ignored(c, "session/resume", std::move(resume));
    }
  }
  // Opens the way for turns; on_reply then sends the first prompt that was queued during the
  // start.
  c.started = true;
  c.append(records::status_event("ready"));
  co_return true;
}

// A routed answer; false when the chat ends.
asio::awaitable<bool> on_reply(Chat& c, RoutedAnswer a) {
  const RpcError* err = std::get_if<RpcError>(&a.result);
  if (err && c.conn->ended()) co_return true;  // the end is reported next
  if (c.start_req && a.id == *c.start_req) {
    c.start_req.reset();
    if (!co_await on_start_reply(c, a.result)) co_return false;
  } else if (c.turn_req && a.id == *c.turn_req) {
    c.turn_req.reset();
    // A good reply only clears the id, as the turn runs on until turn/completed. After an error
    // this block writes the error, the turn's end and the "ready" status itself, or the chat would
    // stay busy.
    if (err) {
      c.turn_running = false;
      c.append(AgentEvent{ev::Error{err->message, std::nullopt}});
      c.append(AgentEvent{ev::TurnEnd{"error"}});
      c.append(records::status_event("ready"));
    }
  }
  co_await start_next_turn(c);
  co_return true;
}

void on_turn_completed(Chat& c, const json_ns::value& params) {
  if (auto m = text_at(params, {"error", "message"})) c.append(AgentEvent{ev::Error{*m, std::nullopt}});
  const auto terminal = text_of(params, "terminal");
  // A missing or unknown terminal value counts as "error": "completed" gives "end_turn",
  // "interrupted" gives "cancelled", and "failed" would give "error".
  std::string reason = terminal == "completed"                                  ? "end_turn"
                       : (terminal == "interrupted" || terminal == "cancelled") ? "cancelled"
                                                                                : "error";
  c.append(AgentEvent{ev::TurnEnd{std::move(reason)}});
  // Frees the way for the next queued prompt, which on_call sends after this returns.
  c.turn_running = false;
  // A reply to turn/start that comes in after the turn's end then matches nothing.
  c.turn_req.reset();
  c.append(records::status_event("ready"));
}

// A line's call; false when the chat ends.
asio::awaitable<bool> on_call(Chat& c, RpcCall call) {
  // A call with an id is a request and gets a reply, even when its method is unknown; one without
  // an id is a notification and must not be answered.
  if (call.id) {
    if (call.method == "approval/request") {
      co_await on_approval(c, *call.id, call.params);
    } else if (call.method == "userInput/request") {
      co_await on_question(c, *call.id, call.params);
    } else {
      co_await c.conn->respond_error(*call.id, kMethodNotFound, kNotHandled);
    }
    co_return true;
  }
  const auto& m = call.method;
  auto append_all = [&](std::vector<AgentEvent> events) {
    for (auto& e : events) c.append(std::move(e));
  };
  if (m == "item/started" || m == "item/updated" || m == "item/completed") {
    // A notification without an item is translated as a JSON null.
    const auto* item = member(call.params, "item");
    append_all(translate_item(c.items, item ? *item : json_ns::value(), m == "item/completed"));
  } else if (m == "item/delta") {
    append_all(translate_delta(c.items, call.params));
  } else if (m == "session/tokenUsage" || m == "session/contextUsage") {
    append_all(translate_usage(c.items, m, call.params));
  } else if (m == "turn/completed") {
    on_turn_completed(c, call.params);
  } else if (m == "approval/resolved") {
    on_resolved(c, call.params);
  } else if (m == "session/closed") {
    co_await end_report(c);
    co_return false;
  }
  // Tried after each notification that does not end the chat, though in practice turn/completed is
  // the one that frees a turn.
  co_await start_next_turn(c);
  co_return true;
}

// A command; false when the chat ends.
asio::awaitable<bool> on_command(Chat& c, SessionCommand cmd) {
  if (auto* p = std::get_if<command::Prompt>(&cmd)) {
    // Queued first even when idle, so prompts keep their order and start_next_turn alone decides
    // when one is sent.
    c.prompts.push_back(std::move(*p));
    co_await start_next_turn(c);
  } else if (std::holds_alternative<command::Cancel>(cmd)) {
    // Open questions are cancelled first, so no permission question outlives the work it belongs
    // to.
    c.session->control().cancel_pending_permissions();
    // A prompt that never ran ends here, or the chat would stay busy.
    if (!c.prompts.empty()) {
      c.prompts.clear();
      c.append(AgentEvent{ev::TurnEnd{"cancelled"}});
    }
    // The turn is only asked to stop; turn_running stays set until turn/completed arrives, so a
    // new prompt waits for that.
    if (c.turn_running) co_await send_ignored(c, "turn/interrupt", with_session(c.session_id));
  } else if (auto* s = std::get_if<command::SetConfig>(&cmd)) {
    c.append(AgentEvent{ev::Error{fmt::format("Muse sessions cannot change {} while they run.", s->id), std::nullopt}});
  } else {
    // Set before end_report, which passes it on so that the ending can be told from an agent that
    // stopped by itself.
    c.closed_on_request = true;
    co_await end_report(c);
    co_return false;
  }
  co_return true;
}

// Waits for the answer to "initialize" (at most 20 s). False when the chat
// has ended.
asio::awaitable<bool> initialize(Chat& c) {
  const std::uint64_t id = co_await c.conn->send_routed("initialize", initialize_params(c.tools.has_value()));
  // Fixed once, so other messages that arrive meanwhile do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + initialize_limit(kInitializeLimit);
  // Ends the chat on its own, without end_report: the process is killed, a fatal error written and
  // the inbox closed. The caller only has to return false.
  auto fail = [&](std::string text, bool with_output) {
    const std::string err = c.proc->captured_error_output();
    c.proc->kill();
    c.fatal(with_output ? with_error_output(text, err) : text);
    c.inbox->close();
  };
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      fail("Muse did not answer in time.", false);
      co_return false;
    }
    auto got = co_await async::with_timeout(left, c.inbox->receive());
    // The wait ran out; the next pass finds no time left and reports it.
    if (!got) continue;
    // An empty receive means that the inbox was closed, and is treated like the agent's end.
    if (!*got || std::holds_alternative<AgentGone>(**got)) {
      fail("Muse closed before it answered.", true);
      co_return false;
    }
    Input in = std::move(**got);
    if (auto* cmd = std::get_if<SessionCommand>(&in)) {
      if (auto* p = std::get_if<command::Prompt>(cmd)) {
        // Kept for later, since there is no session yet to send it to.
        c.prompts.push_back(std::move(*p));
      } else if (std::holds_alternative<command::Close>(*cmd)) {
        c.session->control().set_closing();
        c.session->control().cancel_pending_permissions();
        // Tells a stop by the kill switch from an ordinary close, which ends without an error
        // message.
        const bool killed = c.session->terminated();
        c.proc->kill();
        if (killed) c.fatal("Muse was stopped by the kill switch.");
        c.inbox->close();
        co_return false;
      }
      continue;
    }
    // get_if accepts a null pointer and returns null, so an input that is not an Incoming falls
    // through to the check below.
    auto* a = std::get_if<RoutedAnswer>(std::get_if<Incoming>(&in));
    if (!a || a->id != id) continue;  // Muse's other messages wait for no one yet
    if (auto* e = std::get_if<RpcError>(&a->result)) {
      fail(c.conn->ended() ? "Muse closed before it answered." : e->message, true);
      co_return false;
    }
    const auto& version = at_path(std::get<json_ns::value>(a->result), {"schema", "version"});
    // The JSON library stores an integer as signed or unsigned, so both forms are tested. Only the
    // number 1 passes; 2 or the text "1" does not.
    const bool one = (version.is_uint64() && version.get_uint64() == 1) || (version.is_int64() && version.get_int64() == 1);
    if (!one) {
      fail("This version of Muse speaks a protocol J8 does not know. Update J8, or Muse.", false);
      co_return false;
    }
    co_return true;
  }
}

json_ns::value start_params(Chat& c, const std::optional<std::string>& resume_id) {
  json_ns::object o;
  o["commandId"] = new_command_id();
  if (c.opening == Opening::start) {
    // The id of a new session is chosen here, and on_start_reply checks that Muse returns the same
    // one.
    c.session_id = new_command_id();
    o["sessionId"] = c.session_id;
    o["workspaceRoot"] = c.workspace->root().string();
    o["approvalMode"] = "promptUnmatched";
    o["permissionProfile"] = ":ask-me";
    if (c.model) o["modelId"] = *c.model;
  } else {
    // resume_id must hold a value on this path, which the choice of opening in run_muse_chat
    // ensures. For a fork the sessionId sent is that of the source, while the copy's own id stays
    // empty until the reply.
    c.session_id = c.opening == Opening::resume ? *resume_id : std::string();
    o["sessionId"] = *resume_id;
    // Asks for the earlier items, which on_start_reply writes to the journal.
    o["excludeItems"] = false;
    if (c.opening == Opening::resume) o["permissionProfile"] = ":ask-me";
  }
  if (c.tools && c.opening != Opening::fork) o["config"] = tools_config(*c.tools);
  return o;
}

}  // namespace

asio::awaitable<void> run_muse_chat(std::shared_ptr<RunningSession> session, AgentLaunch launch, StartOutcome start,
                                    std::shared_ptr<PermissionAsker> asker) {
  Chat c;
  c.session = session;
  c.asker = std::move(asker);
  c.inbox = std::make_shared<Inbox>(0);
  const records::SessionSummary summary = session->journal().summary();
  AgentProcessSpec spec = launch_process_spec(launch);
  spec.args = muse_args(launch.args, session->control().mode_class() == 1, summary.use_device_settings.value_or(false));
  spec.env.emplace_back("MUSE_NO_AUTO_UPDATE", "1");
  // Keeps a key that J8's own environment may hold from being passed on to the agent.
  spec.env_remove.push_back("META_API_KEY");
  auto started = start_rpc_agent(session, launch, std::move(spec), RpcFraming{true, true, 1}, c.inbox);
  // Nothing has been started, so there is no process or session for end_report to close.
  if (!started) co_return;
  c.workspace.emplace(std::move(started->workspace));
  c.proc = std::move(started->proc);
  c.conn = std::move(started->conn);

  c.tools = launch.tools_server;
  c.model = non_empty(summary.model);
  c.effort = non_empty(launch.effort);
  const auto resume_id = non_empty(start.agent_session_id);
  // Without a resume id the session is new even if fork is set; with one, fork decides between a
  // copy and the original.
  c.opening = !resume_id ? Opening::start : start.fork ? Opening::fork : Opening::resume;
  c.append(records::status_event("starting"));
  if (!co_await initialize(c)) co_return;
  // Sent after the version was accepted and before the first session request.
  co_await c.conn->notify("initialized", nullptr);
  const char* method = c.opening == Opening::start ? "session/start" : c.opening == Opening::fork ? "session/fork"
                                                                                                 : "session/resume";
  // Only the id is awaited. The reply comes through the inbox, so prompts and a close are handled
  // while Muse opens the session.
  c.start_req = co_await c.conn->send_routed(method, start_params(c, resume_id));

  while (auto got = co_await c.inbox->receive()) {
    Input in = std::move(*got);
    bool go_on = true;
    if (auto* cmd = std::get_if<SessionCommand>(&in)) {
      go_on = co_await on_command(c, std::move(*cmd));
    } else if (auto* a = std::get_if<ApprovalAnswer>(&in)) {
      co_await on_answer(c, std::move(*a));
    } else if (std::holds_alternative<AgentGone>(in)) {
      co_await end_report(c);
      go_on = false;
    } else if (auto* r = std::get_if<RoutedAnswer>(&std::get<Incoming>(in))) {
      go_on = co_await on_reply(c, std::move(*r));
    } else {
      // An Incoming that is not a routed answer must be an RpcCall; std::get would throw on
      // anything else.
      go_on = co_await on_call(c, std::move(std::get<RpcCall>(std::get<Incoming>(in))));
    }
    // The handler has already ended the chat, so this returns without passing the end_report below
    // the loop.
    if (!go_on) co_return;
  }
  // Reached when the inbox closes before a handler has ended the chat.
  co_await end_report(c);
}

ChatDriver muse_driver(std::shared_ptr<PermissionAsker> asker) {
  // The lambda shares ownership of the asker, so one asker serves every chat this driver runs.
  return [asker](std::shared_ptr<RunningSession> s, AgentLaunch l, StartOutcome o) {
    return run_muse_chat(std::move(s), std::move(l), std::move(o), asker);
  };
}

}  // namespace j8::acp::muse
