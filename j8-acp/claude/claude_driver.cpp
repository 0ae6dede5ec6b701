/*
 * Runs a Claude chat as one task that reads one inbox. Other tasks feed it with commands, the
 * program's output lines and the answers to permission questions; only the chat's task writes to
 * the program and changes the Chat record, so neither needs a lock. Output lines become journal
 * events, questions or a turn's result. A question is answered by the mode at once or by the
 * person in a separate task. The loop runs until a close command, the end of the output or a
 * prompt that cannot be written, and finish() then records "closed".
 */
#include "j8-acp/claude/claude_driver.hpp"

#include <atomic>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/claude/command_line.hpp"
#include "j8-acp/claude/permission_prompts.hpp"
#include "j8-acp/claude/stream_translation.hpp"
#include "j8-acp/claude/tool_presentation.hpp"
#include "j8-acp/client/agent_start.hpp"
#include "j8-acp/model/counted_slot.hpp"
#include "j8-acp/model/helpers.hpp"

namespace j8::acp::claude {

namespace asio = boost::asio;
namespace js = boost::json;
namespace ev = records::event;
using records::AgentEvent;

// The words are looked for in a lower-case copy, but the message goes out as it came. The cut-off
// "authenticat" matches both "authentication" and "authenticate". A missing or empty result gets
// the general text.
std::string turn_error_message(const std::optional<std::string>& result_text) {
  std::string message = result_text && !result_text->empty() ? *result_text : "Claude reported an error.";
  const std::string lower = lower_for_words(message);
  for (auto word : {"login", "api key", "authenticat"}) {
    if (lower.find(word) != std::string::npos) return message + std::string(kSignInHint);
  }
  return message;
}

namespace {

struct OutputEnded {};
// Everything the chat's task waits for, in the order it came.
using Input = std::variant<SessionCommand, std::string, js::object, OutputEnded>;
using Inbox = async::Channel<Input>;

// The reverse of SessionControl::set_mode_class(); the two must change together.
records::SessionMode mode_of(std::uint8_t mode_class) {
  return mode_class == 1 ? records::SessionMode::plan
                         : mode_class == 2 ? records::SessionMode::accept_edits : records::SessionMode::ask;
}

// Built outside the coroutines: GCC 12 cannot compile initializer lists in
// a coroutine's body.
std::string user_message(const command::Prompt& p) {
  js::array content;
  // Claude's API refuses an empty text block: images alone go without one.
  if (!p.text.empty() || p.images.empty()) {
    // A prompt with neither text nor images still gets this empty block, so the content list is
    // never empty.
    js::object text;
    text["type"] = "text";
    text["text"] = p.text;
    content.push_back(std::move(text));
  }
  for (const auto& image : p.images) {
    js::object source;
    source["type"] = "base64";
    source["media_type"] = image.mime;
    source["data"] = image.data;
    js::object block;
    block["type"] = "image";
    block["source"] = std::move(source);
    content.push_back(std::move(block));
  }
  js::object message;
  message["role"] = "user";
  message["content"] = std::move(content);
  js::object line;
  line["type"] = "user";
  line["message"] = std::move(message);
  return json::write_compact(line);
}

// Wraps a request in the envelope shared by all control requests. The random part keeps the ids
// apart; the prefix tells an interrupt from a change of settings.
std::string control_request(std::string_view prefix, js::object request) {
  js::object line;
  line["type"] = "control_request";
  line["request_id"] = std::string(prefix) + random_hex_id(4);
  line["request"] = std::move(request);
  return json::write_compact(line);
}

std::string interrupt_request() {
  js::object r;
  r["subtype"] = "interrupt";
  return control_request("j8-int-", std::move(r));
}

std::string set_mode_request(records::SessionMode mode) {
  js::object r;
  r["subtype"] = "set_permission_mode";
  r["mode"] = claude_mode_name(mode);
  return control_request("j8-cfg-", std::move(r));
}

std::string set_model_request(const std::string& model) {
  js::object r;
  r["subtype"] = "set_model";
  r["model"] = model;
  return control_request("j8-cfg-", std::move(r));
}

// The decision inside a control response.
const js::value* decision_of(const js::object& answer) {
  // The result points into `answer` and is valid only as long as that is; it is null when either
  // level is missing.
  const auto* outer = answer.if_contains("response");
  return outer ? json_members::member(*outer, "response") : nullptr;
}

bool is_deny(const js::object& answer) {
  const auto* d = decision_of(answer);
  return d && json_members::text_of(*d, "behavior") == "deny";
}

bool interrupts(const js::object& answer) {
  const auto* d = decision_of(answer);
  const auto* flag = d ? json_members::member(*d, "interrupt") : nullptr;
  // A missing flag or one that is not a boolean counts as no interrupt.
  return flag && flag->is_bool() && flag->get_bool();
}

ev::Meta note(std::string text) {
  ev::Meta m;
  m.note = std::move(text);
  return m;
}

// The person's answer, put on the inbox for the chat's task to write.
asio::awaitable<void> permission_task(CountedSlot, std::shared_ptr<SessionControl> control,
                                      std::shared_ptr<PermissionAsker> asker, std::shared_ptr<Inbox> inbox,
                                      ClaudePermissionAsk ask, ev::Permission question) {
  // The unnamed slot parameter lives in this task's frame, so the question counts as open until
  // the task ends. The other parameters are values or shared pointers, which lets the task outlive
  // the Chat record.
  auto chosen = co_await control->ask(*asker, std::move(question));
  // Sent for a refusal, a cancel or a time-out as well, so the program's request does not stay
  // without a reply.
  inbox->try_send(Input{claude_permission_reply(ask.request_id, ask.input, ask.suggestions, chosen)});
}

// The state of one run, kept in run_claude_session()'s frame and lent to the helpers it awaits.
// `workspace` and `proc` are empty until the agent has started, so the helpers that use them may
// run only after that. `busy` holds from a written prompt to the turn's result; `interrupted`
// makes that result count as cancelled.
struct Chat {
  std::shared_ptr<RunningSession> session;
  std::shared_ptr<PermissionAsker> asker;
  std::shared_ptr<AgentProcess> proc;
  std::shared_ptr<Inbox> inbox;
  std::optional<Workspace> workspace;
  ClaudeStreamState stream;
  CountedSlot::Counter open_questions = std::make_shared<std::atomic<std::size_t>>(0);
  bool busy = false;
  bool interrupted = false;
  bool closing = false;

