/*
 * Turns the JSON that Codex's app server sends into chat events, and the person's choice back into
 * a JSON answer. A notification is dispatched on its method name; item notifications go on to the
 * translation that history replay uses too. The state passed by reference links calls: deltas mark
 * items as streamed and gather output, items leave their file changes for later approval
 * questions, and the last error is kept so that a failed turn does not repeat it. Notifications
 * therefore have to be fed in the order they arrive. The option ids put into a question are the
 * strings that the decision is later made from.
 */
#include "j8-acp/codex/codex_translate.hpp"

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/model/helpers.hpp"

namespace j8::acp::codex {

namespace json_ns = boost::json;
namespace ev = records::event;
using records::AgentEvent;
using records::ToolContent;
using namespace json_members;

namespace {

// Static, so the reference handed out stays valid after the call; it stands in for the item of a
// notification that has none.
const json_ns::value& null_value() {
  static const json_ns::value v;
  return v;
}

const json_ns::value& at(const json_ns::value& v, std::initializer_list<std::string_view> path) { return at_path(v, path); }

// Boost.JSON parses a small non-negative number as int64 and uses uint64 only above the int64
// range, so both kinds are accepted. A negative number, a double or a non-number gives nothing.
std::optional<std::uint64_t> uint_value(const json_ns::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::string cut(std::string_view text, std::size_t limit) { return text::truncate_with_note(text, limit); }

std::string lower(std::string_view s) { return lower_for_words(s); }

// A declined item counts as failed, since the chat has no status of its own for it here. A missing
// or unknown status falls back to pending.
std::string item_status(const json_ns::value& item) {
  auto s = text_of(item, "status");
  if (!s) return "pending";
  if (*s == "completed") return "completed";
  if (*s == "failed" || *s == "declined") return "failed";
  if (*s == "inProgress") return "in_progress";
  return "pending";
}

AgentEvent tool_event(ev::Tool t) { return AgentEvent{std::move(t)}; }

// A change's diff as old and new texts: the hunks' lines, an ellipsis line
// between hunks, headers skipped.
ToolContent diff_content(const json_ns::value& change) {
  // A change that names no kind is treated as an update, so neither side is emptied at the end.
  const std::string kind = text_at(change, {"kind", "type"}).value_or("update");
  const std::string text = text_or(change, "diff");
  std::optional<std::string> old_text;
  std::string new_text;
  // Only text with an "@@" marker is read as hunks; otherwise the whole text becomes the new side
  // and the old side stays unset.
  if (text.find("@@") != std::string::npos) {
    std::string o, n;
    bool in_hunk = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
      std::string_view line(text.data() + pos, end - pos);
      pos = end;
      if (line.starts_with("@@")) {
        if (!o.empty()) {
          o += "\u2026\n";
          n += "\u2026\n";
        }
        // Set at the first marker and never cleared: lines before it are file headers and are
        // skipped, while later markers just continue the same two texts.
        in_hunk = true;
        continue;
      }
      if (!in_hunk) continue;
      if (line.size() >= 3 && (line.starts_with("+++") || line.starts_with("---"))) continue;
      char first = line.empty() ? '\0' : line[0];
      // The rest keeps its line break, so lines can be appended as they are. For the hunk lines "
      // a", "-b" and "+c", the old side becomes a, b and the new side a, c, each on its own line.
      std::string_view rest = line.empty() ? line : line.substr(1);
      if (first == ' ') {
        o += rest;
        n += rest;
      } else if (first == '+') {
        n += rest;
      } else if (first == '-') {
        o += rest;
      } else if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) {
        o += '\n';
        n += '\n';
      }
    }
    old_text = std::move(o);
    new_text = std::move(n);
  } else {
    new_text = text;
  }
  // Unset, not empty: an added file has no old text at all, even when its diff came as hunks.
  if (kind == "add") old_text.reset();
  if (kind == "delete") new_text.clear();
  return ToolContent{records::content::Diff{text_or(change, "path"), std::move(old_text), std::move(new_text)}};
}

// A missing, mistyped or empty list gives no content instead of an empty list. The stored null of
// an item without changes ends up here too.
std::optional<std::vector<ToolContent>> diffs_of(const json_ns::value* changes) {
  if (!changes || !changes->is_array() || changes->get_array().empty()) return std::nullopt;
  std::vector<ToolContent> out;
  for (const auto& c : changes->get_array()) out.push_back(diff_content(c));
  return out;
}

std::string pretty(const json_ns::value& v) { return json::write_pretty(v); }

// Returns a copy and leaves the entry in place, because a running command is reported many times;
// the caller erases it at the end. An unknown id gives an empty text. With 500 bytes dropped, the
// text ends in "… [500 more bytes not shown]".
std::string take_output(TranslationState& s, const std::string& id) {
  auto* acc = s.outputs.find(id);
  if (!acc) return {};
  std::string out = acc->dropped == 0 ? cut(acc->text, kOutputCut)
                                      : fmt::format("{}\u2026 [{} more bytes not shown]", acc->text, acc->dropped);
  return out;
}

// Keeps the text a true prefix of the output: once anything has been dropped, later deltas are
// only counted, even if they would fit.
void add_output(OutputSoFar& acc, std::string_view delta) {
  if (acc.dropped > 0) {
    acc.dropped += delta.size();
    return;
  }
  acc.text.append(delta);
  if (acc.text.size() <= kOutputCut) return;
  // Cutting at a character boundary may keep slightly less than the limit, so the count is taken
  // from what was really kept. With 29,990 ASCII bytes held and 20 more arriving, 30,000 stay and
  // 10 are counted as dropped.
  const std::size_t keep = text::cut_at_char_boundary(acc.text, kOutputCut).size();
  acc.dropped = acc.text.size() - keep;
  acc.text.resize(keep);
}

AgentEvent error_event(std::string message) { return AgentEvent{ev::Error{std::move(message), std::nullopt}}; }

std::vector<AgentEvent> on_error(TranslationState& s, const json_ns::value& params) {
  // An error that Codex will retry is not shown, and it leaves the remembered message alone, so a
  // later failure is still reported.
  if (const auto* r = member(params, "willRetry"); r && r->is_bool() && r->get_bool()) return {};
  std::string message = unwrap_error_message(text_at(params, {"error", "message"}).value_or("Codex reported an error."));
  s.last_error = message;
  std::string info;
  // The member is searched as compact JSON text, so a plain string and a nested object both work.
  // The two words may stand apart and in either order; the message itself has to contain "usage
  // limit" as one phrase.
  if (const auto* i = member(at(params, {"error"}), "codexErrorInfo")) info = lower(json::write_compact(*i));
  std::vector<AgentEvent> out;
  out.push_back(error_event(message));
  const bool limited = (info.find("usage") != std::string::npos && info.find("limit") != std::string::npos) ||
                       lower(message).find("usage limit") != std::string::npos;
  if (limited) out.push_back(AgentEvent{ev::Limited{"usage", std::nullopt}});
  return out;
}

// Ends the turn with exactly one turn-end event, whatever the status. Only "failed" and
// "interrupted" have reasons of their own; a missing or unknown status counts as a normal end.
std::vector<AgentEvent> on_turn_completed(TranslationState& s, const json_ns::value& params) {
  std::vector<AgentEvent> out;
  const std::string status = text_at(params, {"turn", "status"}).value_or("");
  if (status == "failed") {
    if (auto m = text_at(params, {"turn", "error", "message"})) {
      std::string message = unwrap_error_message(*m);
      // Both messages have been unwrapped before they are compared, so an error already shown by
      // the "error" notification is not shown twice.
      if (message != s.last_error) out.push_back(error_event(std::move(message)));
    }
    // Forgotten once the turn has failed, so that the same message in a later turn is reported
    // again.
    s.last_error.clear();
  }
  std::string reason = status == "failed" ? "error" : status == "interrupted" ? "cancelled" : "end_turn";
  out.push_back(AgentEvent{ev::TurnEnd{std::move(reason)}});
  return out;
}

// Each update carries the whole list of steps; without a plan array the event still goes out, with
// no entries.
std::vector<AgentEvent> on_plan(const json_ns::value& params) {
  ev::Plan plan;
  if (const auto* steps = array_of(params, "plan")) {
    for (const auto& step : *steps) {
      const std::string st = text_or(step, "status");
      plan.entries.push_back({text_or(step, "step"), st == "completed" ? "completed" : st == "inProgress" ? "in_progress" : "pending",
                              std::nullopt});
    }
  }
  return {AgentEvent{std::move(plan)}};
}

std::vector<AgentEvent> on_usage(const json_ns::value& params) {
  const auto& total = at(params, {"tokenUsage", "total"});
  std::uint64_t used = 0;
  if (auto t = uint_of(total, "totalTokens")) {
    used = *t;
  } else {
    // Used only when no total is given: 1,200 input and 300 output tokens count as 1,500, and a
    // missing part counts as zero.
    used = uint_of(total, "inputTokens").value_or(0) + uint_of(total, "outputTokens").value_or(0);
  }
  const std::uint64_t size = uint_value(at(params, {"tokenUsage", "modelContextWindow"})).value_or(0);
  return {AgentEvent{ev::Usage{used, size, std::nullopt}}};
}

// Gathers each delta but reports at most once per interval, each time with all the output so far
// and not just the new piece. Text held back by the limit appears in the next report or when the
// command completes.
std::vector<AgentEvent> on_output_delta(TranslationState& s, const json_ns::value& params) {
  const std::string id = text_or(params, "itemId");
  const auto now = s.now();
  OutputSoFar* acc = s.outputs.find(id);
  // Starting the last report one second back, beyond the 250 ms interval, lets the first delta of
  // a command show at once.
  if (!acc) acc = &s.outputs.put(id, OutputSoFar{{}, 0, now - std::chrono::seconds(1)});
  if (auto d = text_of(params, "delta")) add_output(*acc, *d);
  if (now - acc->last_emit < kOutputEvery) return {};
  // Moved only when something is reported, so a steady stream of small deltas cannot postpone the
  // next report. With deltas at 0, 100 and 260 ms, the first and third are reported, the third
  // with all three texts.
  acc->last_emit = now;
  ev::Tool t;
  t.id = id;
  t.content = std::vector<ToolContent>{{records::content::Terminal{take_output(s, id), std::nullopt}}};
  return {tool_event(std::move(t))};
}

}  // namespace

