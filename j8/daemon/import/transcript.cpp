/*
 * Turns stored Claude Code and Codex conversation files, one JSON record per line, into pages of
 * agent events. The page reader parses a line and gives the record to the converter for its
 * provider; both converters write through one Builder, which appends to the page's entries and
 * stamps them with the record's time. Records and blocks that neither converter recognizes produce
 * nothing. The page reader does not check where the file lies: that is the job of
 * is_agent_conversation_file, which also hands back the canonical path to open.
 */
#include "j8/daemon/import/transcript.hpp"

#include <charconv>

#include <boost/json.hpp>

#include "remote/shared/j8-agentkit/src/records/codex.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::imports {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

// Null both for a missing member and for a value that is not an object, so lookups on records of
// unexpected shape need no check of their own. The pointer refers into `v` and lasts only as long
// as it does.
const bj::value* member(const bj::value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}
std::string text_of(const bj::value* v) { return v && v->is_string() ? std::string(v->get_string()) : std::string(); }

// At most `limit` bytes on a character boundary, with how much was left out.
std::string cut(std::string s, std::size_t limit) {
  // The note is added after the cut, so a shortened result can be longer than `limit`.
  if (s.size() <= limit) return s;
  // Steps back over UTF-8 continuation bytes. With limit 4 and "abcé" (5 bytes), byte 4 is the
  // second half of "é", so the cut falls at 3 and the result is "abc… [2 more bytes not shown]".
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  std::string out = s.substr(0, at);
  return out + "\xE2\x80\xA6 [" + std::to_string(s.size() - at) + " more bytes not shown]";
}

// Splits at both kinds of slash, whatever system wrote the path. A path that ends in a slash has
// no last part and is returned whole.
std::string file_name(std::string_view p) {
  auto at = p.find_last_of("/\\");
  std::string_view name = at == std::string_view::npos ? p : p.substr(at + 1);
  return std::string(name.empty() ? p : name);
}

// The description given with a call is preferred to text built from its input. Input members that
// are missing or not strings read as empty, so a title can end after its verb.
std::string tool_title(std::string_view name, const bj::value& input) {
  auto in = [&](std::string_view m) { return text_of(member(input, m)); };
  if (name == "Bash" || name == "PowerShell") {
    auto d = in("description");
    return d.empty() ? cut("Run " + in("command"), 80) : d;
  }
  if (name == "Read") return "Read " + file_name(in("file_path"));
  if (name == "Edit" || name == "MultiEdit") return "Edit " + file_name(in("file_path"));
  if (name == "Write") return "Write " + file_name(in("file_path"));
  if (name == "Glob") return "Find " + in("pattern");
  if (name == "Grep") return cut("Search for " + in("pattern"), 60);
  if (name == "Task" || name == "Agent") {
    auto d = in("description");
    return d.empty() ? "Run a sub-agent" : d;
  }
  if (name == "WebFetch") return cut("Fetch " + in("url"), 80);
  if (name == "TodoWrite" || name == "update_plan") return "Update the plan";
  // "mcp__files__read_all" becomes "files / read_all": the prefix is dropped, each double
  // underscore becomes a separator and single underscores stay.
  if (name.starts_with("mcp__")) {
    std::string rest(name.substr(5));
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest.compare(i, 2, "__") == 0) {
        out += " / ";
        // Together with the loop's own step this passes both underscores.
        ++i;
      } else {
        out += rest[i];
      }
    }
    return out;
  }
  return std::string(name);
}

// Matches whole names, with case. MCP tools and names not listed here end as "other".
std::string tool_kind(std::string_view n) {
  for (auto x : {"Bash", "shell", "Monitor", "KillShell", "BashOutput", "PowerShell", "local_shell", "exec_command",
                 "unified_exec"}) {
    if (n == x) return "execute";
  }
  for (auto x : {"Read", "read_file", "NotebookRead"}) {
    if (n == x) return "read";
  }
  for (auto x : {"Edit", "Write", "MultiEdit", "apply_patch", "NotebookEdit"}) {
    if (n == x) return "edit";
  }
  for (auto x : {"Glob", "Grep", "ToolSearch"}) {
    if (n == x) return "search";
  }
  for (auto x : {"WebFetch", "WebSearch", "web_search"}) {
    if (n == x) return "fetch";
  }
  for (auto x : {"Task", "Agent", "TodoWrite", "update_plan", "ExitPlanMode", "EnterPlanMode"}) {
    if (n == x) return "think";
  }
  return "other";
}

