/*
 * Reads Codex's JSON records and folds rollout lines into a RolloutSummary. The Record and Enum
 * tables tell the JSON reader which members each type takes, and the parse functions further down
 * run on them. For a rollout line, add_line parses the outer record while Io<PayloadView> only
 * marks where the payload's members lie; the raw_ helpers then decode the few strings that the
 * line's type calls for. Those marks are views into the line, so they must not outlive it. The
 * summary carries everything known from earlier lines, and lines must come in file order because
 * some members keep the first value found and others the latest.
 */
#include "remote/shared/j8-agentkit/src/records/codex.hpp"

#include "base/json/record.hpp"
#include "remote/shared/j8-agentkit/src/records/json_forms.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {
namespace {

// `prev_total`: exactly the five counters.
struct FiveCounts {
  using Wire = std::optional<std::vector<std::uint64_t>>;
  // An absent value stays absent. The length is checked before the copy because the target is a
  // fixed array: six counts would be written past its end, and four would leave the fifth silently
  // at zero.
  static std::optional<std::array<std::uint64_t, 5>> decode(Wire&& w) {
    if (!w) return std::nullopt;
    if (w->size() != 5) throw j8::json::DataError("prev_total holds five counts");
    std::array<std::uint64_t, 5> out{};
    std::copy(w->begin(), w->end(), out.begin());
    return out;
  }
  static Wire encode(const std::optional<std::array<std::uint64_t, 5>>& v) {
    if (!v) return std::nullopt;
    return std::vector<std::uint64_t>(v->begin(), v->end());
  }
};

// A rollout line's payload, read in one pass without building it: the raw
// JSON of the members the summary looks at (the last of a name, as a tree
// keeps it) and the payload's whole text. Building each payload as a tree
// copied every message's text twice and made the rollouts cost twice the
// transcripts per byte; a session's meta record (one a file) is still read
// into a tree from its text.
struct PayloadView {
  // Both this and the members below are views into the text being read, so they hold only as long
  // as that text does.
  std::string_view text;
  // Each is the value's raw JSON, quotes and escapes included: for "role":"user" the view is the
  // six characters "user" with its quotes. An empty view means the member was absent, since a JSON
  // value has at least one character.
  std::string_view type, message, content, role, model, cwd;
};

struct RolloutLine {
  std::optional<std::string> type, timestamp;
  std::optional<PayloadView> payload;
};

struct ModelEntry {
  std::optional<std::string> slug, display_name, visibility;
};
struct ModelsCache {
  std::vector<ModelEntry> models;
};
// Both members are optional, so that a record lacking one can still be read and then be passed
// over by parse_codex_import_records.
struct ImportRecord {
  std::optional<std::string> source_path, imported_thread_id;
};
struct ImportsFile {
  std::vector<ImportRecord> records;
};

}  // namespace
}  // namespace j8::agentkit

