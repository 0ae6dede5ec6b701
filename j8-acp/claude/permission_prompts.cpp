/*
 * Settles a tool question in one of two ways: with a control response given at once, or with a
 * permission event whose chosen option is later turned into a control response.
 * claude_auto_decision returns nothing when the mode leaves the matter to the person;
 * claude_permission_request builds the question and claude_permission_reply maps the option's id
 * back to an allowance or a denial. Both of these pass the suggestions through
 * chat_rule_suggestions, so the rules listed and the rules granted stay the same set. No state is
 * kept between calls, so the caller must supply the same input and suggestions again for the
 * reply.
 */
#include "j8-acp/claude/permission_prompts.hpp"

#include "base/json/writer.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/acp/json_members.hpp"
#include "j8-acp/claude/tool_presentation.hpp"

namespace j8::acp::claude {

using namespace json_members;
namespace js = boost::json;

namespace {

// Folds the tool kinds into the three that the modes tell apart. No mode answers "other" by
// itself, so such a tool goes to the person.
std::string change_category(std::string_view tool) {
  std::string kind = claude_tool_kind(tool);
  return kind == "edit" || kind == "execute" ? kind : "other";
}

// The first member that holds text wins: an input with both file_path and path is judged by
// file_path.
std::optional<std::string> call_path(const js::value& input) {
  for (auto name : {"file_path", "notebook_path", "path"}) {
    if (auto p = text_of(input, name)) return p;
  }
  return std::nullopt;
}

// "success" says that the question was answered, not that the tool may run. A denial travels in
// the same envelope, with its verdict in the inner response.
js::object control_response(std::string_view request_id, js::object decision) {
  js::object inner;
  inner["subtype"] = "success";
  inner["request_id"] = request_id;
  inner["response"] = std::move(decision);
  js::object o;
  o["type"] = "control_response";
  o["response"] = std::move(inner);
  return o;
}

js::object allow(const js::value& input) {
  js::object d;
  d["behavior"] = "allow";
  d["updatedInput"] = input;
  return d;
}

js::object deny(std::string_view message) {
  js::object d;
  d["behavior"] = "deny";
  d["message"] = message;
  return d;
}

// A tool named here whose member is missing gives no detail at all; the JSON fallback at the end
// serves only tools that are not named.
std::optional<std::string> tool_detail(std::string_view tool, const js::value& input) {
  if (tool == "Bash" || tool == "PowerShell") {
    auto command = text_of(input, "command");
    if (!command) return std::nullopt;
    auto description = text_of(input, "description");
    if (!description || text::trim_white_space(*description).empty()) return command;
    // The command stands first and uncut, and the description is marked as the agent's own words,
    // so it cannot pass for a fact about the command.
    return *command + "\n\nThe agent describes this as: " + text::truncate_with_note(*description, 300);
  }
  if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "MultiEdit") return text_of(input, "file_path");
  if (tool == "Task" || tool == "Agent") {
    auto prompt = text_of(input, "prompt");
    if (!prompt) return std::nullopt;
    return text::truncate_with_note(*prompt, 600);
  }
  if (tool == "WebFetch") return text_of(input, "url");
  if (tool == "ExitPlanMode") return text_of(input, "plan");
  return text::truncate_with_note(json::write_pretty(input), 2000);
}

}  // namespace

std::vector<js::value> scope_suggestions_to_session(const std::vector<js::value>& suggestions) {
  std::vector<js::value> out = suggestions;
  for (auto& s : out) {
    if (s.is_object()) s.get_object()["destination"] = "session";
  }
  return out;
}

std::vector<js::value> chat_rule_suggestions(const std::vector<js::value>& suggestions) {
  std::vector<js::value> out;
  // Counts across all suggestions, not per suggestion: if two bring 10 valid rules each, the
  // second adds 6 and the total stops at 16.
  std::size_t kept = 0;
  for (const auto& s : suggestions) {
    if (text_of(s, "type") != "addRules" || text_of(s, "behavior") != "allow") continue;
    const auto* rules = array_of(s, "rules");
    if (!rules) continue;
    js::array clean;
    for (const auto& r : *rules) {
      auto tool = text_of(r, "toolName");
      if (!tool || tool->empty() || tool->size() > 200 || kept == kChatRulesMax) continue;
      js::object rule;
      rule["toolName"] = *tool;
      if (const auto* content = member(r, "ruleContent"); content && !content->is_null()) {
        // The whole rule is dropped here. Keeping its tool name without the content would widen
        // the grant from certain calls to the entire tool.
        if (!content->is_string() || content->get_string().size() > kRuleContentMax) continue;
        rule["ruleContent"] = content->get_string();
      }
      clean.emplace_back(std::move(rule));
      ++kept;
    }
    // Suggestions left without rules vanish, so an empty result tells claude_permission_request to
    // leave out the chat-wide option.
    if (clean.empty()) continue;
    // A destination in the suggestion is not copied; scope_suggestions_to_session sets it when the
    // reply is built.
    js::object o;
    o["type"] = "addRules";
    o["rules"] = std::move(clean);
    o["behavior"] = "allow";
    out.emplace_back(std::move(o));
  }
  return out;
}