std::string unwrap_error_message(std::string_view text) {
  // Most texts need not be JSON, so a parse failure is an expected case and falls through to
  // returning the text unchanged. A nested error message is preferred to one at the top level.
  try {
    auto v = json::parse_value(text);
    if (auto m = text_at(v, {"error", "message"})) return *m;
    if (auto m = text_of(v, "message")) return *m;
  } catch (const std::exception&) {
  }
  return std::string(text);
}

// A numeric id 7 gives 7 and a string id "abc" gives abc, so either kind can be built into a
// question id.
std::string id_text_of(const json_ns::value& id) {
  std::string t = json::write_compact(id);
  std::size_t b = 0, e = t.size();
  while (b < e && t[b] == '"') ++b;
  while (e > b && t[e - 1] == '"') --e;
  return t.substr(b, e - b);
}

std::vector<AgentEvent> translate_item(TranslationState& s, const json_ns::value& item, bool completed) {
  const std::string id = text_or(item, "id");
  const std::string type = text_or(item, "type");
  // Recorded before the type is looked at and at both start and completion, because an approval
  // request names only the item's id and its diff is looked up here.
  if (const auto* ch = member(item, "changes")) {
    s.item_changes.put(id, *ch);
  } else {
    // Storing null replaces changes recorded earlier under this id, so a question cannot show
    // outdated ones.
    s.item_changes.put(id, json_ns::value());
  }
  std::vector<AgentEvent> out;
  if (type == "agentMessage" || type == "plan") {
    if (!completed) return out;
    // The deltas have already delivered this text under the same id; sending it again would double
    // the message. The text of a "plan" item is sent on completion without this check.
    if (type == "agentMessage" && s.streamed.contains(id)) return out;
    if (auto t = text_of(item, "text")) out.push_back(AgentEvent{ev::Text{id, *t}});
    return out;
  }
  if (type == "reasoning") {
    if (!completed || s.streamed.contains(id)) return out;
    std::string joined;
    bool any = false;
    if (const auto* summary = array_of(item, "summary")) {
      for (const auto& x : *summary) {
        if (!x.is_string()) continue;
        // The flag, not the length of the text, decides on the separator, so an empty first part
        // still counts as a part. Without any string in the summary no thought is sent.
        if (any) joined += "\n\n";
        joined += x.get_string();
        any = true;
      }
    }
    if (any) out.push_back(AgentEvent{ev::Thought{id, std::move(joined)}});
    return out;
  }
  ev::Tool t;
  t.id = id;
  if (type == "webSearch") {
    t.title = "Search the web for " + cut(text_or(item, "query"), kQueryCut);
    t.kind = "fetch";
    t.status = completed ? "completed" : "in_progress";
  } else if (type == "fileChange") {
    const auto* changes = array_of(item, "changes");
    std::vector<std::string> names;
    std::vector<records::Location> locations;
    if (changes) {
      for (const auto& c : *changes) {
        if (auto p = text_of(c, "path")) {
          names.push_back(file_name_in(*p));
          locations.push_back({*p, std::nullopt});
        }
      }
    }
    t.title = names.empty() ? std::string("Edit files") : "Edit " + fmt::format("{}", fmt::join(names, ", "));
    t.kind = "edit";
    t.status = item_status(item);
    t.content = diffs_of(member(item, "changes"));
    // Left unset when no change names a path.
    if (!locations.empty()) t.locations = std::move(locations);
  } else if (type == "mcpToolCall") {
    t.title = text_or(item, "server") + " / " + text_or(item, "tool");
    t.kind = "other";
    t.status = item_status(item);
    if (const auto* a = member(item, "arguments")) t.input = cut(pretty(*a), kArgumentsCut);
    if (completed) {
      if (const auto* r = member(item, "result")) {
        t.content = std::vector<ToolContent>{{records::content::Text{cut(pretty(*r), kMcpResultCut)}}};
      } else if (const auto* e = member(item, "error")) {
        t.content = std::vector<ToolContent>{{records::content::Text{cut(json::write_compact(*e), kMcpErrorCut)}}};
      }
    }
  } else if (type == "commandExecution") {
    const std::string command = text_or(item, "command");
    t.title = "Run " + cut(command, kTitleCut);
    t.kind = "execute";
    t.status = item_status(item);
    if (const auto* cwd = member(item, "cwd"); cwd && cwd->is_string()) {
      t.locations = std::vector<records::Location>{{std::string(cwd->get_string()), std::nullopt}};
    }
    t.input = cut(command, kCommandCut);
    if (completed) {
      std::string output;
      // Codex's own full output is preferred. Failing that, the output gathered from deltas is
      // copied out first and its entry erased after, as the command will send no more.
      if (auto agg = text_of(item, "aggregatedOutput")) {
        output = cut(*agg, kOutputCut);
      } else {
        output = take_output(s, id);
        s.outputs.erase(id);
      }
      std::optional<std::int64_t> code;
      if (const auto* x = member(item, "exitCode")) {
        if (x->is_int64()) code = x->get_int64();
        // An exit code too large for a signed number is left unset, as a plain cast would turn it
        // into a negative one.
        if (x->is_uint64() && x->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
          code = static_cast<std::int64_t>(x->get_uint64());
        }
      }
      t.content = std::vector<ToolContent>{{records::content::Terminal{std::move(output), code}}};
    }
  } else {
    // Other types give no event, "userMessage" among them; replay handles that one before it calls
    // here.
    return out;
  }
  out.push_back(tool_event(std::move(t)));
  return out;
}

