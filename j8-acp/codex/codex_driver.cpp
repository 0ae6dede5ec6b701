/*
 * Drives one chat with a Codex app-server process. Commands from the session, messages from Codex,
 * approval answers and the end of the process all arrive in one inbox, and run_codex_chat handles
 * them one after another, so Chat needs no lock. The order is fixed: initialize is answered,
 * "initialized" is sent, then a thread is started, resumed or forked, and only its answer lets
 * prompts run. Prompts wait in a queue and run as one turn at a time. The ids of sent requests are
 * kept in Chat, and handle_answer uses them to tell which answer has come.
 */
#include "j8-acp/codex/codex_driver.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "base/text/unicode.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/client/agent_start.hpp"
#include "j8-acp/codex/codex_translate.hpp"
#include "j8-acp/rpc/json_rpc.hpp"
#include "j8-acp/chat/start_limits.hpp"

namespace j8::acp::codex {

namespace asio = boost::asio;
namespace json_ns = boost::json;
namespace ev = records::event;
using records::AgentEvent;
using namespace json_members;

namespace {

constexpr std::string_view kQuestionRefused =
    "Codex asked a question that J8 cannot show yet. Say what it needs in your next message.";

// An approval task's answer, written to Codex by the driver alone.
struct Decision {
  // The id of Codex's own request, carried along so that the answer can name it.
  json_ns::value id;
  json_ns::value result;
};
using Input = std::variant<SessionCommand, Incoming, Decision, AgentGone>;
using Inbox = async::Channel<Input>;

// Built outside the coroutines: GCC 12 cannot compile initializer lists in
// a coroutine's body.
json_ns::value initialize_params() {
  json_ns::object info;
  info["name"] = "j8";
  info["title"] = "J8";
  info["version"] = "0.1.0";
  json_ns::object o;
  o["clientInfo"] = std::move(info);
  return o;
}

struct Policy {
  const char* approval;
  const char* sandbox;
};
// handle_request treats class 1 as plan mode and class 2 as accept-edits. Any other value may
// write in the workspace but has the "untrusted" approval policy.
Policy policy_for(std::uint8_t mode_class) {
  if (mode_class == 1) return {"untrusted", "read-only"};
  if (mode_class == 2) return {"on-request", "workspace-write"};
  return {"untrusted", "workspace-write"};
}

// An empty string counts as not set, so no empty model, effort or thread id is sent to Codex.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The text comes first, then each image as a data URL: a PNG's url begins
// "data:image/png;base64,".
json_ns::value turn_input(const command::Prompt& p) {
  json_ns::array input;
  json_ns::object text;
  text["type"] = "text";
  text["text"] = p.text;
  text["text_elements"] = json_ns::array();
  input.push_back(std::move(text));
  for (const auto& img : p.images) {
    json_ns::object o;
    o["type"] = "image";
    o["url"] = fmt::format("data:{};base64,{}", img.mime, img.data);
    input.push_back(std::move(o));
  }
  return input;
}

// Lives in run_codex_chat's frame. The handlers borrow it by reference and are awaited, never
// spawned, so it outlives them and only one of them runs at a time.
struct Chat {
  std::shared_ptr<RunningSession> session;
  std::shared_ptr<PermissionAsker> asker;
  std::shared_ptr<RpcConnection> conn;
  std::shared_ptr<AgentProcess> proc;
  std::shared_ptr<Inbox> inbox;
  std::optional<Workspace> workspace;
  TranslationState state;
  // Sent with every turn/start, so a changed value counts from the next turn on.
  std::optional<std::string> model, effort;
  std::optional<std::string> resume_id;
  bool fork = false;
  std::deque<command::Prompt> prompts;
  // Each holds the id of a request that is still unanswered and is empty otherwise.
  std::optional<std::uint64_t> thread_req, model_req, turn_req, interrupt_req;
  // turn_running spans the time from sending turn/start to the turn's end or its refusal, not just
  // the time after Codex confirms it.
  bool thread_open = false, turn_running = false, closed_on_request = false;
  // A cancel Codex could not take yet (the turn had no id, or Codex had not
  // started it: "no active turn"): sent again with the turn's next news.
  bool interrupt_wanted = false;