// Appends events to the page while it is being read. `out` is a reference to the page's entries,
// so the page must outlive the builder.
struct Builder {
  std::uint64_t base;
  bj::array& out;
  // Set anew for each record and shared by all events made from it; written as null when the
  // record has no time.
  std::optional<std::int64_t> at;
  void push(bj::object event) {
    out.push_back(bj::object{{"at", at ? bj::value(*at) : bj::value(nullptr)}, {"event", std::move(event)}});
  }
  // Numbers an event by the page's cursor plus the entries before it: with cursor 500 and 3
  // entries, the next is 503. Reading again from the same cursor therefore gives the same ids. It
  // must run before the event is appended.
  std::string n() const { return std::to_string(base + out.size()); }
  void message(std::string_view role, std::string text) {
    if (agentkit::trim(text).empty()) return;
    if (role == "user") {
      push({{"t", "user"}, {"id", "u" + n()}, {"text", std::move(text)}});
    } else {
      push({{"t", "text"}, {"id", "a" + n()}, {"text", std::move(text)}});
    }
  }
  void thought(std::string text) {
    if (agentkit::trim(text).empty()) return;
    push({{"t", "thought"}, {"id", "th" + n()}, {"text", std::move(text)}});
  }
  // The call is marked completed at once, as no result may follow in the file. A later result
  // carries the same id and the real outcome. A call without an id gets a numbered one, which no
  // result can refer to.
  void call(std::string_view name, std::string id, bj::value input) {
    push({{"t", "tool"}, {"id", id.empty() ? "t" + n() : id}, {"title", tool_title(name, input)},
          {"kind", tool_kind(name)}, {"status", "completed"}, {"input", std::move(input)}});
  }
  // Sends only status and content; title, kind and input come from the call event with the same
  // id. Output beyond 65536 bytes is cut.
  void result(std::string id, std::string output, bool error) {
    push({{"t", "tool"}, {"id", id.empty() ? "t" + n() : id}, {"status", error ? "failed" : "completed"},
          {"content", bj::array{bj::object{{"type", "text"}, {"text", cut(std::move(output), 65536)}}}}});
  }
};

// Joins the non-empty texts of the blocks with line breaks; blocks without text, such as images,
// add nothing.
std::string result_text(const bj::value* content) {
  if (!content) return "";
  if (content->is_string()) return std::string(content->get_string());
  std::string out;
  if (content->is_array()) {
    for (const auto& b : content->get_array()) {
      if (auto t = text_of(member(b, "text")); !t.empty()) out += (out.empty() ? "" : "\n") + t;
    }
  }
  return out;
}

// Content is either one string or an array of blocks, and each block can become an event of its
// own, so one record may add several entries.
void claude_entries(const bj::value& rec, Builder& b) {
  std::string type = text_of(member(rec, "type"));
  if (type != "user" && type != "assistant") return;
  // Records marked as meta are left out of the conversation.
  if (auto* meta = member(rec, "isMeta"); meta && meta->is_bool() && meta->get_bool()) return;
  const bj::value* msg = member(rec, "message");
  const bj::value* content = msg ? member(*msg, "content") : nullptr;
  if (!content) return;
  if (content->is_string()) {
    b.message(type, std::string(content->get_string()));
    return;
  }
  if (!content->is_array()) return;
  for (const auto& block : content->get_array()) {
    std::string bt = text_of(member(block, "type"));
    if (bt == "text") {
      b.message(type, text_of(member(block, "text")));
    } else if (bt == "thinking") {
      b.thought(text_of(member(block, "thinking")));
    } else if (bt == "tool_use") {
      const bj::value* input = member(block, "input");
      // A call without input gets an empty object, so the event always has an input.
      b.call(text_of(member(block, "name")), text_of(member(block, "id")), input ? *input : bj::value(bj::object{}));
    } else if (bt == "tool_result") {
      auto* err = member(block, "is_error");
      b.result(text_of(member(block, "tool_use_id")), result_text(member(block, "content")),
               err && err->is_bool() && err->get_bool());
    }
  }
}

