/*
 * Turns the JSON of Muse's notifications into chat events and its approval requests into questions
 * with answerable options. The functions share one ItemState: translate_item notes the kind of
 * each item, translate_delta looks that kind up to tell thoughts from message text and marks the
 * item as streamed, and translate_item then leaves out the full text of a marked item when it
 * completes. An item's start therefore has to be translated before its deltas. Replayed history
 * takes the same path, with each item other than a user message treated as completed.
 */
#include "j8-acp/muse/muse_translate.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/json/record.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/model/helpers.hpp"

namespace j8::acp::muse {

namespace json_ns = boost::json;
namespace ev = records::event;
using records::AgentEvent;
using records::ToolContent;
using namespace json_members;

namespace {

std::string cut(std::string_view text, std::size_t limit) { return text::truncate_with_note(text, limit); }

// A cancelled item counts as failed, and a missing or unknown status becomes "pending", so the
// event has a status in every case.
std::string tool_status(const std::optional<std::string>& s) {
  if (!s) return "pending";
  if (*s == "inProgress") return "in_progress";
  if (*s == "completed") return "completed";
  if (*s == "failed" || *s == "cancelled") return "failed";
  return "pending";
}

// The order of the names is the order of preference: the first member that yields text wins, and
// later ones are not looked at.
std::optional<std::string> first_text(const json_ns::value& v, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (auto t = text_of(v, n)) return t;
  }
  return std::nullopt;
}

std::string underscores_as_blanks(std::string s) {
  for (auto& c : s) {
    if (c == '_') c = ' ';
  }
  return s;
}

// Called for the start and for the completion of an item with the same id, so both events name the
// same tool call. The id, kind, title and status are set each time; content, locations and input
// only when the item has them.
AgentEvent tool_call_event(const json_ns::value& item, const std::string& id, const std::string& kind_text,
                           bool completed) {
  const std::string tool = text_of(item, "tool").value_or(kind_text);
  std::optional<std::string> raw_args = text_of(item, "args");
  std::optional<json_ns::value> args;
  if (raw_args) {
    // The arguments arrive as a string that itself holds JSON. When it does not parse, title and
    // locations do without it, but the raw text is still reported as the input below.
    try {
      args = json::parse_value(*raw_args);
    } catch (const std::exception&) {
    }
  }
  // A command the person ran is "execute" whatever its tool is called; the name decides for the
  // rest.
  const std::string kind = kind_text == "userShell" ? "execute" : tool_kind_of_name(tool);
  const json_ns::value empty;
  // A null value takes the place of missing arguments, so the lookups below need no separate
  // branch.
  const json_ns::value& a = args ? *args : empty;
  ev::Tool t;
  t.id = id;
  if (kind == "edit") {
    auto path = first_text(a, {"file_path", "path", "filePath"});
    t.title = path ? "Edit " + file_name_in(*path) : tool;
  } else if (kind == "execute") {
    // The item's own command text goes before the arguments, and the tool name is the last resort,
    // so the title is never just "Run" for want of a command.
    auto command = text_of(item, "commandText");
    if (!command) command = first_text(a, {"command", "cmd"});
    t.title = "Run " + cut(command.value_or(tool), kTitleCut);
  } else {
    t.title = underscores_as_blanks(tool);
  }
  t.kind = kind;
  const auto status = text_of(item, "status");
  // Output is left out only while the item is still running. An item without a status passes this
  // test too, as an empty optional differs from "inProgress".
  if (completed || status != "inProgress") {
    std::optional<std::string> output = text_of(item, "visibleOutput");
    if (!output) output = text_at(item, {"result", "summary"});
    if (!output) output = text_of(item, "failureReason");
    const auto* exit = member(item, "exitCode");
    // An exit code is enough by itself: a command that printed nothing and ended with 0 still gets
    // a terminal block with empty text and code 0.
    if ((output && !output->empty()) || exit) {
      std::string out = output.value_or("");
      if (kind == "execute") {
        std::optional<std::int64_t> code;
        if (exit && exit->is_int64()) code = exit->get_int64();
        t.content = std::vector<ToolContent>{{records::content::Terminal{cut(out, kTerminalOutputCut), code}}};
      } else {
        t.content = std::vector<ToolContent>{{records::content::Text{cut(out, kTextOutputCut)}}};
      }
    }
  }
  if (args) {
    if (auto path = first_text(a, {"file_path", "path", "filePath"})) {
      t.locations = std::vector<records::Location>{{*path, std::nullopt}};
    }
  }
  t.status = tool_status(status);
  if (raw_args) t.input = cut(*raw_args, kInputCut);
  return AgentEvent{std::move(t)};
}

AgentEvent subagent_event(const json_ns::value& item, const std::string& id, const std::string& kind_text) {
  ev::Tool t;
  t.id = id;
  t.title = cut(first_text(item, {"objective", "entryId", "role"}).value_or(kind_text), kSubagentTitleCut);
  t.kind = "think";
  t.status = tool_status(text_of(item, "status"));
  if (auto s = text_of(item, "finalSummary")) {
    t.content = std::vector<ToolContent>{{records::content::Text{cut(*s, kSummaryCut)}}};
  }
  return AgentEvent{std::move(t)};
}

// A JSON number without a fraction is parsed as an integer, so a cost of 2 arrives as another type
// than 2.5; all three number types are taken.
std::optional<double> number_of(const json_ns::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// Whole numbers may be held signed or unsigned. A negative one gives nothing, as the cast would
// turn -1 into a huge count.
std::optional<std::uint64_t> uint_value(const json_ns::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

}  // namespace

// Looks for the words anywhere in the name, and the order of the tests settles names that fit
// several: "web_search" is "fetch" because "web" is tried before "search", and "find_and_edit" is
// "edit". Moving a line changes such results, and with them titles and the read or write wording
// of approvals.
std::string tool_kind_of_name(std::string_view name) {
  const std::string n = lower_for_words(name);
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (n.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"shell", "bash", "exec_command"})) return "execute";
  if (has({"write", "edit", "patch"})) return "edit";
  if (has({"web", "fetch", "browse"})) return "fetch";
  if (has({"grep", "glob", "search", "find"})) return "search";
  if (has({"read", "view", "list"})) return "read";
  return "other";
}