namespace j8::json {
namespace k = j8::agentkit;

template <>
struct Record<k::CodexCounters> {
  using T = k::CodexCounters;
  static constexpr std::string_view name = "Raw";
  static constexpr auto members = std::make_tuple(
      field("input_tokens", &T::input_tokens, defaulted), field("cached_input_tokens", &T::cached_input_tokens, defaulted),
      field("cache_write_input_tokens", &T::cache_write_input_tokens, defaulted),
      field("output_tokens", &T::output_tokens, defaulted),
      field("reasoning_output_tokens", &T::reasoning_output_tokens, defaulted));
};

template <>
struct Record<k::CodexThreadSettings> {
  using T = k::CodexThreadSettings;
  static constexpr std::string_view name = "ThreadSettings";
  static constexpr auto members = std::make_tuple(field("service_tier", &T::service_tier, defaulted));
};

template <>
struct Record<k::CodexTokenInfo> {
  using T = k::CodexTokenInfo;
  static constexpr std::string_view name = "Info";
  static constexpr auto members = std::make_tuple(field("last_token_usage", &T::last_token_usage, defaulted),
                                                  field("total_token_usage", &T::total_token_usage, defaulted));
};

template <>
struct Record<k::CodexPayload> {
  using T = k::CodexPayload;
  static constexpr std::string_view name = "Payload";
  static constexpr auto members = std::make_tuple(
      field("type", &T::type, defaulted), field("id", &T::id, defaulted), field("session_id", &T::session_id, defaulted),
      field("cwd", &T::cwd, defaulted), field("model", &T::model, defaulted),
      field("forked_from_id", &T::forked_from_id, defaulted), field("source", &T::source, defaulted),
      field("thread_settings", &T::thread_settings, defaulted), field("info", &T::info, defaulted));
};

// These words are what a saved state holds for its speed, so a changed spelling would no longer
// match states written before the change.
template <>
struct Enum<k::CodexSpeed> {
  using E = k::CodexSpeed;
  static constexpr std::string_view name = "Speed";
  static constexpr auto values = std::array{spelling(E::standard, "standard"), spelling(E::fast, "fast"),
                                            spelling(E::ultrafast, "ultrafast"), spelling(E::flex, "flex")};
};

// Writing and reading the saved state both go through this table, so a member name changed here
// changes the stored form too. prev_total needs its codec because it is stored as a list of any
// length but held as exactly five counts.
template <>
struct Record<k::CodexState> {
  using T = k::CodexState;
  static constexpr std::string_view name = "CodexState";
  static constexpr auto members = std::make_tuple(
      field("model", &T::model), field("speed", &T::speed), field("session_id", &T::session_id),
      field("cwd", &T::cwd), field("last_sig", &T::last_sig), field("saw_meta", &T::saw_meta),
      field("suppressing_fork_copies", &T::suppressing_fork_copies), field("fork_anchor_ms", &T::fork_anchor_ms),
      field("prev_total", &T::prev_total, with_codec<k::FiveCounts>));
};

namespace detail {
// Finds members by position instead of building them. Reader offsets are used as indexes into
// current_text(), so this works only while that is the same text the reader is running over.
template <>
struct Io<k::PayloadView> {
  static std::string_view expecting() { return "any valid JSON value"; }
  static void read(Reader& r, k::PayloadView& out, std::string_view = {}) {
    // Peeking first passes over white space, so that `start` falls on the value's own first byte;
    // it also turns a missing value into an end-of-input error.
    if (r.peek_ws() < 0) r.fail_peek(SyntaxCode::eof_value);
    const std::size_t start = r.offset();
    // A payload that is not an object is still checked and its text kept, but its member views
    // stay empty, so tests such as raw_string_is fail on it.
    if (r.peek_ws() != '{') {
      skip_nested(r);
    } else {
      r.enter();
      r.eat();
      bool first = true;
      std::string scratch;
      while (r.next_key(first)) {
        const std::string_view key = r.read_string(scratch);
        // A name not listed gets no slot, yet its value is still walked below, so malformed JSON
        // in an unused member refuses the line as well.
        std::string_view* slot = key == "type"      ? &out.type
                                 : key == "message" ? &out.message
                                 : key == "content" ? &out.content
                                 : key == "role"    ? &out.role
                                 : key == "model"   ? &out.model
                                 : key == "cwd"     ? &out.cwd
                                                    : nullptr;
        r.colon();
        // White space after the colon must be passed before the offset is taken: raw_string
        // decides by the first byte, and a view starting with a space would not be seen as a
        // string.
        r.peek_ws();
        const std::size_t at = r.offset();
        skip_nested(r);
        if (slot) *slot = k::records_detail::current_text().substr(at, r.offset() - at);
      }
      r.end_map();
      r.leave();
    }
    out.text = k::records_detail::current_text().substr(start, r.offset() - start);
  }
  // The views need source text to point into, and an already built value has none.
  [[noreturn]] static void read(const boost::json::value&, k::PayloadView&, std::string_view = {}) {
    throw DataError("a payload is read from text only");
  }

