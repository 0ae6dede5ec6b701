#include "j8/daemon/agents/run_output.hpp"

#include <boost/json/object.hpp>

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::agents {

namespace {

namespace bj = boost::json;
using audit::truncate_with_ellipsis;

constexpr std::size_t kShownBytes = 2000;
constexpr std::size_t kErrorBytes = 500;
constexpr std::size_t kBlockLines = 40;
constexpr std::size_t kDetailBytes = 120;

std::string_view trim_end_decoded(std::string_view s) {
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    char32_t cp = text::decode_utf8_at(s, pos);
    if (!text::is_white_space(cp)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim_end(std::string_view s) {
  // Plain ASCII at the end (the usual case) needs no decoding.
  std::size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) < 0x80) {
    if (!text::is_white_space(static_cast<unsigned char>(s[n - 1]))) return s.substr(0, n);
    --n;
  }
  return trim_end_decoded(s.substr(0, n));
}

bool is_blank(std::string_view s) { return trim_end(s).empty(); }

const bj::value* member(const bj::value* v, std::string_view name) {
  if (!v || !v->is_object()) return nullptr;
  return v->as_object().if_contains(name);
}

const bj::string* string_member(const bj::value* v, std::string_view name) {
  const bj::value* m = member(v, name);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string_view sv(const bj::string& s) { return {s.data(), s.size()}; }

// The text up to its first line feed (a carriage return before it dropped),
// cut to 120 bytes.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r' && line.size() < text.size()) line.remove_suffix(1);
  return truncate_with_ellipsis(line, kDetailBytes);
}

std::vector<std::string> block_lines(std::string_view text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && out.size() < kBlockLines) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) out.push_back("[" + std::string(prefix) + "] " + truncate_with_ellipsis(line, kShownBytes));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void record_action(RunOutcome& o, std::string label, std::vector<std::string>& out) {
  o.actions += 1;
  o.last_action = label;
  out.push_back("[tool] " + label);
}

void codex_error(const bj::value& event, RunOutcome& o, std::vector<std::string>& out) {
  std::string message = "the run failed";
  if (const bj::string* m = string_member(member(&event, "error"), "message")) {
    message = sv(*m);
  } else if (const bj::string* m2 = string_member(&event, "message")) {
    message = sv(*m2);
  }
  try {
    bj::value inner = json::parse_value(message);
    if (const bj::string* im = string_member(member(&inner, "error"), "message")) message = sv(*im);
  } catch (const json::ReadError&) {
  }
  o.error = truncate_with_ellipsis(message, kErrorBytes);
  out.push_back("[error] " + truncate_with_ellipsis(message, kShownBytes));
}

void codex_item(const bj::value& event, RunOutcome& o, std::vector<std::string>& out) {
  const bj::value* item = member(&event, "item");
  if (!item) return;
  std::string kind;
  if (const bj::string* k = string_member(item, "type")) kind = sv(*k);
  if (kind == "reasoning") return;
  if (kind == "error") {
    const bj::string* m = string_member(item, "message");
    out.push_back("[warning] " + truncate_with_ellipsis(m ? sv(*m) : std::string_view(), kShownBytes));
    return;
  }
  if (kind == "agent_message") {
    if (const bj::string* t = string_member(item, "text")) {
      auto lines = assistant_lines(sv(*t));
      out.insert(out.end(), lines.begin(), lines.end());
      o.final_text = std::string(sv(*t));
    }
    return;
  }
  std::string detail;
  for (std::string_view name : {"command", "query", "tool"}) {
    if (const bj::value* d = member(item, name)) {
      if (d->is_string()) detail = first_line(sv(d->as_string()));
      break;
    }
  }
  record_action(o, detail.empty() ? kind : kind + ": " + detail, out);
}

std::vector<std::string> codex_line(const bj::value& event, RunOutcome& o) {
  std::vector<std::string> out;
  const bj::string* type = string_member(&event, "type");
  if (!type) return out;
  std::string_view t = sv(*type);
  if (t == "thread.started") {
    if (const bj::string* id = string_member(&event, "thread_id")) {
      o.session_id = std::string(sv(*id));
      out.push_back("[session] started");
    }
  } else if (t == "turn.completed") {
    o.finished = true;
  } else if (t == "error") {
    codex_error(event, o, out);
  } else if (t == "turn.failed") {
    codex_error(event, o, out);
    o.is_error = true;
    o.finished = true;
  } else if (t == "item.completed") {
    codex_item(event, o, out);
  }
  return out;
}

const bj::array* content_of(const bj::value& event) {
  const bj::value* c = member(member(&event, "message"), "content");
  return c && c->is_array() ? &c->as_array() : nullptr;
}

void claude_assistant(const bj::value& event, RunOutcome& o, std::vector<std::string>& out) {
  const bj::array* content = content_of(event);
  if (content) {
    for (const bj::value& el : *content) {
      const bj::string* type = string_member(&el, "type");
      if (!type) continue;
      if (sv(*type) == "text") {
        if (const bj::string* t = string_member(&el, "text")) {
          auto lines = assistant_lines(sv(*t));
          out.insert(out.end(), lines.begin(), lines.end());
        }
      } else if (sv(*type) == "tool_use") {
        const bj::string* n = string_member(&el, "name");
        std::string name = n ? std::string(sv(*n)) : "tool";
        std::string detail;
        const bj::value* input = member(&el, "input");
        for (std::string_view key :
             {"command", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
          if (const bj::string* d = string_member(input, key)) {
            detail = first_line(sv(*d));
            break;
          }
        }
        record_action(o, detail.empty() ? name : name + ": " + detail, out);
      }
    }
  }
  if (member(&event, "error") && content) {
    for (const bj::value& el : *content) {
      if (const bj::string* t = string_member(&el, "text")) {
        o.error = truncate_with_ellipsis(sv(*t), kErrorBytes);
        break;
      }
    }
  }
}

void claude_result(const bj::value& event, RunOutcome& o, std::vector<std::string>& out) {
  o.finished = true;
  const bj::value* flag = member(&event, "is_error");
  const bj::string* subtype = string_member(&event, "subtype");
  if (flag && flag->is_bool() && flag->as_bool()) {
    o.is_error = true;
  } else {
    o.is_error = subtype && subtype->size() >= 5 && sv(*subtype).starts_with("error");
  }
  if (const bj::value* cost = member(&event, "total_cost_usd"); cost && cost->is_number()) {
    o.cost_usd = cost->to_number<double>();
  }
  const bj::string* r = string_member(&event, "result");
  std::string result = r ? std::string(sv(*r)) : std::string();
  if (o.is_error) {
    o.error = result.empty() ? std::string("the run ended with an error") : truncate_with_ellipsis(result, kErrorBytes);
    out.push_back("[error] " + truncate_with_ellipsis(result, kShownBytes));
  } else {
    auto lines = block_lines(result, "done");
    out.insert(out.end(), lines.begin(), lines.end());
  }
  o.final_text = std::move(result);
}

std::vector<std::string> claude_line(const bj::value& event, RunOutcome& o) {
  std::vector<std::string> out;
  if (const bj::string* id = string_member(&event, "session_id"); id && !id->empty()) {
    o.session_id = std::string(sv(*id));
  }
  const bj::string* type = string_member(&event, "type");
  if (!type) return out;
  std::string_view t = sv(*type);
  if (t == "system") {
    if (const bj::string* st = string_member(&event, "subtype"); st && sv(*st) == "init") {
      const bj::string* model = string_member(&event, "model");
      out.push_back("[session] started (model " + std::string(model ? sv(*model) : std::string_view("?")) + ")");
    }
  } else if (t == "assistant") {
    claude_assistant(event, o, out);
  } else if (t == "user") {
    if (const bj::array* content = content_of(event)) {
      for (const bj::value& el : *content) {
        const bj::string* type_of = string_member(&el, "type");
        const bj::value* err = member(&el, "is_error");
        if (type_of && sv(*type_of) == "tool_result" && err && err->is_bool() && err->as_bool()) {
          out.push_back("[tool] a tool call returned an error");
        }
      }
    }
  } else if (t == "result") {
    claude_result(event, o, out);
  } else if (t == "rate_limit_event") {
    if (const bj::value* info = member(&event, "rate_limit_info")) o.rate_limit_info = *info;
  }
  return out;
}

// False when the text (its end already trimmed) cannot be one JSON value,
// judged by its first and last characters: spares the reader a failure,
// and its exception, on every line of plain text.
bool may_be_json(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  line.remove_prefix(i);
  const char first = line.front(), last = line.back();
  switch (first) {
    case '{': return last == '}';
    case '[': return last == ']';
    case '"': return line.size() >= 2 && last == '"';
    case 't': return line == "true";
    case 'f': return line == "false";
    case 'n': return line == "null";
    default: break;
  }
  if (first != '-' && (first < '0' || first > '9')) return false;
  return line.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> assistant_lines(std::string_view text) { return block_lines(text, "assistant"); }

void relay_run_line(bool codex, std::string_view line, RunOutcome& outcome, LogLines& out) {
  line = trim_end(line);
  if (line.empty()) return;
  auto as_output = [&] {
    constexpr std::string_view kPrefix = "[output] ";
    if (line.size() > kShownBytes) {
      out.add(kPrefix, truncate_with_ellipsis(line, kShownBytes));
    } else {
      out.add(kPrefix, line);
    }
  };
  if (!may_be_json(line)) return as_output();
  bj::value event;
  try {
    event = json::parse_value(line);
  } catch (const json::ReadError&) {
    return as_output();
  }
  if (!event.is_object()) return;
  for (const auto& l : codex ? codex_line(event, outcome) : claude_line(event, outcome)) out.add(l);
}

std::vector<std::string> relay_run_line(bool codex, std::string_view line, RunOutcome& outcome) {
  LogLines out;
  relay_run_line(codex, line, outcome, out);
  return out.strings();
}

PlanWindows claude_plan_windows(const bj::value& report) {
  PlanWindows out;
  const bj::value* windows = member(&report, "unifiedWindows");
  auto reading = [&](std::string_view name) -> std::optional<WindowUse> {
    const bj::value* w = member(windows, name);
    const bj::value* used = member(w, "utilization");
    const bj::value* resets = member(w, "resetsAt");
    if (!used || !used->is_number() || !resets || !(resets->is_int64() || resets->is_uint64())) return std::nullopt;
    if (resets->is_uint64() && resets->as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    std::int64_t at = resets->is_int64() ? resets->as_int64() : static_cast<std::int64_t>(resets->as_uint64());
    return WindowUse{used->to_number<double>() * 100.0, at};
  };
  out.five_hour = reading("five_hour");
  out.seven_day = reading("seven_day");
  return out;
}

}  // namespace j8::daemon::agents