std::vector<AgentEvent> translate_item(ItemState& s, const json_ns::value& item, bool completed) {
  const std::string id = text_or(item, "itemId");
  const std::string kind = text_or(item, "kind");
  // Noted before anything else, even when no event follows: the start of a message yields none,
  // but its deltas depend on this entry.
  s.item_kinds.put(id, kind);
  std::vector<AgentEvent> out;
  if (kind == "agentMessage") {
    // Message text is reported either piece by piece or whole. The start gives nothing, and the
    // completion gives the text only if no delta was passed on; without this check the text would
    // appear twice.
    if (!completed || s.streamed_items.contains(id)) return out;
    auto text = text_of(item, "text");
    if (text && !text->empty()) out.push_back(AgentEvent{ev::Text{id, *text}});
  } else if (kind == "reasoning") {
    if (!completed || s.streamed_items.contains(id)) return out;
    std::string joined;
    bool any = false;
    if (const auto* summary = array_of(item, "summary")) {
      for (const auto& x : *summary) {
        // Empty and non-text parts are skipped before the separator is added, so "A", "", "B"
        // become A and B with one blank line between them.
        if (!x.is_string() || x.get_string().empty()) continue;
        if (any) joined += "\n\n";
        joined += x.get_string();
        any = true;
      }
    }
    if (any) out.push_back(AgentEvent{ev::Thought{id, std::move(joined)}});
  } else if (kind == "toolCall" || kind == "userShell") {
    out.push_back(tool_call_event(item, id, kind, completed));
  } else if (kind == "subagent" || kind == "workflow") {
    out.push_back(subagent_event(item, id, kind));
  }
  return out;
}