  void append(AgentEvent e) { session->journal().append(std::move(e)); }
  // Only records the error; ending the process and closing the inbox stay with the caller.
  void fatal(std::string message) { append(AgentEvent{ev::Error{std::move(message), true}}); }
};

// The end of every chat after the thread request went out.
asio::awaitable<void> close_sequence(Chat& c) {
  co_await end_agent_chat(*c.session, *c.proc, "Codex", c.closed_on_request);
  c.inbox->close();
}

// Runs as a task of its own so that the main loop goes on while the person decides. It holds
// shared pointers and copies instead of Chat, which may be gone by the time the answer comes.
asio::awaitable<void> ask_task(std::shared_ptr<SessionControl> control, std::shared_ptr<PermissionAsker> asker,
                               std::shared_ptr<Inbox> inbox, ev::Permission question, json_ns::value id) {
  std::optional<std::string> chosen = co_await control->ask(*asker, std::move(question));
  inbox->try_send(Input{Decision{std::move(id), decision_for(chosen)}});
}

// A question without a kind is not taken for an edit.
bool edit_kind(const std::optional<std::string>& kind) {
  return kind && (*kind == "edit" || *kind == "move" || *kind == "delete");
}

// Accept-edits settles an edit on its own only when every path it changes
// is a plain write inside the working folder.
bool edits_allowed(Chat& c, const json_ns::value& params) {
  // A request with a grantRoot member is never settled here, whatever paths it changes.
  if (member(params, "grantRoot")) return false;
  auto item = text_of(params, "itemId");
  if (!item) return false;
  auto paths = item_changed_paths(c.state, *item);
  // The paths come from what the state holds about the item. With none known, all_of would return
  // true for the empty list and accept an edit nobody has looked at.
  if (paths.empty()) return false;
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    // Both tests must pass: resolve applies the file rules and refuses links, is_plain_write asks
    // for an ordinary write in the workspace.
    return c.workspace->resolve(p, true).index() == 0 && c.workspace->is_plain_write(p);
  });
}

// The steps go from refusal to question: an unknown method, plan mode, an edit that may pass
// alone, too many open questions, and only then the person. Each path answers Codex exactly once,
// the last one later through the inbox.
asio::awaitable<void> handle_request(Chat& c, RpcCall call) {
  auto question = translate_request(c.state, call.method, call.params, id_text_of(*call.id));
  if (!question) {
    // Codex gets an error answer rather than none. For the two methods that put a question to the
    // person, the chat also shows why nothing appeared.
    co_await c.conn->respond_error(*call.id, kMethodNotFound, kNotHandled);
    if (call.method == "item/tool/requestUserInput" || call.method == "mcpServer/elicitation/request") {
      c.append(AgentEvent{ev::Error{std::string(kQuestionRefused), std::nullopt}});
    }
    co_return;
  }
  // Read anew for each request, so a mode changed during the chat applies to the next question.
  const std::uint8_t mode = c.session->control().mode_class();
  const bool edit = edit_kind(question->kind);
  // Only edits and commands are refused outright; questions of other kinds still reach the person
  // in plan mode.
  if (mode == 1 && (edit || question->kind == "execute")) {
    ev::Meta m;
    m.note = "Plan mode: J8 refused \"" + question->title + "\" without asking.";
    c.append(AgentEvent{std::move(m)});
    co_await c.conn->respond(*call.id, decision_for(std::string("decline")));
    co_return;
  }
  if (mode == 2 && edit && edits_allowed(c, call.params)) {
    co_await c.conn->respond(*call.id, decision_for(std::string("accept")));
    co_return;
  }
  // Questions that wait at once are bounded; beyond, Codex is told no.
  if (c.session->control().pending_count() >= kOpenQuestionsMax) {
    co_await c.conn->respond(*call.id, decision_for(std::string("decline")));
    co_return;
  }
  async::spawn(ask_task(c.session->control_ptr(), c.asker, c.inbox, std::move(*question), *call.id));
}

asio::awaitable<void> start_next_turn(Chat& c) {
  // Does nothing unless the thread is open, no turn runs and a prompt waits, so callers may call
  // it after any event.
  if (!c.thread_open || c.turn_running || c.prompts.empty()) co_return;
  command::Prompt p = std::move(c.prompts.front());
  c.prompts.pop_front();
  json_ns::object params;
  params["threadId"] = c.state.thread_id;
  params["input"] = turn_input(p);
  if (c.model) params["model"] = *c.model;
  if (c.effort) params["effort"] = *c.effort;
  // Cleared before the new turn is sent. interrupt_turn takes an empty id as a sign to wait; the
  // old id would make it name the finished turn.
  c.state.turn_id.clear();
  // The answer comes through the inbox, which is not read again until this handler returns, so
  // turn_req is set before handle_answer compares it.
  c.turn_req = co_await c.conn->send_routed("turn/start", std::move(params));
  c.turn_running = true;
  c.append(records::status_event("working"));
}