 private:
  // One value, checked as a tree read checks it: its nesting counts
  // towards the reader's limit.
  static void skip_nested(Reader& r) {
    // Scalars are skipped directly; arrays and objects recurse. Each level entered is left again
    // at the end, so [[1],[2]] reaches two levels, not three: siblings do not add up.
    const int c = r.peek_ws();
    if (c != '[' && c != '{') {
      r.skip_value();
      return;
    }
    r.enter();
    r.eat();
    bool first = true;
    if (c == '[') {
      while (r.next_element(first)) skip_nested(r);
      r.end_seq();
    } else {
      std::string scratch;
      while (r.next_key(first)) {
        // Read only to check the key and move past it; the decoded name is dropped.
        r.read_string(scratch);
        r.colon();
        skip_nested(r);
      }
      r.end_map();
    }
    r.leave();
  }
};
}  // namespace detail

template <>
struct Record<k::RolloutLine> {
  using T = k::RolloutLine;
  static constexpr std::string_view name = "Rec";
  static constexpr auto members =
      std::make_tuple(field("type", &T::type), field("timestamp", &T::timestamp), field("payload", &T::payload));
};

template <>
struct Record<k::ModelEntry> {
  using T = k::ModelEntry;
  static constexpr std::string_view name = "M";
  static constexpr auto members = std::make_tuple(field("slug", &T::slug), field("display_name", &T::display_name),
                                                  field("visibility", &T::visibility));
};

template <>
struct Record<k::ModelsCache> {
  using T = k::ModelsCache;
  static constexpr std::string_view name = "F";
  static constexpr auto members = std::make_tuple(field("models", &T::models, defaulted));
};

template <>
struct Record<k::ImportRecord> {
  using T = k::ImportRecord;
  static constexpr std::string_view name = "R";
  static constexpr auto members =
      std::make_tuple(field("source_path", &T::source_path), field("imported_thread_id", &T::imported_thread_id));
};

template <>
struct Record<k::ImportsFile> {
  using T = k::ImportsFile;
  static constexpr std::string_view name = "ImportsFile";
  static constexpr auto members = std::make_tuple(field("records", &T::records, defaulted));
};

}  // namespace j8::json