// Marks an item as streamed only where an event really goes out, since the mark silences the full
// text at completion.
std::vector<AgentEvent> translate_delta(ItemState& s, const json_ns::value& params) {
  const std::string id = text_or(params, "itemId");
  auto delta = text_of(params, "delta");
  if (!delta) return {};
  if (const auto* kind = s.item_kinds.find(id)) {
    if (*kind == "reasoning") {
      s.streamed_items.insert(id);
      return {AgentEvent{ev::Thought{id, *delta}}};
    }
    if (*kind == "agentMessage") {
      s.streamed_items.insert(id);
      return {AgentEvent{ev::Text{id, *delta}}};
    }
    // The kind is known but its text is not streamed to the chat; tools report their output
    // through translate_item.
    return {};
  }
  // No kind is on record, either because the start was not seen or because the bounded table
  // dropped it. Only a delta for the "text" field is then taken, as message text.
  if (text_of(params, "field") == "text") {
    s.streamed_items.insert(id);
    return {AgentEvent{ev::Text{id, *delta}}};
  }
  return {};
}

// The event carries the whole state, not just what changed. After 1200 of 200000 tokens from a
// context notice, a token notice with only a cost of 0.5 reports 1200, 200000 and 0.5. A missing
// number keeps its earlier value; other methods give no event.
std::vector<AgentEvent> translate_usage(ItemState& s, std::string_view method, const json_ns::value& params) {
  if (method == "session/contextUsage") {
    if (auto u = uint_of(params, "usedTokens")) s.used_tokens = *u;
    if (auto w = uint_of(params, "windowTokens")) s.window_tokens = *w;
  } else if (method == "session/tokenUsage") {
    if (auto c = number_of(at_path(params, {"cumulative", "cost", "usd"}))) s.cost_usd = c;
    if (auto t = uint_value(at_path(params, {"cumulative", "totalTokens"}))) s.used_tokens = *t;
  } else {
    return {};
  }
  return {AgentEvent{ev::Usage{s.used_tokens, s.window_tokens, s.cost_usd}}};
}

std::vector<AgentEvent> history_events(ItemState& s, const json_ns::value& items) {
  std::vector<AgentEvent> out;
  if (!items.is_array()) return out;
  for (const auto& item : items.get_array()) {
    // User messages are handled here because translate_item makes no event for them. The display
    // text is preferred to the plain text, and a message with neither is left out.
    if (text_or(item, "kind") == "userMessage") {
      auto text = text_of(item, "displayText");
      if (!text) text = text_of(item, "text");
      if (!text) continue;
      out.push_back(AgentEvent{ev::User{text_of(item, "itemId").value_or("u" + random_hex_id(3)), *text, std::nullopt}});
      continue;
    }
    // Passing true makes messages and thoughts come out whole. An item already marked as streamed
    // in this state would still be skipped.
    for (auto& e : translate_item(s, item, true)) out.push_back(std::move(e));
  }
  return out;
}

// Exact matches only. A configured "serve" stays where it is; otherwise it is put in front. For
// "--x --disable-sandbox" in a read-only chat the result is "serve --x --disable-shell
// --disable-write". Read-only wins over trust: with both set, the folder is not trusted.
std::vector<std::string> muse_args(const std::vector<std::string>& configured, bool read_only, bool trust_folder) {
  std::vector<std::string> out;
  if (std::find(configured.begin(), configured.end(), "serve") == configured.end()) out.push_back("serve");
  for (const auto& a : configured) {
    if (a != "--disable-sandbox") out.push_back(a);
  }
  if (read_only) {
    out.push_back("--disable-shell");
    out.push_back("--disable-write");
  } else if (trust_folder) {
    out.push_back("--trust-workspace");
  }
  return out;
}

std::string new_command_id() {
  std::array<std::uint8_t, 16> b = crypto::random_array<16>();
  const std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The low 48 bits of the time go in highest byte first, which makes later ids sort after earlier
  // ones: 0x0123456789ab gives 01 23 45 67 89 ab. Ids made in the same millisecond are ordered by
  // their random bytes.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The high half of this byte holds the version and the top two bits of byte 8 the variant; the
  // masks keep the remaining bits random, so 0x5c becomes 0x7c here.
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3f));
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