  void append(AgentEvent e) { session->journal().append(std::move(e)); }
};

// A question of the program: answered by the mode, or put to the person in
// a task of its own while the output keeps being read.
asio::awaitable<void> on_question(Chat& c, ClaudePermissionAsk ask) {
  // Read anew for each question, so a change of mode applies from the next question on.
  const records::SessionMode mode = mode_of(c.session->control().mode_class());
  if (auto answer = claude_auto_decision(mode, c.workspace->rules(), ask.tool_name, ask.input, ask.request_id, ask.suggestions)) {
    // Only a refusal leaves a note in the journal; any other automatic answer is written without
    // one.
    if (is_deny(*answer)) {
      c.append(AgentEvent{note("Plan mode: J8 refused \"" + claude_tool_title(ask.tool_name, ask.input) +
                               "\" without asking.")});
    }
    co_await c.proc->write_line(json::write_compact(*answer));
    co_return;
  }
  auto slot = CountedSlot::take(c.open_questions, kOpenQuestionsMax);
  // Over the limit a question is refused at once instead of queued, so the program is not left
  // waiting.
  if (!slot) {
    co_await c.proc->write_line(json::write_compact(claude_busy_refusal(ask.request_id)));
    co_return;
  }
  // Must be built before `ask` is moved into the task below.
  ev::Permission question =
      claude_permission_request(ask.tool_name, ask.input, ask.tool_use_id, ask.suggestions, ask.request_id);
  // Not awaited: the chat's task has to get back to the inbox, or it could not read the cancel
  // that ends this very question.
  async::spawn(permission_task(std::move(*slot), c.session->control_ptr(), c.asker, c.inbox, std::move(ask),
                               std::move(question)));
}

void on_turn_result(Chat& c, const ClaudeTurnResult& r) {
  c.busy = false;
  // An interrupt counts before a failure: a stopped turn that the program reports as failed ends
  // as "cancelled", and no error is shown.
  const std::string reason = c.interrupted ? "cancelled" : r.failed ? "error" : "end_turn";
  if (r.failed && !c.interrupted) c.append(AgentEvent{ev::Error{turn_error_message(r.text), std::nullopt}});
  c.append(AgentEvent{ev::TurnEnd{reason}});
  c.append(records::status_event("ready"));
}

asio::awaitable<void> on_line(Chat& c, const std::string& text) {
  boost::system::error_code ec;
  js::value line = js::parse(text, ec);
  // A line that is not JSON is skipped and the chat goes on; this form of parse reports through
  // `ec` instead of throwing.
  if (ec) co_return;
  // One line can give several items, handled in their order. `c.stream` carries the translation's
  // state from line to line, so every line must pass through the same one.
  for (auto& item : translate_claude_line(c.stream, line)) {
    if (auto* e = std::get_if<AgentEvent>(&item)) {
      c.append(std::move(*e));
    } else if (auto* ask = std::get_if<ClaudePermissionAsk>(&item)) {
      co_await on_question(c, std::move(*ask));
    } else {
      on_turn_result(c, std::get<ClaudeTurnResult>(item));
    }
  }
}

asio::awaitable<void> on_set_config(Chat& c, const command::SetConfig& s) {
  if (s.id == "mode") {
    // Any value other than these two means ask.
    const records::SessionMode mode = s.value == "plan"          ? records::SessionMode::plan
                                      : s.value == "acceptEdits" ? records::SessionMode::accept_edits
                                                                 : records::SessionMode::ask;
    co_await c.proc->write_line(set_mode_request(mode));
    // on_question() decides by this copy of the mode; the journal keeps its own.
    c.session->control().set_mode_class(mode);
    c.session->journal().set_mode(mode);
    c.append(AgentEvent{note(fmt::format("Mode is now {}.", records::session_mode_name(mode)))});
  } else if (s.id == "model") {
    co_await c.proc->write_line(set_model_request(s.value));
    ev::Meta m;
    m.model = s.value;
    c.append(AgentEvent{std::move(m)});
  }
}

// False when the chat must end.
asio::awaitable<bool> on_command(Chat& c, SessionCommand cmd) {
  if (auto* p = std::get_if<command::Prompt>(&cmd)) {
    // A second prompt is refused, not queued; the running turn and the chat go on.
    if (c.busy) {
      c.append(AgentEvent{ev::Error{"Claude is still working on the previous message.", std::nullopt}});
      co_return true;
    }
    // Cleared for each prompt, or an interrupt of the last turn would mark this turn's result as
    // cancelled.
    c.interrupted = false;
    if (!co_await c.proc->write_line(user_message(*p))) {
      c.append(AgentEvent{ev::Error{"could not write to Claude: its input is closed", true}});
      co_return false;
    }
    // Set only after the write succeeded, since only a turn's result clears it.
    c.busy = true;
    c.append(records::status_event("working"));
  } else if (std::holds_alternative<command::Cancel>(cmd)) {
    // Done even when no turn runs. The waiting permission tasks wake, and their replies come back
    // through the inbox.
    c.session->control().cancel_pending_permissions();
    if (c.busy) {
      // Makes on_turn_result() report the coming result as cancelled. The chat stays busy until
      // that result arrives.
      c.interrupted = true;
      co_await c.proc->write_line(interrupt_request());
    }
  } else if (auto* s = std::get_if<command::SetConfig>(&cmd)) {
    co_await on_set_config(c, *s);
  } else {
    // Tells finish() that the end was asked for, unlike an output that ended by itself.
    c.closing = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> finish(Chat& c) {
  // Awaited before "closed" is recorded, so whatever winding up the chat reports comes ahead of
  // it.
  co_await end_agent_chat(*c.session, *c.proc, "Claude", c.closing);
  c.append(records::status_event("closed"));
}

}  // namespace

asio::awaitable<void> run_claude_session(std::shared_ptr<RunningSession> session, AgentLaunch launch,
                                         StartOutcome start, std::shared_ptr<PermissionAsker> asker) {
  Chat c;
  c.session = session;
  c.asker = std::move(asker);
  c.inbox = std::make_shared<Inbox>(0);
  const records::SessionSummary summary = session->journal().summary();
  const records::SessionMode mode = mode_of(session->control().mode_class());
  AgentProcessSpec spec = launch_process_spec(launch);
  // A chat that did not say uses this machine's settings.
  spec.args = claude_args({summary.model, launch.effort, summary.use_device_settings.value_or(true)}, mode,
                          start.agent_session_id, start.fork, launch.tools_server);
  auto started = start_agent_in_folder(*session, launch, std::move(spec));
  if (!started) {
    // Without a process there is nothing for finish() to end, but the journal still needs its
    // closing status.
    c.append(records::status_event("closed"));
    co_return;
  }
  c.workspace.emplace(std::move(started->workspace));
  c.proc = std::move(started->proc);

  // Points to the channel but shares ownership of the session, so the channel lives as long as the
  // pump uses it.
  auto commands = std::shared_ptr<async::Channel<SessionCommand>>(session, &session->commands());
  // The last argument is what the inbox gets when the source ends: a closed command channel acts
  // like a close command.
  async::spawn(pump_into<Input>(commands, c.inbox, [](SessionCommand x) { return Input{std::move(x)}; },
                                Input{SessionCommand{command::Close{}}}));
  async::spawn(pump_into<Input>(c.proc->output_lines(), c.inbox, [](std::string x) { return Input{std::move(x)}; },
                                Input{OutputEnded{}}));

  if (start.agent_session_id) {
    c.append(AgentEvent{note(start.fork ? "Continuing a copy of an earlier Claude Code conversation; the original is "
                                          "untouched."
                                        : "Continuing an earlier Claude Code conversation.")});
  }
  c.append(records::status_event("ready"));

  for (;;) {
    auto in = co_await c.inbox->receive();
    // Lines and the end of the output share one pump, so lines read before the end are handled
    // first.
    if (!in || std::holds_alternative<OutputEnded>(*in)) break;
    if (auto* cmd = std::get_if<SessionCommand>(&*in)) {
      if (!co_await on_command(c, std::move(*cmd))) break;
    } else if (auto* line = std::get_if<std::string>(&*in)) {
      co_await on_line(c, *line);
    } else {
      const auto& reply = std::get<js::object>(*in);
      // A question that ended unanswered stops the turn: it ends as
      // cancelled, whichever reaches the task first, this or the cancel.
      if (c.busy && interrupts(reply)) c.interrupted = true;
      co_await c.proc->write_line(json::write_compact(reply));
    }
  }
  co_await finish(c);
}

ChatDriver claude_driver(std::shared_ptr<PermissionAsker> asker) {
  // A plain lambda, not a coroutine: it hands its own copy of the asker to run_claude_session(),
  // whose frame keeps it, so a running chat does not depend on this function object.
  return [asker](std::shared_ptr<RunningSession> s, AgentLaunch l, StartOutcome o) {
    return run_claude_session(std::move(s), std::move(l), std::move(o), asker);
  };
}

}  // namespace j8::acp::claude