namespace j8::agentkit {

CodexPayload read_codex_payload(std::string_view payload_text) { return parse_record<CodexPayload>(payload_text); }

boost::json::value codex_state_to_value(const CodexState& state) { return j8::json::to_value(state); }
CodexState codex_state_from_value(const boost::json::value& value) { return j8::json::from_value<CodexState>(value); }

// An unreadable cache gives an empty list instead of an error. Entries keep their order; for
// example, slug "a" alone, slug "b" with visibility "hide" and an entry with only a display name
// give just "a".
std::vector<CodexModel> codex_models_from_cache(std::string_view bytes) {
  std::vector<CodexModel> out;
  ModelsCache cache;
  try {
    cache = parse_record<ModelsCache>(bytes);
  } catch (const j8::json::ReadError&) {
    return out;
  }
  for (auto& m : cache.models) {
    // A missing visibility compares unequal to "hide", so such a model stays listed.
    if (!m.slug || m.visibility == "hide") continue;
    out.push_back({std::move(*m.slug), std::move(m.display_name)});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_codex_import_records(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // The loop's range refers to a member of the temporary record, which keeps the whole record
  // alive until the loop ends, so its strings can be moved out. Unlike the model cache, unreadable
  // text throws here.
  for (auto& r : parse_record<ImportsFile>(text).records) {
    if (r.source_path && r.imported_thread_id) out.emplace_back(std::move(*r.source_path), std::move(*r.imported_thread_id));
  }
  return out;
}

std::string prompt_title(std::string_view text, bool keep_previews) {
  if (keep_previews) return truncate_chars(text, kPromptTitleChars);
  // Text with no non-empty line gives an empty title, not a missing one.
  return first_nonempty_line(text, 100).value_or(std::string());
}

// Searches depth first, an object's own member before those nested in it; arrays are not entered.
// `depth` counts object levels including `value` itself: with 4,
// {"a":{"b":{"c":{"parent_thread_id":"t"}}}} gives "t", while one more level of nesting gives
// nothing.
std::optional<std::string> find_parent_thread_id(const boost::json::value& value, int depth) {
  if (depth <= 0 || !value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  if (const auto* p = o.if_contains("parent_thread_id"); p && p->is_string()) return std::string(p->get_string());
  for (const auto& kv : o) {
    if (auto found = find_parent_thread_id(kv.value(), depth - 1)) return found;
  }
  return std::nullopt;
}

bool is_text_block_type(std::string_view type) {
  return type == "text" || type == "input_text" || type == "output_text";
}

namespace {
// A text block's text joined to the message's: trimmed, on a line of its
// own; false when nothing is left of it.
bool join_block_text(std::string& out, std::string_view body) {
  std::string_view t = trim(body);
  if (t.empty()) return false;
  if (!out.empty()) out += '\n';
  out += t;
  return true;
}
}  // namespace

// A string is taken trimmed; from an array, the text blocks are joined by line breaks and other
// elements passed over. Blocks " a " and "b" with an image block between them give "a", a line
// break, "b". raw_content_text must follow the same rules.
std::string codex_content_text(const boost::json::value& content) {
  if (content.is_string()) return std::string(trim(content.get_string()));
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& e : content.get_array()) {
    if (!e.is_object()) continue;
    const auto* type = e.get_object().if_contains("type");
    const auto* text = e.get_object().if_contains("text");
    if (!type || !type->is_string() || !text || !text->is_string()) continue;
    if (is_text_block_type(type->get_string())) join_block_text(out, text->get_string());
  }
  return out;
}

bool is_injected_prompt_text(std::string_view text) {
  std::string_view rest = text;
  // Leading white space only: trim() cuts both ends, so cut the tail back on.
  std::string_view both = trim(text);
  // trim returns a view inside `text`, so the pointer difference is the count of leading white
  // space: two for "  Caveat: x". For blank text `rest` stays whole and matches no prefix, as none
  // begins with white space.
  if (!both.empty()) rest = text.substr(static_cast<std::size_t>(both.data() - text.data()));
  for (std::string_view prefix : {"Caveat: ", "<command-", "<local-command", "<system-reminder>",
                                  "<environment_context>", "<user_instructions>"}) {
    if (rest.starts_with(prefix)) return true;
  }
  return false;
}

namespace {

// A later usable value replaces an earlier one, while a missing one leaves the slot as it was.
void replace_if_text(std::optional<std::string>& slot, const boost::json::value& record, std::string_view name) {
  if (auto t = read_record_text(record, name)) slot = std::move(t);
}

// A raw JSON value's text when it is a string, decoded (a view into `raw`
// when it holds no escape, else into `scratch`). `raw` was checked when
// the line was read.
std::optional<std::string_view> raw_string(std::string_view raw, std::string& scratch) {
  // The first byte settles the kind: an absent member, null, a number or a container gives no
  // string. The caller must leave `scratch` alone while it uses the answer, which may point into
  // it.
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  j8::json::Reader r(raw);
  return r.read_string(scratch);
}
bool raw_string_is(std::string_view raw, std::string_view text) {
  std::string scratch;
  auto s = raw_string(raw, scratch);
  return s && *s == text;
}
// read_record_text of one raw member.
std::optional<std::string> raw_record_text(std::string_view raw) {
  std::string scratch;
  auto s = raw_string(raw, scratch);
  if (!s) return std::nullopt;
  std::string_view t = trim(*s);
  // Blank text counts as absent, so a turn with an empty model does not wipe the model already
  // known.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// codex_content_text of a raw value. Without `need_text` only whether
// there is any text counts: a non-empty answer may then be any part of it.
std::string raw_content_text(std::string_view raw, bool need_text) {
  std::string out, scratch;
  if (auto s = raw_string(raw, scratch)) return std::string(trim(*s));
  if (raw.empty() || raw.front() != '[') return out;
  j8::json::Reader r(raw);
  r.eat();
  bool first = true;
  while (r.next_element(first)) {
    if (r.peek_ws() != '{') {
      r.skip_value();
      continue;
    }
    r.eat();
    std::string_view type, text;
    bool member = true;
    while (r.next_key(member)) {
      const std::string_view key = r.read_string(scratch);
      r.colon();
      r.peek_ws();
      const std::size_t at = r.offset();
      r.skip_value();
      // Only the raw positions are kept here, because "text" may come before "type"; whether the
      // block counts is known once the whole object has been read. A repeated name overwrites the
      // earlier position, so the last one counts.
      if (key == "type") type = raw.substr(at, r.offset() - at);
      if (key == "text") text = raw.substr(at, r.offset() - at);
    }
    r.end_map();
    // Two buffers, since both decoded views are in use at once and a shared one would let the
    // second string overwrite the first.
    std::string type_scratch, text_scratch;
    auto t = raw_string(type, type_scratch);
    auto body = raw_string(text, text_scratch);
    if (!t || !body || !is_text_block_type(*t)) continue;
    if (join_block_text(out, *body) && !need_text) return out;
  }
  return out;
}

}  // namespace

void RolloutSummary::add_line(std::string_view line, bool keep_previews) {
  // Counted before parsing, so bad_lines is a part of lines. A line that fails to parse changes
  // nothing else in the summary.
  ++lines;
  ObjectOnly<RolloutLine> read;
  try {
    parse_record_into(line, read);
  } catch (const j8::json::ReadError&) {
    ++bad_lines;
    return;
  }
  const RolloutLine& rec = read.value;
  // Times are taken before the type is looked at, so lines of kinds not used below still widen the
  // span. Minimum and maximum are used because lines need not be in time order: 200, 100, 300
  // gives 100 to 300.
  if (rec.timestamp) {
    if (auto t = parse_rfc3339_ms(*rec.timestamp)) {
      first_ms = first_ms ? std::min(*first_ms, *t) : *t;
      last_ms = last_ms ? std::max(*last_ms, *t) : *t;
    }
  }
  if (!rec.type || !rec.payload) return;
  const PayloadView& p = *rec.payload;
  const std::string& type = *rec.type;
  if (type == "session_meta") {
    // Once a file, and searched at any depth: read into a tree.
    const boost::json::value tree = j8::json::Reader(p.text).read_value();
    // Should a file hold several meta records, the id, working directory and parent thread keep
    // the first value found, whereas branch, repository, version, originator and source follow the
    // latest. "id" is preferred to "session_id".
    if (!session_id) {
      session_id = read_record_text(tree, "id");
      if (!session_id) session_id = read_record_text(tree, "session_id");
    }
    if (!cwd) cwd = read_record_text(tree, "cwd");
    if (const auto* git = json_member(tree, "git")) {
      replace_if_text(git_branch, *git, "branch");
      replace_if_text(repository_url, *git, "repository_url");
    }
    replace_if_text(cli_version, tree, "cli_version");
    replace_if_text(originator, tree, "originator");
    if (const auto* s = json_member(tree, "source")) {
      if (s->is_string()) {
        source = std::string(s->get_string());
      } else if (s->is_object()) {
        // An object stands for its first member's name: {"subagent":{}} gives "subagent". An empty
        // object has no first member to read and clears the source; a value of another type leaves
        // it unchanged.
        if (s->get_object().empty()) {
          source.reset();
        } else {
          source = std::string(s->get_object().begin()->key());
        }
      }
    }
    if (!parent_thread_id) parent_thread_id = find_parent_thread_id(tree, 4);
  } else if (type == "turn_context") {
    // The model follows the latest turn, while the working directory is only filled in when
    // nothing earlier gave one.
    if (auto m = raw_record_text(p.model)) model = std::move(m);
    if (!cwd) cwd = raw_record_text(p.cwd);
  } else if (type == "event_msg") {
    if (!raw_string_is(p.type, "user_message")) return;
    std::string scratch;
    // The view may point into `scratch`, which therefore has to live as long as `text` does.
    auto m = raw_string(p.message, scratch);
    std::string_view text = m ? trim(*m) : std::string_view();
    if (text.empty()) return;
    // Injected text is counted here but cannot become the title. The response_item branch differs:
    // there it is dropped before counting, so the two user counts can disagree for the same
    // prompts.
    ++event_user_messages;
    if (!first_event_prompt && !is_injected_prompt_text(text)) first_event_prompt = prompt_title(text, keep_previews);
  } else if (type == "response_item") {
    if (!raw_string_is(p.type, "message")) return;
    if (raw_string_is(p.role, "user")) {
      // The full text is needed, as it may become the title; for the assistant below only its
      // presence matters, so reading stops at the first block with text.
      std::string text = raw_content_text(p.content, true);
      if (text.empty() || is_injected_prompt_text(text)) return;
      ++item_user_messages;
      if (!first_item_prompt) first_item_prompt = prompt_title(text, keep_previews);
    } else if (raw_string_is(p.role, "assistant")) {
      if (!raw_content_text(p.content, false).empty()) ++assistant_messages;
    }
  }
}

}  // namespace j8::agentkit