namespace {

// The option kind of a choice; none when it is not offered.
std::optional<std::string> option_kind_of(const std::string& decision, const std::optional<std::string>& scope) {
  if (decision == "approved") return "allow_once";
  if (decision == "approvedForSession") return "allow_always";
  // With any other scope, or none, the amendment falls through and is not offered.
  if (decision == "approvedPolicyAmendment" && scope == "session") return "allow_always";
  if (decision == "denied" || decision == "abort") return "reject_once";
  return std::nullopt;
}

}  // namespace

// Gives nothing without an approval id or when no choice can be offered, so a returned question
// has at least one option.
std::optional<ApprovalQuestion> approval_question(const json_ns::value& params) {
  auto approval_id = text_of(params, "approvalId");
  if (!approval_id) return std::nullopt;
  const json_ns::value& subject = at_path(params, {"subject"});
  const std::string kind = text_or(subject, "kind");
  const auto tool_name = text_of(params, "toolName");
  const std::string access = lower_for_words(text_or(subject, "access"));
  // Either sign is enough: the access text, or a tool whose name counts as "edit". For file access
  // this picks both the title's verb and the kind.
  const bool writes = access.find("write") != std::string::npos || access.find("modify") != std::string::npos ||
                      (tool_name && tool_kind_of_name(*tool_name) == "edit");
  ApprovalQuestion out;
  auto& q = out.question;
  q.id = "mu-" + *approval_id;
  q.tool_id = text_of(params, "itemId");
  if (kind == "fileAccess") {
    const std::string path = text_or(subject, "path");
    q.title = (writes ? "Write " : "Read ") + file_name_in(path);
    q.kind = writes ? "edit" : "read";
    q.detail = path;
  } else if (kind == "network") {
    const std::string host = text_or(subject, "host");
    q.title = "Connect to " + cut(host, kTitleCut);
    q.kind = "fetch";
    q.detail = host;
  } else if (kind == "shell") {
    const std::string command = text_or(subject, "command");
    q.title = "Run " + cut(command, kTitleCut);
    q.kind = "execute";
    q.detail = cut(command, kInputCut);
  } else {
    q.title = "Use " + cut(tool_name.value_or(""), kTitleCut);
    q.kind = "other";
    if (auto raw = text_of(params, "rawArgs")) q.detail = cut(*raw, kRawArgsCut);
  }
  std::string abort_choice;
  bool reject_shown = false;
  if (const auto* choices = array_of(params, "availableChoices")) {
    for (const auto& c : *choices) {
      const std::string id = text_or(c, "choiceId");
      if (id.empty()) continue;
      const std::string decision = text_or(c, "decision");
      auto option_kind = option_kind_of(decision, text_of(c, "scope"));
      if (!option_kind) continue;
      if (decision == "abort") abort_choice = id;
      // Recorded before the check for a second reject, so a hidden choice can still be looked up.
      // With denied "d1" followed by abort "a1", only d1 is shown, both ids map to "reject_once",
      // and kAbortKey names a1.
      out.option_kinds[id] = *option_kind;
      if (*option_kind == "reject_once") {
        if (reject_shown) continue;
        reject_shown = true;
      }
      q.options.push_back({id, text_or(c, "label"), *option_kind});
    }
  }
  if (q.options.empty()) return std::nullopt;
  out.option_kinds[std::string(kAbortKey)] = abort_choice;
  return out;
}

// The requirement goes back as the JSON value it came as. Each call makes a new command id, so two
// calls for one approval are two distinct commands.
json_ns::value decide_params(const std::string& session_id, const std::string& approval_id,
                             const json_ns::value& requirement, const std::string& choice_id) {
  json_ns::object o;
  o["sessionId"] = session_id;
  o["approvalId"] = approval_id;
  o["requirementId"] = requirement;
  o["choiceId"] = choice_id;
  o["commandId"] = new_command_id();
  return o;
}

}  // namespace j8::acp::muse