void thread_opened(Chat& c, const json_ns::value& r) {
  c.thread_open = true;
  const json_ns::value* thread = member(r, "thread");
  c.state.thread_id = thread ? text_or(*thread, "id") : std::string();
  // The model may stand beside the thread or inside it; the outer one wins.
  auto model = text_of(r, "model");
  if (!model && thread) model = text_of(*thread, "model");
  ev::Meta m;
  m.agent_session_id = c.state.thread_id;
  m.model = model;
  c.append(AgentEvent{std::move(m)});
  if (c.resume_id) {
    ev::Meta note;
    note.note = c.fork ? "Continuing a copy of an earlier Codex conversation; the original is untouched."
                       : "Continuing an earlier Codex conversation.";
    c.append(AgentEvent{std::move(note)});
    const json_ns::value* turns = thread ? member(*thread, "turns") : nullptr;
    // Earlier turns are added after the note, so the replay follows it in the chat. Without a list
    // of turns a null value is passed.
    for (auto& e : history_events(c.state, turns ? *turns : json_ns::value())) c.append(std::move(e));
  }
  // A model chosen before keeps its place; otherwise the thread's own is sent with the later
  // turns.
  if (!c.model) c.model = model;
}

// Asks Codex to end the running turn, now or as soon as it has an id.
asio::awaitable<void> interrupt_turn(Chat& c) {
  // With no turn running the wish is dropped, so a late cancel cannot hit the next turn.
  if (!c.turn_running) {
    c.interrupt_wanted = false;
    co_return;
  }
  if (c.state.turn_id.empty()) {
    c.interrupt_wanted = true;
    co_return;
  }
  // Cleared before sending; handle_answer sets it again when Codex refuses the interrupt while the
  // turn still runs.
  c.interrupt_wanted = false;
  json_ns::object params;
  params["threadId"] = c.state.thread_id;
  params["turnId"] = c.state.turn_id;
  c.interrupt_req = co_await c.conn->send_routed("turn/interrupt", std::move(params));
}

// A routed answer; false when the chat ends.
asio::awaitable<bool> handle_answer(Chat& c, RoutedAnswer a) {
  const RpcError* err = std::get_if<RpcError>(&a.result);
  // Answers that never came: the end of the agent is reported next.
  if (err && c.conn->ended()) co_return true;
  // The ids are compared in turn, and an answer that matches none changes nothing but still
  // reaches start_next_turn below.
  if (c.thread_req && a.id == *c.thread_req) {
    c.thread_req.reset();
    if (err) {
      c.fatal(c.resume_id ? "Codex could not open that conversation: " + err->message : err->message);
      co_await close_sequence(c);
      co_return false;
    }
    thread_opened(c, std::get<json_ns::value>(a.result));
    // The chat becomes ready without waiting for the model list. If the list fails, the chat just
    // gets no model settings.
    c.model_req = co_await c.conn->send_routed("model/list", json_ns::object());
    c.append(records::status_event("ready"));
  } else if (c.model_req && a.id == *c.model_req) {
    c.model_req.reset();
    if (!err) {
      if (auto e = model_config_event(std::get<json_ns::value>(a.result), c.model, c.effort)) c.append(std::move(*e));
    }
  } else if (c.interrupt_req && a.id == *c.interrupt_req) {
    c.interrupt_req.reset();
    if (err && c.turn_running) c.interrupt_wanted = true;
  } else if (c.turn_req && a.id == *c.turn_req) {
    c.turn_req.reset();
    // A refused turn never started, so its end is reported here. With turn_running false, the next
    // waiting prompt starts below.
    if (err) {
      c.turn_running = false;
      c.append(AgentEvent{ev::Error{err->message, std::nullopt}});
      c.append(AgentEvent{ev::TurnEnd{"error"}});
      c.append(records::status_event("ready"));
    } else if (c.state.turn_id.empty()) {
      // The id in the answer is used only while none is known. A cancel that waited for it is sent
      // right after.
      const json_ns::value* turn = member(std::get<json_ns::value>(a.result), "turn");
      if (turn) c.state.turn_id = text_or(*turn, "id");
    }
    if (c.interrupt_wanted) co_await interrupt_turn(c);
  }
  co_await start_next_turn(c);
  co_return true;
}

