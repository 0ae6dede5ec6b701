/*
 * Turns the JSON an agent sends (content blocks, tool calls, config options, modes, plans,
 * permission choices) into the program's own records. Reading is lenient throughout: a missing or
 * mistyped member becomes a default or an empty optional, and an entry without the id it needs is
 * dropped while its neighbours are kept. Modes are brought into the shape of a config option, so
 * the filter for bypass choices works on both. Nothing is kept here between calls; the one lasting
 * effect on a tool call's translation is the caller's map of terminal owners.
 */
#include "j8-acp/acp/translate.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/model/helpers.hpp"
#include "j8-acp/acp/json_members.hpp"

namespace j8::acp {

namespace json_ns = boost::json;

namespace {

using namespace json_members;

// In the three word lists the order is the preference, as pick_agent_mode tries the words from
// first to last. They must be lower case, because they are compared with lowered text.
constexpr std::array<std::string_view, 5> kAskWords = {"default", "ask", "manual", "supervised", "approval"};
constexpr std::array<std::string_view, 4> kPlanWords = {"plan", "read-only", "readonly", "read_only"};
constexpr std::array<std::string_view, 6> kEditWords = {"acceptedits", "accept_edits", "accept-edits",
                                                        "auto-edit",   "code",         "agent"};
// Tried in this order by tool_input_summary, so a command is preferred to a path when the input
// has both.
constexpr std::array<std::string_view, 8> kInputKeys = {"command", "cmd",      "path",  "file_path",
                                                        "filePath", "url", "query", "pattern"};

bool is_mode_option(const records::ConfigOption& o) { return o.category == "mode" || o.id == "mode"; }

}  // namespace

std::optional<std::string> acp_content_text(const json_ns::value& block) {
  const std::string type = text_or(block, "type");
  if (type == "text") return text_of(block, "text");
  if (type == "image") return std::string("[image]");
  if (type == "audio") return std::string("[audio]");
  if (type == "resource") {
    const json_ns::value* r = member(block, "resource");
    if (!r) return std::nullopt;
    // The embedded text is preferred; the uri stands in only when there is no text.
    if (auto t = text_of(*r, "text")) return t;
    return text_of(*r, "uri");
  }
  if (type == "resource_link") return text_or(block, "name") + " (" + text_or(block, "uri") + ")";
  return std::nullopt;
}

// Items of an unknown type, and those lacking what they need, are skipped, so the result may be
// shorter than the input.
std::vector<records::ToolContent> translate_acp_tool_call(const json_ns::value& content,
                                                          std::map<std::string, std::string>& terminal_owners,
                                                          const std::string& owner, const TerminalLookup& lookup) {
  std::vector<records::ToolContent> out;
  if (!content.is_array()) return out;
  for (const auto& item : content.get_array()) {
    const std::string type = text_or(item, "type");
    if (type == "diff") {
      // oldText stays optional, so a diff without an old text remains distinct from one whose old
      // text is empty.
      out.push_back({records::content::Diff{text_or(item, "path"), text_of(item, "oldText"), text_or(item, "newText")}});
    } else if (type == "terminal") {
      auto id = text_of(item, "terminalId");
      if (!id) continue;
      // Recorded before the lookup, so the owner is known even when the terminal has no view yet.
      // A later call naming the same terminal takes it over.
      terminal_owners[*id] = owner;
      records::content::Terminal t{"", std::nullopt};
      // The lookup itself may be empty. Without it, or without a view, the terminal is still
      // listed, with empty output and no exit code.
      if (auto view = lookup ? lookup(*id) : std::nullopt) {
        t.output = std::move(view->output);
        t.exit_code = view->exit_code;
      }
      out.push_back({std::move(t)});
    } else if (type == "content") {
      const json_ns::value* inner = member(item, "content");
      if (!inner) continue;
      // Must come before acp_content_text, which would reduce the image to the word [image] and
      // lose its data.
      if (text_or(*inner, "type") == "image") {
        out.push_back({records::content::Image{text_or(*inner, "mimeType"), text_or(*inner, "data")}});
      } else if (auto t = acp_content_text(*inner)) {
        out.push_back({records::content::Text{std::move(*t)}});
      }
    }
  }
  return out;
}

std::vector<records::ConfigOption> translate_acp_config_option(const json_ns::value& options) {
  std::vector<records::ConfigOption> out;
  if (!options.is_array()) return out;
  for (const auto& entry : options.get_array()) {
    // Only a type that is a string other than select rules an entry out; an entry without a type
    // is accepted.
    if (const auto* t = member(entry, "type"); t && t->is_string() && t->get_string() != "select") continue;
    auto id = text_of(entry, "id");
    if (!id) continue;
    records::ConfigOption o{*id, text_or(entry, "name", *id), text_of(entry, "category"), text_or(entry, "currentValue"),
                            {}};
    auto take = [&](const json_ns::value& choice) {
      auto value = text_of(choice, "value");
      if (!value) return;
      o.options.push_back({*value, text_or(choice, "name", *value), text_of(choice, "description")});
    };
    if (const auto* choices = array_of(entry, "options")) {
      for (const auto& c : *choices) {
        // A choice holding its own options array is a group. Its members are added to the one flat
        // list in order and the group's name is not kept: a, then a group of b and c, gives a, b,
        // c.
        if (const auto* group = array_of(c, "options")) {
          for (const auto& inner : *group) take(inner);
        } else {
          take(c);
        }
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The id and category are both set to mode, so is_mode_option recognises the result. Without a
// single usable mode there is no option at all.
std::optional<records::ConfigOption> modes_as_config_option(const json_ns::value& modes) {
  const auto* available = array_of(modes, "availableModes");
  if (!available) return std::nullopt;
  records::ConfigOption o{"mode", "Mode", std::string("mode"), text_or(modes, "currentModeId"), {}};
  for (const auto& m : *available) {
    auto id = text_of(m, "id");
    if (!id) continue;
    o.options.push_back({*id, text_or(m, "name"), text_of(m, "description")});
  }
  if (o.options.empty()) return std::nullopt;
  return o;
}

// Value and name are joined so that one test covers both; an agent may reveal the bypass in
// either.
bool is_bypass_choice(const records::ConfigValue& choice) { return is_bypass_mode(choice.value + " " + choice.name); }

void hide_bypass_choices(std::vector<records::ConfigOption>& options) {
  for (auto& o : options) {
    if (!is_mode_option(o)) continue;
    // The choice in force stays even if it is a bypass, since current_value would otherwise name
    // an entry that is not in the list.
    std::erase_if(o.options, [&](const records::ConfigValue& c) { return c.value != o.current_value && is_bypass_choice(c); });
  }
}

// Finds the agent's own value for a session mode in two passes, exact words first and then parts
// of words. Bypass choices are removed beforehand, so none can be returned, and no match gives
// nullopt.
std::optional<std::string> pick_agent_mode(records::SessionMode mode, const std::vector<records::ConfigValue>& choices) {
  std::vector<std::string_view> words;
  switch (mode) {
    case records::SessionMode::ask: words.assign(kAskWords.begin(), kAskWords.end()); break;
    case records::SessionMode::plan: words.assign(kPlanWords.begin(), kPlanWords.end()); break;
    case records::SessionMode::accept_edits: words.assign(kEditWords.begin(), kEditWords.end()); break;
  }
  std::vector<const records::ConfigValue*> candidates;
  for (const auto& c : choices) {
    // The pointers refer into the caller's list, which stays unchanged for the whole call.
    if (!is_bypass_choice(c)) candidates.push_back(&c);
  }
  auto ends_with = [](std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  // Words are the outer loop, so the better word wins over the earlier choice: for ask, the
  // choices manual and default give default.
  for (auto w : words) {
    for (const auto* c : candidates) {
      const std::string v = lower_for_words(c->value);
      // Also accepts a value whose last part after # or / is the word, such as modes#plan. The
      // agent's original spelling is returned, not the lowered one.
      if (v == w || ends_with(v, "#" + std::string(w)) || ends_with(v, "/" + std::string(w))) return c->value;
    }
  }
  // Runs only when no word matched exactly, because parts of words are a weaker sign. With codex
  // and agent offered for accept_edits, the first pass already picks agent, although codex
  // contains the earlier word code.
  for (auto w : words) {
    for (const auto* c : candidates) {
      if (lower_for_words(c->value).find(w) != std::string::npos || lower_for_words(c->name).find(w) != std::string::npos) {
        return c->value;
      }
    }
  }
  return std::nullopt;
}

std::vector<records::PlanEntry> plan_entries_from_acp(const json_ns::value& entries) {
  std::vector<records::PlanEntry> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries.get_array()) {
    // An entry is kept even without content, and one without a status counts as pending.
    out.push_back({text_or(e, "content"), text_or(e, "status", "pending"), text_of(e, "priority")});
  }
  return out;
}

std::vector<records::PermissionOption> acp_permission_options(const json_ns::value& params) {
  std::vector<records::PermissionOption> out;
  if (const auto* a = array_of(params, "options")) {
    for (const auto& o : *a) {
      auto id = text_of(o, "optionId");
      if (!id) continue;
      // An option without a kind is taken as allow_once, the permission for a single time.
      out.push_back({*id, text_or(o, "name"), text_or(o, "kind", "allow_once")});
    }
  }
  return out;
}

// The first key holding a string or an array decides. Other types fall through to the next key: a
// command of 5 with a path of src gives src.
std::optional<std::string> tool_input_summary(const json_ns::value& raw_input) {
  for (auto key : kInputKeys) {
    const auto* m = member(raw_input, key);
    if (!m) continue;
    if (m->is_string()) return text::truncate_with_note(m->get_string(), kInputSummaryMax);
    if (m->is_array()) {
      std::string joined;
      // A flag rather than a test for empty text, so a leading empty string still gets its
      // separator. The array ls, 7, -l gives "ls -l", as the number is skipped.
      bool first = true;
      for (const auto& e : m->get_array()) {
        if (!e.is_string()) continue;
        if (!first) joined += ' ';
        joined += e.get_string();
        first = false;
      }
      return text::truncate_with_note(joined, kInputSummaryMax);
    }
  }
  return std::nullopt;
}

std::optional<std::string> value_preview(const json_ns::value& v) {
  if (v.is_null()) return std::nullopt;
  // A string is shown as it is, without the quotes and escapes that writing it as JSON would add.
  if (v.is_string()) return text::truncate_with_note(v.get_string(), kValuePreviewMax);
  return text::truncate_with_note(json::write_pretty(v), kValuePreviewMax);
}

}  // namespace j8::acp
