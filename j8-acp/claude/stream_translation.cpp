/*
 * Translates the program's output, one parsed line at a time, into chat events, tool questions and
 * turn results. translate_claude_line picks a handler by the line's type, and a type it does not
 * know yields an empty list. ClaudeStreamState carries what later lines need from earlier ones:
 * the current message id, which messages were streamed, tool names by call id, and the latest cost
 * and context window. Lines must therefore be fed in the order they arrived, with the same state
 * object.
 */
#include "j8-acp/claude/stream_translation.hpp"

#include <algorithm>

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/claude/tool_presentation.hpp"

namespace j8::acp::claude {

using namespace json_members;
namespace js = boost::json;
namespace ev = records::event;
using records::AgentEvent;

namespace {

const js::value kNull;

// Lets nested lookups go on without a pointer check. The reference points into v or to the static
// kNull, so v must outlive its use.
const js::value& member_or_null(const js::value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m ? *m : kNull;
}

// An explicit null counts as the main agent, just like a missing member.
bool from_sub_agent(const js::value& line) {
  const auto* p = member(line, "parent_tool_use_id");
  return p && !p->is_null();
}

bool is_bash(std::string_view tool) { return tool == "Bash" || tool == "PowerShell"; }
bool is_edit_tool(std::string_view tool) {
  return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "TodoWrite";
}

std::string joined_block_texts(const js::array& blocks) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    auto t = claude_block_text(b);
    if (!t) continue;
    // Blocks without text are skipped before this point, so they leave no blank line: text "a", an
    // image and text "b" give "a", a newline and "b".
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  return out;
}

// Leaves the status unset: on_stream_event reports a call as pending and on_user reports how it
// ended, all under the same tool id.
ev::Tool tool_use_event(const std::string& id, const std::string& name, const js::value& input) {
  ev::Tool t;
  t.id = id;
  t.title = claude_tool_title(name, input);
  t.kind = claude_tool_kind(name);
  auto diffs = claude_tool_diffs(name, input);
  if (!diffs.empty()) t.content = std::move(diffs);
  for (auto key : {"file_path", "notebook_path", "path"}) {
    if (auto p = text_of(input, key)) {
      t.locations = std::vector<records::Location>{{*p, std::nullopt}};
      break;
    }
  }
  if (is_bash(name)) {
    if (auto c = text_of(input, "command")) t.input = text::truncate_with_note(*c, kToolInputMax);
  } else if (!is_edit_tool(name)) {
    t.input = text::truncate_with_note(json::write_pretty(input), kToolInputMax);
  }
  return t;
}

void on_system(const js::value& line, std::vector<ClaudeItem>& out) {
  const auto subtype = text_or(line, "subtype");
  if (subtype == "init") {
    ev::Meta m;
    m.agent_session_id = text_of(line, "session_id");
    m.model = text_of(line, "model");
    m.cwd = text_of(line, "cwd");
    out.emplace_back(AgentEvent{std::move(m)});
  } else if (subtype == "commands_changed") {
    const auto* commands = array_of(line, "commands");
    // An empty list sends no event, so it does not replace commands reported earlier.
    if (commands && !commands->empty()) {
      out.emplace_back(AgentEvent{ev::Commands{command_list_from_json(*member(line, "commands"))}});
    }
  }
}

void on_assistant(ClaudeStreamState& st, const js::value& line, std::vector<ClaudeItem>& out) {
  const js::value& message = member_or_null(line, "message");
  const std::string id = text_or(message, "id");
  // Text that already went out as deltas must not be sent a second time with the full message.
  // Tool calls are sent regardless, because their input is complete only here.
  const bool streamed = st.streamed_ids.find(id) != nullptr;
  const auto* blocks = array_of(message, "content");
  if (!blocks) return;
  std::uint64_t index = 0;
  for (const auto& b : *blocks) {
    const auto type = text_or(b, "type");
    if (type == "tool_use") {
      const std::string tool_id = text_or(b, "id");
      const std::string name = text_or(b, "name");
      const js::value& input = member_or_null(b, "input");
      // Noted here as well as at the block's start, so that on_user can find the name even when
      // the message was not streamed.
      st.tool_names.put(tool_id, name);
      if (name == "TodoWrite") {
        if (const auto* todos = array_of(input, "todos")) out.emplace_back(AgentEvent{ev::Plan{plan_entries_from_claude(*todos)}});
      }
      out.emplace_back(AgentEvent{tool_use_event(tool_id, name, input)});
    } else if (type == "text" && !streamed) {
      for (auto& e : text_chunk_events(id, index, text_or(b, "text"))) out.emplace_back(std::move(e));
    }
    // Advances for blocks of every type, so the number is the block's position: a text after one
    // tool call gets index 1, not 0.
    ++index;
  }
}

void on_stream_event(ClaudeStreamState& st, const js::value& line, std::vector<ClaudeItem>& out) {
  const js::value& event = member_or_null(line, "event");
  const auto type = text_or(event, "type");
  if (type == "message_start") {
    // The deltas are read without a message id, so the one kept here names the text and thought
    // events until the next message_start.
    st.message_id = text_of(member_or_null(event, "message"), "id").value_or("m");
    st.streamed_ids.put(st.message_id, true);
  } else if (type == "content_block_start") {
    const js::value& block = member_or_null(event, "content_block");
    // Only tool calls are announced when their block opens; text and thoughts appear with their
    // deltas. The input is not known yet, so the title is made from null, and on_assistant later
    // sends the full event under the same id.
    if (text_of(block, "type") != "tool_use") return;
    const std::string id = text_or(block, "id");
    const std::string name = text_or(block, "name");
    st.tool_names.put(id, name);
    ev::Tool t;
    t.id = id;
    t.title = claude_tool_title(name, kNull);
    t.kind = claude_tool_kind(name);
    t.status = "pending";
    out.emplace_back(AgentEvent{std::move(t)});
  } else if (type == "content_block_delta") {
    const std::uint64_t index = uint_of(event, "index").value_or(0);
    const js::value& delta = member_or_null(event, "delta");
    const auto delta_type = text_or(delta, "type");
    std::vector<AgentEvent> events;
    if (delta_type == "text_delta") events = text_chunk_events(st.message_id, index, text_or(delta, "text"));
    if (delta_type == "thinking_delta") events = thought_chunk_events(st.message_id, index, text_or(delta, "thinking"));
    for (auto& e : events) out.emplace_back(std::move(e));
  }
}

void on_user(ClaudeStreamState& st, const js::value& line, std::vector<ClaudeItem>& out) {
  const auto* blocks = array_of(member_or_null(line, "message"), "content");
  if (!blocks) return;
  const js::value& tool_result = member_or_null(line, "tool_use_result");
  for (const auto& b : *blocks) {
    if (text_of(b, "type") != "tool_result") continue;
    const std::string id = text_or(b, "tool_use_id");
    const auto* err = member(b, "is_error");
    const bool failed = err && err->is_bool() && err->get_bool();
    const std::string* known = st.tool_names.find(id);
    // An id missing from the map leaves the name empty, and the result is then shown as plain text
    // like that of any other tool.
    const std::string tool = known ? *known : std::string();
    std::string text;
    if (const auto* c = member(b, "content")) {
      if (c->is_string()) text = std::string(c->get_string());
      if (c->is_array()) text = joined_block_texts(c->get_array());
    }
    std::vector<records::ToolContent> items;
    if (is_bash(tool)) {
      // The line's own stdout is preferred to the block's text, and stderr follows on a new line:
      // stdout "a" and stderr "b" give "a", a newline and "b".
      std::string output = text_of(tool_result, "stdout").value_or(text);
      if (auto e = text_of(tool_result, "stderr"); e && !e->empty()) output += "\n" + *e;
      // The exit code is derived from is_error alone: 1 stands for a failure and need not be the
      // number the command returned.
      items.push_back({records::content::Terminal{text::truncate_with_note(output, kTerminalOutputMax), failed ? 1 : 0}});
    } else if (is_edit_tool(tool)) {
      // The diffs or the plan went out with the call, so a successful edit reports only its
      // status. The text is kept when it explains a failure.
      if (failed && !text.empty()) items.push_back({records::content::Text{text::truncate_with_note(text, kEditFailureMax)}});
    } else if (!text.empty()) {
      items.push_back({records::content::Text{text::truncate_with_note(text, kToolResultMax)}});
    }
    ev::Tool t;
    t.id = id;
    t.status = failed ? "failed" : "completed";
    if (!items.empty()) t.content = std::move(items);
    out.emplace_back(AgentEvent{std::move(t)});
  }
}

void on_result(ClaudeStreamState& st, const js::value& line, std::vector<ClaudeItem>& out) {
  // Cost and window stay in the state, so a result line that lacks them repeats the last known
  // values in its usage event.
  if (const auto* c = member(line, "total_cost_usd"); c && c->is_number()) st.cost_usd = c->to_number<double>();
  if (const auto* usage = member(line, "modelUsage"); usage && usage->is_object()) {
    std::optional<std::uint64_t> largest;
    for (const auto& [name, model] : usage->get_object()) {
      // One result may list several models, and the largest window wins: 200000 and 1000000 give
      // 1000000. If none names a window, the earlier value stays.
      if (auto w = uint_of(model, "contextWindow")) largest = std::max(largest.value_or(0), *w);
    }
    if (largest) st.context_window = *largest;
  }
  if (st.cost_usd > 0) out.emplace_back(AgentEvent{ev::Usage{0, st.context_window, st.cost_usd}});
  const auto* is_error = member(line, "is_error");
  ClaudeTurnResult r;
  // Either sign is enough. The rfind at position 0 tests for a prefix, so a subtype with "error"
  // further in does not count.
  r.failed = (is_error && is_error->is_bool() && is_error->get_bool()) || text_or(line, "subtype").rfind("error", 0) == 0;
  r.text = text_of(line, "result");
  // Comes after the usage event, so a caller that ends the turn on this item has already received
  // the cost.
  out.emplace_back(std::move(r));
}

void on_control_request(const js::value& line, std::vector<ClaudeItem>& out) {
  const js::value& request = member_or_null(line, "request");
  // Control requests of other subtypes produce no item, so the caller does not learn of them from
  // here.
  if (text_of(request, "subtype") != "can_use_tool") return;
  ClaudePermissionAsk ask;
  ask.request_id = text_or(line, "request_id");
  ask.tool_name = text_or(request, "tool_name");
  // Copied unfiltered; chat_rule_suggestions narrows them when the question and the reply are
  // built.
  if (const auto* s = array_of(request, "permission_suggestions")) ask.suggestions.assign(s->begin(), s->end());
  ask.tool_use_id = text_of(request, "tool_use_id");
  // A missing input becomes null instead of dropping the question, so the request can still be
  // answered.
  ask.input = member_or_null(request, "input");
  out.emplace_back(std::move(ask));
}

void on_rate_limit(const js::value& line, std::vector<ClaudeItem>& out) {
  const js::value& info = member_or_null(line, "rate_limit_info");
  if (text_of(info, "status") != "rejected") return;
  const auto* overage = member(info, "isUsingOverage");
  // The plan's limit was reached but the usage goes on as overage, so the chat is not reported as
  // limited.
  if (overage && overage->is_bool() && overage->get_bool()) return;
  out.emplace_back(AgentEvent{ev::Limited{text_of(info, "rateLimitType").value_or(default_limit_window()),
                                          uint_of(info, "resetsAt")}});
}

}  // namespace