std::vector<AgentEvent> translate_notification(TranslationState& s, std::string_view method,
                                               const json_ns::value& params) {
  if (method == "error") return on_error(s, params);
  if (method == "turn/started") {
    if (auto id = text_at(params, {"turn", "id"})) s.turn_id = *id;
    return {};
  }
  if (method == "item/started" || method == "item/completed") {
    const auto* item = member(params, "item");
    return translate_item(s, item ? *item : null_value(), method == "item/completed");
  }
  if (method == "turn/completed") return on_turn_completed(s, params);
  if (method == "turn/plan/updated") return on_plan(params);
  if (method == "thread/name/updated") {
    ev::Meta m;
    m.title = text_of(params, "threadName");
    if (!m.title) m.title = text_of(params, "name");
    return {AgentEvent{std::move(m)}};
  }
  if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
      method == "item/reasoning/summaryTextDelta") {
    std::string id = text_or(params, "itemId");
    // Marked here so that the completed item, which repeats the full text, is not sent again.
    s.streamed.insert(id);
    std::string delta = text_or(params, "delta");
    if (method == "item/agentMessage/delta") return {AgentEvent{ev::Text{std::move(id), std::move(delta)}}};
    return {AgentEvent{ev::Thought{std::move(id), std::move(delta)}}};
  }
  if (method == "thread/tokenUsage/updated") return on_usage(params);
  if (method == "item/commandExecution/outputDelta") return on_output_delta(s, params);
  return {};
}