asio::awaitable<void> handle_notification(Chat& c, const RpcCall& call) {
  for (auto& e : translate_notification(c.state, call.method, call.params)) {
    // Must be read before the event is moved into the journal on the next line.
    const bool ended = e.as<ev::TurnEnd>() != nullptr;
    c.append(std::move(e));
    if (ended) {
      c.turn_running = false;
      c.append(records::status_event("ready"));
    }
  }
  // The waiting cancel goes first. If the turn has just ended, interrupt_turn only drops the wish;
  // in the opposite order the wish would cancel the new turn.
  if (c.interrupt_wanted) co_await interrupt_turn(c);
  co_await start_next_turn(c);
}

// A command; false when the chat ends.
asio::awaitable<bool> handle_command(Chat& c, SessionCommand cmd) {
  if (auto* p = std::get_if<command::Prompt>(&cmd)) {
    c.prompts.push_back(std::move(*p));
    co_await start_next_turn(c);
  } else if (std::holds_alternative<command::Cancel>(cmd)) {
    // A cancel works on three things in order: open questions, prompts still waiting and the
    // running turn.
    c.session->control().cancel_pending_permissions();
    // A prompt that never ran ends here, or the chat would stay busy.
    if (!c.prompts.empty()) {
      c.prompts.clear();
      c.append(AgentEvent{ev::TurnEnd{"cancelled"}});
    }
    co_await interrupt_turn(c);
  } else if (auto* s = std::get_if<command::SetConfig>(&cmd)) {
    if (s->id == "model") {
      // Only remembered and shown in the chat. The running turn keeps its model, and the next
      // turn/start carries the new one.
      c.model = s->value;
      ev::Meta m;
      m.model = s->value;
      c.append(AgentEvent{std::move(m)});
    } else if (s->id == "effort") {
      c.effort = s->value;
    } else {
      c.append(AgentEvent{ev::Error{fmt::format("Codex sessions cannot change {} while they run.", s->id), std::nullopt}});
    }
  } else {
    // Every command not matched above ends the chat. The flag must be set first, because
    // close_sequence passes it on.
    c.closed_on_request = true;
    co_await close_sequence(c);
    co_return false;
  }
  co_return true;
}

// Waits for the answer to "initialize" (at most 20 s); prompts that come
// meanwhile are kept. False when the chat has ended.
asio::awaitable<bool> initialize(Chat& c) {
  const std::uint64_t id = co_await c.conn->send_routed("initialize", initialize_params());
  // The deadline is fixed once, so other messages that arrive meanwhile do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + initialize_limit(kInitializeLimit);
  auto fail = [&](std::string text) {
    const std::string err = c.proc->captured_error_output();
    c.proc->kill();
    c.fatal(with_error_output(text, err));
    c.inbox->close();
  };
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      c.proc->kill();
      c.fatal("Codex did not answer in time.");
      c.inbox->close();
      co_return false;
    }
    auto got = co_await async::with_timeout(left, c.inbox->receive());
    // No result means that the time ran out; the check at the top of the loop then ends the chat.
    if (!got) continue;
    if (!*got) {
      fail("Codex closed before it answered.");
      co_return false;
    }
    Input in = std::move(**got);
    if (auto* cmd = std::get_if<SessionCommand>(&in)) {
      if (auto* p = std::get_if<command::Prompt>(cmd)) {
        // Kept in the queue until the thread is open, when handle_answer starts the first one.
        c.prompts.push_back(std::move(*p));
      } else if (std::holds_alternative<command::Close>(*cmd)) {
        c.session->control().set_closing();
        c.session->control().cancel_pending_permissions();
        const bool killed = c.session->terminated();
        c.proc->kill();
        if (killed) c.fatal("Codex was stopped by the kill switch.");
        c.inbox->close();
        co_return false;
      }
    } else if (std::holds_alternative<AgentGone>(in)) {
      fail("Codex closed before it answered.");
      co_return false;
    } else if (auto* inc = std::get_if<Incoming>(&in)) {
      auto* a = std::get_if<RoutedAnswer>(inc);
      if (!a || a->id != id) continue;  // nothing else is handled yet
      if (auto* e = std::get_if<RpcError>(&a->result)) {
        // Once the connection has ended, an error here is not Codex's own answer, so its message
        // is replaced.
        fail(c.conn->ended() ? "Codex closed before it answered." : e->message);
        co_return false;
      }
      co_return true;
    }
  }
}

}  // namespace