std::optional<std::string> claude_block_text(const js::value& block) {
  if (text_of(block, "type") != "text") return std::nullopt;
  return text_of(block, "text");
}

std::vector<records::PlanEntry> plan_entries_from_claude(const js::array& todos) {
  std::vector<records::PlanEntry> out;
  // An entry without a status counts as pending, and one without content is kept with an empty
  // text, so the plan has as many entries as the list.
  for (const auto& t : todos) out.push_back({text_or(t, "content"), text_or(t, "status", "pending"), std::nullopt});
  return out;
}

// The id joins message and block, such as "m:2" for block 2 of message "m". Chunks of one block
// thus share an id, while two blocks of a message stay apart.
std::vector<AgentEvent> text_chunk_events(std::string_view message_id, std::uint64_t index, std::string chunk) {
  std::vector<AgentEvent> out;
  out.push_back(AgentEvent{ev::Text{std::string(message_id) + ":" + std::to_string(index), std::move(chunk)}});
  return out;
}

std::vector<AgentEvent> thought_chunk_events(std::string_view message_id, std::uint64_t index, std::string chunk) {
  std::vector<AgentEvent> out;
  out.push_back(AgentEvent{ev::Thought{std::string(message_id) + ":" + std::to_string(index), std::move(chunk)}});
  return out;
}

std::string default_limit_window() { return "usage"; }

std::vector<ClaudeItem> translate_claude_line(ClaudeStreamState& st, const js::value& line) {
  std::vector<ClaudeItem> out;
  const auto type = text_or(line, "type");
  // The check covers just these three types. A control_request passes whatever its parent, so a
  // tool question is never dropped here and left without an answer.
  if ((type == "user" || type == "assistant" || type == "stream_event") && from_sub_agent(line)) return out;
  if (type == "system") on_system(line, out);
  if (type == "assistant") on_assistant(st, line, out);
  if (type == "stream_event") on_stream_event(st, line, out);
  if (type == "user") on_user(st, line, out);
  if (type == "result") on_result(st, line, out);
  if (type == "control_request") on_control_request(line, out);
  if (type == "rate_limit_event") on_rate_limit(line, out);
  return out;
}

}  // namespace j8::acp::claude