void codex_entries(const bj::value& rec, Builder& b) {
  std::string type = text_of(member(rec, "type"));
  const bj::value* p = member(rec, "payload");
  if (!p) return;
  std::string pt = text_of(member(*p, "type"));
  if (type == "event_msg" && pt == "user_message") {
    b.message("user", text_of(member(*p, "message")));
  } else if (type == "response_item" && pt == "message") {
    // User text is taken from the event_msg records above; taking it from response items as well
    // could show it twice.
    if (text_of(member(*p, "role")) != "assistant") return;
    const bj::value* c = member(*p, "content");
    b.message("assistant", c ? agentkit::codex_content_text(*c) : "");
  } else if (type == "response_item" && pt == "reasoning") {
    std::string text;
    if (auto* s = member(*p, "summary"); s && s->is_array()) {
      for (const auto& x : s->get_array()) text += (text.empty() ? "" : "\n") + text_of(member(x, "text"));
    }
    b.thought(text);
  } else if (type == "response_item" && (pt == "function_call" || pt == "custom_tool_call")) {
    // Arguments arrive as text. Valid JSON is stored parsed, other text, such as a patch, as a
    // plain string, and empty text leaves the empty object.
    bj::value input = bj::object{};
    std::string args = text_of(member(*p, pt == "function_call" ? "arguments" : "input"));
    boost::system::error_code ec;
    if (auto v = bj::parse(args, ec); !ec) {
      input = std::move(v);
    } else if (!args.empty()) {
      input = args;
    }
    b.call(text_of(member(*p, "name")), text_of(member(*p, "call_id")), std::move(input));
  } else if (type == "response_item" && (pt == "function_call_output" || pt == "custom_tool_call_output")) {
    const bj::value* out = member(*p, "output");
    // Output is either a plain string or an object whose "content" holds the text. No error flag
    // is read here, so the result is reported as completed.
    std::string text = out && out->is_string() ? std::string(out->get_string()) : result_text(out ? member(*out, "content") : nullptr);
    b.result(text_of(member(*p, "call_id")), std::move(text), false);
  }
}

}  // namespace

// Both sides are made canonical before they are compared, so links and ".." are resolved first.
// `canonical` is written only on success.
bool is_agent_conversation_file(const std::vector<agentkit::LoginHome>& homes, const stdfs::path& path,
                                stdfs::path* canonical) {
  std::error_code ec;
  stdfs::path real = stdfs::canonical(path, ec);
  // No fallback to the path as given: "…/projects/../../x" must not pass.
  if (ec) return false;
  for (const auto& h : homes) {
    // Any provider other than "claude" is looked up in the Codex folders.
    std::vector<std::string> folders = h.provider == "claude" ? std::vector<std::string>{"projects"}
                                                              : std::vector<std::string>{"sessions", "archived_sessions"};
    for (const auto& f : folders) {
      stdfs::path folder = stdfs::canonical(h.path / f, ec);
      // A home may lack one of the folders; the others are still tried.
      if (ec) continue;
      // The folder itself does not count as a conversation file.
      if (agentkit::path_within_folder(real, folder, false) && real != folder) {
        if (canonical) *canonical = real;
        return true;
      }
    }
  }
  return false;
}

// Absent or empty text means the start of the file. "+12" gives 12; "+", "-1", "12x" and numbers
// too large for 64 bits give none.
std::optional<std::uint64_t> parse_transcript_cursor(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  // std::from_chars does not accept a leading plus, so it is removed first.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// `limit` is checked between lines, so a record is never split over two pages: with limit 10 and 9
// entries, a record of 3 blocks gives 12.
TranscriptPage read_transcript_page(const agentkit::AgentEnv& env, const stdfs::path& file, bool codex,
                                    std::uint64_t cursor, std::uint64_t limit) {
  TranscriptPage page;
  auto opened = agentkit::safe_open_lines(env.read, file);
  agentkit::LineReader reader(opened, std::min(cursor, opened.identity.size));
  Builder b{cursor, page.entries, std::nullopt};
  while (page.entries.size() < limit) {
    auto line = reader.next_line();
    if (!line) break;
    boost::system::error_code ec;
    bj::value rec = bj::parse(line->first, ec);
    // A line that is not a JSON object is passed over, and reading goes on with the next.
    if (ec || !rec.is_object()) continue;
    // Cleared first, so a record without a timestamp does not take the time of the one before.
    b.at = std::nullopt;
    if (auto* ts = member(rec, "timestamp"); ts && ts->is_string()) b.at = agentkit::parse_rfc3339_ms(ts->get_string());
    if (codex) {
      codex_entries(rec, b);
    } else {
      claude_entries(rec, b);
    }
    // Set only when the page is full; a page that runs out of lines first has no next cursor. If
    // the last line fills the page, the next page is empty.
    if (page.entries.size() >= limit) page.next_cursor = line->second;
  }
  return page;
}

}  // namespace j8::daemon::imports