// Turns a command or file approval into a question; any other method returns nothing and is left
// to the caller. Request id 7 becomes question id "cx-7".
std::optional<ev::Permission> translate_request(TranslationState& s, std::string_view method,
                                                const json_ns::value& params, std::string_view id_text) {
  const bool command = method == "item/commandExecution/requestApproval";
  const bool file = method == "item/fileChange/requestApproval";
  if (!command && !file) return std::nullopt;
  ev::Permission p;
  p.id = fmt::format("cx-{}", id_text);
  // These ids come back through decision_for, which compares them literally, so a change to one
  // has to be made in both places.
  p.options = {{"accept", "Allow once", "allow_once"},
               {"acceptForSession", command ? "Allow this command for this chat" : "Allow edits for this chat",
                "allow_always"},
               {"decline", "Reject", "reject_once"}};
  p.tool_id = text_of(params, "itemId");
  const auto reason = text_of(params, "reason");
  if (command) {
    const std::string cmd = text_or(params, "command");
    p.title = "Run " + cut(cmd, kTitleCut);
    p.kind = "execute";
    std::string detail = cut(cmd, kCommandCut);
    // Added after the command is cut, so a long command cannot push the reason out.
    if (reason) detail += "\n\n" + *reason;
    p.detail = std::move(detail);
    return p;
  }
  p.title = "Edit files";
  p.kind = "edit";
  if (auto root = text_of(params, "grantRoot")) {
    p.detail = (reason ? *reason + "\n" : std::string()) + "Writes under " + *root + " for the rest of the chat.";
  } else {
    p.detail = reason;
  }
  if (p.tool_id) {
    // The request itself is not read for a diff; it comes from the item's earlier notification. If
    // that never arrived or has left the bounded table, the question simply has no diff.
    if (const auto* changes = s.item_changes.find(*p.tool_id)) p.content = diffs_of(changes);
  }
  return p;
}