std::vector<std::string> chat_rule_texts(const std::vector<js::value>& rule_suggestions) {
  std::vector<std::string> out;
  for (const auto& s : rule_suggestions) {
    const auto* rules = array_of(s, "rules");
    if (!rules) continue;
    for (const auto& r : *rules) {
      std::string t = text_or(r, "toolName");
      if (auto c = text_of(r, "ruleContent")) t += "(" + *c + ")";
      // The agent supplies these strings and the person reads them, so they are escaped for
      // display. The rules sent back in the reply keep their raw text.
      out.push_back(text::escape_untrusted(t));
    }
  }
  return out;
}

std::optional<js::object> claude_auto_decision(records::SessionMode mode, const FsRules& rules, std::string_view tool,
                                               const js::value& input, std::string_view request_id,
                                               const std::vector<js::value>&) {
  const std::string category = change_category(tool);
  const auto path = call_path(input);
  // An edit whose input names no path is not plain, so even accept_edits asks about it.
  const bool plain_edit = category == "edit" && path && rules.is_plain_workspace_write(*path);
  switch (mode) {
    case records::SessionMode::ask: return std::nullopt;
    case records::SessionMode::accept_edits:
      if (plain_edit) return control_response(request_id, allow(input));
      return std::nullopt;
    case records::SessionMode::plan:
      if (category == "edit" || category == "execute") return control_response(request_id, deny(kPlanModeText));
      return std::nullopt;
  }
  return std::nullopt;
}

records::event::Permission claude_permission_request(std::string_view tool, const js::value& input,
                                                     const std::optional<std::string>& tool_use_id,
                                                     const std::vector<js::value>& suggestions,
                                                     std::string_view request_id) {
  records::event::Permission p;
  // The event's id carries a prefix that the control response does not: request "7" is shown as
  // "cc-7" but answered as "7".
  p.id = "cc-" + std::string(request_id);
  p.tool_id = tool_use_id;
  p.title = tool == "ExitPlanMode" ? std::string("Approve the plan") : claude_tool_title(tool, input);
  p.kind = claude_tool_kind(tool);
  std::optional<std::string> detail = tool_detail(tool, input);
  // Cut before the rule listing is added below, so a long detail cannot push out what the
  // chat-wide answer grants.
  if (detail) detail = text::truncate_with_note(*detail, kDetailMax);
  auto diffs = claude_tool_diffs(tool, input);
  if (!diffs.empty()) p.content = std::move(diffs);
  // The option ids must match those compared in claude_permission_reply; an id it does not know is
  // answered as a rejection.
  p.options.push_back({"allow", "Allow once", "allow_once"});
  const auto rule_texts = chat_rule_texts(chat_rule_suggestions(suggestions));
  if (!rule_texts.empty()) {
    p.options.push_back({"allow_chat", "Allow for this chat", "allow_always"});
    // What the chat-wide answer grants, in full, beside what this call does.
    std::string listing = "\"Allow for this chat\" also allows, until the chat ends:";
    for (const auto& r : rule_texts) listing += "\n- " + r;
    detail = detail && !detail->empty() ? *detail + "\n\n" + listing : listing;
  }
  p.options.push_back({"deny", "Reject", "reject_once"});
  p.detail = std::move(detail);
  return p;
}

js::object claude_busy_refusal(std::string_view request_id) {
  return control_response(request_id, deny(kTooManyQuestionsText));
}

js::object claude_permission_reply(std::string_view request_id, const js::value& input,
                                   const std::vector<js::value>& suggestions, const std::optional<std::string>& chosen) {
  // No choice is more than a rejection: the denial also carries the interrupt flag, while a
  // rejected call gets only its message.
  if (!chosen) {
    js::object d = deny(kCancelledText);
    d["interrupt"] = true;
    return control_response(request_id, std::move(d));
  }
  if (*chosen == "allow") return control_response(request_id, allow(input));
  if (*chosen == "allow_chat") {
    js::object d = allow(input);
    js::array granted;
    // The filter runs again on the raw suggestions, then the session destination limits the grant
    // to this chat.
    for (auto& s : scope_suggestions_to_session(chat_rule_suggestions(suggestions))) granted.push_back(std::move(s));
    d["updatedPermissions"] = std::move(granted);
    return control_response(request_id, std::move(d));
  }
  return control_response(request_id, deny(kRejectedText));
}

}  // namespace j8::acp::claude