asio::awaitable<void> run_codex_chat(std::shared_ptr<RunningSession> session, AgentLaunch launch, StartOutcome start,
                                     std::shared_ptr<PermissionAsker> asker) {
  Chat c;
  c.session = session;
  c.asker = std::move(asker);
  c.inbox = std::make_shared<Inbox>(0);
  const records::SessionSummary summary = session->journal().summary();
  AgentProcessSpec spec = launch_process_spec(launch);
  // Added only when the launch does not name it already, so it is never passed twice.
  if (std::find(spec.args.begin(), spec.args.end(), "app-server") == spec.args.end()) {
    spec.args.insert(spec.args.begin(), "app-server");
  }
  // J8's own tools: Codex takes its servers as configuration overrides,
  // each value a TOML literal (JSON's string and array forms are TOML too).
  if (const auto& tools = launch.tools_server) {
    json_ns::array args;
    for (const auto& a : tools->args) args.emplace_back(a);
    // For a server "x" with command "/bin/t" and arguments a and b, the overrides are
    // mcp_servers.x.command="/bin/t" and mcp_servers.x.args=["a","b"]. The quotes belong to the
    // values, and each override follows its own -c.
    spec.args.insert(spec.args.end(),
                     {"-c", "mcp_servers." + tools->name + ".command=" + j8::json::write_compact(json_ns::value(tools->command)),
                      "-c", "mcp_servers." + tools->name + ".args=" + j8::json::write_compact(args)});
  }
  auto started = start_rpc_agent(session, launch, std::move(spec), RpcFraming{false, false, 1}, c.inbox);
  if (!started) co_return;
  c.workspace.emplace(std::move(started->workspace));
  c.proc = std::move(started->proc);
  c.conn = std::move(started->conn);

  // Fixed for the thread when it is opened. A later change of mode only alters how handle_request
  // answers.
  const Policy policy = policy_for(session->control().mode_class());
  c.model = non_empty(summary.model);
  c.effort = non_empty(launch.effort);
  c.resume_id = non_empty(start.agent_session_id);
  c.fork = start.fork;
  c.append(records::status_event("starting"));
  if (!co_await initialize(c)) co_return;
  co_await c.conn->notify("initialized", nullptr);

  json_ns::object params;
  params["cwd"] = c.workspace->root().string();
  params["approvalPolicy"] = policy.approval;
  params["sandbox"] = policy.sandbox;
  if (c.model) params["model"] = *c.model;
  if (c.resume_id) params["threadId"] = *c.resume_id;
  // Without an earlier id the fork flag has no effect and a new thread starts. With an id, fork
  // chooses between a copy and the original.
  const char* method = !c.resume_id ? "thread/start" : c.fork ? "thread/fork" : "thread/resume";
  c.thread_req = co_await c.conn->send_routed(method, std::move(params));

  // The loop ends by itself only when the inbox is closed and gives nothing more; the other
  // endings return from inside it.
  while (auto got = co_await c.inbox->receive()) {
    Input in = std::move(*got);
    if (auto* cmd = std::get_if<SessionCommand>(&in)) {
      if (!co_await handle_command(c, std::move(*cmd))) co_return;
    } else if (auto* d = std::get_if<Decision>(&in)) {
      // A question ended by the chat's close gets no answer: Codex is
      // ended next.
      if (!c.session->control().closing()) co_await c.conn->respond(d->id, std::move(d->result));
    } else if (std::holds_alternative<AgentGone>(in)) {
      co_await close_sequence(c);
      co_return;
    } else {
      auto& inc = std::get<Incoming>(in);
      if (auto* a = std::get_if<RoutedAnswer>(&inc)) {
        if (!co_await handle_answer(c, std::move(*a))) co_return;
      } else {
        auto& call = std::get<RpcCall>(inc);
        // A call with an id is a request that Codex expects an answer to; one without is a
        // notification.
        if (call.id) {
          co_await handle_request(c, std::move(call));
        } else {
          co_await handle_notification(c, call);
        }
      }
    }
  }
  // Reached when the inbox closed without a close command or the agent's end, so the process still
  // has to be ended.
  co_await close_sequence(c);
}

// The returned function holds its own reference to the asker and can start many chats, each with a
// separate Chat. The arguments go on by value because the coroutine outlives this call.
ChatDriver codex_driver(std::shared_ptr<PermissionAsker> asker) {
  return [asker](std::shared_ptr<RunningSession> s, AgentLaunch l, StartOutcome o) {
    return run_codex_chat(std::move(s), std::move(l), std::move(o), asker);
  };
}

}  // namespace j8::acp::codex