// An empty list means that no path is known, not that the item changes nothing: an unknown item
// gives the same result as one without changes.
std::vector<std::string> item_changed_paths(const TranslationState& s, const std::string& item_id) {
  std::vector<std::string> out;
  const auto* changes = s.item_changes.find(item_id);
  if (!changes || !changes->is_array()) return out;
  for (const auto& c : changes->get_array()) {
    if (auto p = text_of(c, "path")) out.push_back(*p);
  }
  return out;
}

// No choice at all becomes "cancel", and an unknown id becomes "decline", so only the two exact
// accept ids can grant anything.
json_ns::value decision_for(const std::optional<std::string>& option_id) {
  std::string d = !option_id                        ? "cancel"
                  : *option_id == "accept"           ? "accept"
                  : *option_id == "acceptForSession" ? "acceptForSession"
                                                     : "decline";
  json_ns::object o;
  o["decision"] = d;
  return o;
}

std::optional<AgentEvent> model_config_event(const json_ns::value& result, const std::optional<std::string>& model,
                                             const std::optional<std::string>& effort) {
  const json_ns::array* models = array_of(result, "data");
  if (!models) models = array_of(result, "models");
  if (!models) return std::nullopt;
  records::ConfigOption model_opt{"model", "Model", "model", model.value_or(""), {}};
  // The current value is set whether or not the list offers it; without a known effort "medium" is
  // assumed.
  records::ConfigOption effort_opt{"effort", "Reasoning effort", "effort", effort.value_or("medium"), {}};
  std::vector<std::string> efforts_seen;
  for (const auto& m : *models) {
    if (const auto* h = member(m, "hidden"); h && h->is_bool() && h->get_bool()) continue;
    auto id = text_of(m, "model");
    if (!id) id = text_of(m, "id");
    if (!id) continue;
    model_opt.options.push_back({*id, text_of(m, "displayName").value_or(*id), text_of(m, "description")});
    if (const auto* efforts = array_of(m, "supportedReasoningEfforts")) {
      for (const auto& e : *efforts) {
        std::optional<std::string> name = e.is_string() ? std::optional<std::string>(std::string(e.get_string()))
                                                        : text_of(e, "reasoningEffort");
        if (!name) continue;
        // Efforts of all the visible models are merged into one list in the order first met, with
        // the first description kept. Models offering low, medium and medium, high give low,
        // medium, high.
        if (std::find(efforts_seen.begin(), efforts_seen.end(), *name) != efforts_seen.end()) continue;
        efforts_seen.push_back(*name);
        effort_opt.options.push_back({*name, *name, text_of(e, "description")});
      }
    }
  }
  ev::Config c;
  // A setting without choices is left out, so the event never holds an empty list.
  if (!model_opt.options.empty()) c.options.push_back(std::move(model_opt));
  if (!effort_opt.options.empty()) c.options.push_back(std::move(effort_opt));
  if (c.options.empty()) return std::nullopt;
  return AgentEvent{std::move(c)};
}

std::vector<AgentEvent> history_events(TranslationState& s, const json_ns::value& turns) {
  std::vector<AgentEvent> out;
  if (!turns.is_array()) return out;
  for (const auto& turn : turns.get_array()) {
    const auto* items = array_of(turn, "items");
    if (!items) continue;
    for (const auto& item : *items) {
      // User messages are rebuilt here, their text parts joined without a separator, because
      // translate_item gives nothing for them.
      if (text_or(item, "type") == "userMessage") {
        std::string text;
        if (const auto* parts = array_of(item, "content")) {
          for (const auto& p : *parts) {
            if (auto t = text_of(p, "text")) text += *t;
          }
        }
        out.push_back(AgentEvent{ev::User{text_or(item, "id"), std::move(text), std::nullopt}});
        continue;
      }
      // Stored items are replayed as completed, which also refills the table of file changes.
      // Messages and thoughts whose ids are already marked as streamed in this state are not
      // repeated.
      for (auto& e : translate_item(s, item, true)) out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace j8::acp::codex
