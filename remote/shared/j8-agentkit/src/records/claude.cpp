/*
 * Maps the JSON that Claude Code and related tools write onto plain structs. The Record
 * specializations tie JSON keys to members, two Codecs regroup flat token counters into a nested
 * struct, and a hand-written Io reads a message's content. The read functions at the end start a
 * parse that finds these by type, so the specializations have to stand before them. Nothing here
 * catches a parse error: it reaches the caller, who decides whether a bad line is skipped or ends
 * the reading.
 */
#include "remote/shared/j8-agentkit/src/records/claude.hpp"

namespace j8::agentkit {
namespace {

// The object a usage or an iteration is written as: its own members beside
// the counters, read flat and then split.
struct IterationWire {
  OptText type, model;
  std::optional<std::uint64_t> input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens;
  std::optional<CacheCreation> cache_creation;
};
struct UsageWire {
  OptText speed;
  // The elements go through Codec<UsageIteration>, so the counters are split off at both levels.
  std::optional<std::vector<UsageIteration>> iterations;
  std::optional<std::uint64_t> input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens;
  std::optional<CacheCreation> cache_creation;
};

// Serves both wire structs, which therefore have to name their counters alike. The result is
// filled by position, and four neighbouring values have the same type: a changed member order in
// ClaudeCounters would still compile and swap counts silently. cache_creation is moved out, so w
// is not to be read for it afterwards.
template <class W>
ClaudeCounters counters_of(W& w) {
  return {w.input_tokens, w.output_tokens, w.cache_creation_input_tokens, w.cache_read_input_tokens,
          std::move(w.cache_creation)};
}
// The inverse of counters_of, copying because the encoders hold their value as const. A new
// counter has to be added to both functions, both wire structs and their Records, or it is lost in
// one direction.
template <class W>
void set_counters(W& w, const ClaudeCounters& c) {
  w.input_tokens = c.input_tokens;
  w.output_tokens = c.output_tokens;
  w.cache_creation_input_tokens = c.cache_creation_input_tokens;
  w.cache_read_input_tokens = c.cache_read_input_tokens;
  w.cache_creation = c.cache_creation;
}

}  // namespace
}  // namespace j8::agentkit

namespace j8::json {
namespace k = j8::agentkit;

template <>
struct Record<k::LiveSession> {
  using T = k::LiveSession;
  static constexpr std::string_view name = "LiveSession";
  static constexpr auto members =
      std::make_tuple(field("pid", &T::pid), field("sessionId", &T::session_id), field("cwd", &T::cwd),
                      field("status", &T::status), field("startedAt", &T::started_at));
};

// The session has two ids and two folders in the JSON, and they are kept in separate members;
// which of them to use is left to the caller.
template <>
struct Record<k::DesktopSession> {
  using T = k::DesktopSession;
  static constexpr std::string_view name = "DesktopSession";
  static constexpr auto members = std::make_tuple(
      field("sessionId", &T::session_id), field("cliSessionId", &T::cli_session_id), field("cwd", &T::cwd),
      field("originCwd", &T::origin_cwd), field("title", &T::title), field("titleSource", &T::title_source),
      field("model", &T::model), field("isArchived", &T::is_archived, defaulted_in_object),
      field("createdAt", &T::created_at), field("lastActivityAt", &T::last_activity_at));
};

template <>
struct Record<k::ClaudeAuthAnswer> {
  using T = k::ClaudeAuthAnswer;
  // The two Records that follow carry the name "S" as well, so the name does not tell the types
  // apart.
  static constexpr std::string_view name = "S";
  static constexpr auto members = std::make_tuple(
      field("loggedIn", &T::logged_in), field("authMethod", &T::auth_method), field("apiProvider", &T::api_provider),
      field("subscriptionType", &T::subscription_type), field("configDirectory", &T::config_directory),
      field("projectsDirectory", &T::projects_directory), field("email", &T::email));
};

template <>
struct Record<k::PiAuthAnswer> {
  using T = k::PiAuthAnswer;
  static constexpr std::string_view name = "S";
  static constexpr auto members = std::make_tuple(field("status", &T::status));
};

// Maps three keys of the settings and carries the defaulted flag on each of them.
template <>
struct Record<k::ClaudeSettingsNames> {
  using T = k::ClaudeSettingsNames;
  static constexpr std::string_view name = "S";
  static constexpr auto members =
      std::make_tuple(field("hooks", &T::hooks, defaulted), field("enabledPlugins", &T::enabled_plugins, defaulted),
                      field("env", &T::env, defaulted));
};

template <>
struct Record<k::CacheCreation> {
  using T = k::CacheCreation;
  static constexpr std::string_view name = "CacheCreation";
  static constexpr auto members =
      std::make_tuple(field("ephemeral_5m_input_tokens", &T::ephemeral_5m_input_tokens, defaulted),
                      field("ephemeral_1h_input_tokens", &T::ephemeral_1h_input_tokens, defaulted));
};

// The five counter keys are repeated in the Record of UsageWire; the two lists have to stay in
// step for counters_of to find the same data in both.
template <>
struct Record<k::IterationWire> {
  using T = k::IterationWire;
  static constexpr std::string_view name = "Iteration";
  static constexpr auto members = std::make_tuple(
      field("type", &T::type), field("model", &T::model), field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens), field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
      field("cache_read_input_tokens", &T::cache_read_input_tokens), field("cache_creation", &T::cache_creation));
};

template <>
struct Codec<k::UsageIteration> {
  using Wire = k::ObjectOnly<k::IterationWire>;
  // The moves do not disturb each other: type and model are taken first, and counters_of touches
  // just the counters.
  static k::UsageIteration decode(Wire&& w) {
    return {std::move(w.value.type), std::move(w.value.model), k::counters_of(w.value)};
  }
  static Wire encode(const k::UsageIteration& v) {
    Wire w{};
    w.value.type = v.type;
    w.value.model = v.model;
    k::set_counters(w.value, v.counters);
    return w;
  }
};

template <>
struct Record<k::UsageWire> {
  using T = k::UsageWire;
  static constexpr std::string_view name = "Usage";
  static constexpr auto members = std::make_tuple(
      field("speed", &T::speed), field("iterations", &T::iterations), field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens), field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
      field("cache_read_input_tokens", &T::cache_read_input_tokens), field("cache_creation", &T::cache_creation));
};

// Nothing is added up between the levels. A usage with "input_tokens": 10 and one iteration with
// "input_tokens": 4 decodes to 10 in its own counters and 4 in those of the iteration.
template <>
struct Codec<k::MessageUsage> {
  using Wire = k::ObjectOnly<k::UsageWire>;
  static k::MessageUsage decode(Wire&& w) {
    return {std::move(w.value.speed), std::move(w.value.iterations), k::counters_of(w.value)};
  }
  static Wire encode(const k::MessageUsage& v) {
    Wire w{};
    w.value.speed = v.speed;
    w.value.iterations = v.iterations;
    k::set_counters(w.value, v.counters);
    return w;
  }
};

// The record that read_content_blocks parses by. read_plain_block below reads the same two members
// by hand, so a change to one has to be made in the other, or the two ways of reading a block
// would disagree.
template <>
struct Record<k::ContentBlock> {
  using T = k::ContentBlock;
  static constexpr std::string_view name = "Block";
  static constexpr auto members =
      std::make_tuple(field("type", &T::type, defaulted), field("text", &T::text, defaulted));
};

namespace detail {

// Reads a message's content in one pass, keeping its raw JSON text and, for an array of plain
// blocks, the blocks as well. When blocks_read ends up false for an array, the raw text is still
// complete and can be given to read_content_blocks.
template <>
struct Io<k::MessageContent> {
  static std::string_view expecting() { return "any valid JSON value"; }
  static void read(Reader& r, k::MessageContent& out, std::string_view = {}) {
    // Content that is not an array, such as a string or null, is kept as raw text alone.
    if (r.peek_ws() != '[') {
      out.text = k::records_detail::cut_raw(r);
      return;
    }
    // The offsets of r are used to cut pieces out of this text, so it has to be the very text that
    // r is reading.
    std::string_view line = k::records_detail::current_text();
    // peek_ws has already passed the leading white space, so the cut begins at the bracket itself.
    const std::size_t start = r.offset();
    r.enter();
    r.eat();
    // Set before the loop, so an empty array counts as read, with no blocks.
    out.blocks_read = true;
    bool first = true;
    while (r.next_element(first)) {
      // One element that is not an object, or one refused block, settles the matter for the whole
      // array. The remaining elements are still passed over one by one, since the end of the array
      // has to be reached for the cut and for whatever follows it in the line.
      if (!out.blocks_read || r.peek_ws() != '{') {
        out.blocks_read = false;
        r.skip_value();
        continue;
      }
      out.blocks_read = read_plain_block(r, line, out.blocks.emplace_back());
    }
    r.end_seq();
    r.leave();
    // Avoids leaving a partial list: [{"type":"text"}, 5] ends with no blocks, blocks_read false
    // and the full array in text.
    if (!out.blocks_read) out.blocks.clear();
    out.text = line.substr(start, r.offset() - start);
  }
  // A parsed value no longer has the source text that the raw cut needs.
  [[noreturn]] static void read(const boost::json::value&, k::MessageContent&, std::string_view = {}) {
    throw DataError("a message's content is read from its text only");
  }

 private:
  // One block object whose members are all read or passed over; false (the
  // rest of it passed over) at a member the block record would refuse or
  // this reading does not take: a "type" that is not a string or null, a
  // member twice.
  static bool read_plain_block(Reader& r, std::string_view line, k::ContentBlock& b) {
    r.enter();
    r.eat();
    bool first = true, plain = true, type_seen = false, text_seen = false;
    // Handed to read_string as working space for the keys. The key is compared right after it is
    // read, before the next key uses scratch again.
    std::string scratch;
    while (r.next_key(first)) {
      std::string_view key = r.read_string(scratch);
      r.colon();
      const bool is_type = key == "type", is_text = key == "text";
      if (is_type || is_text) {
        // Picks the flag of the member at hand, so one test finds a repeated "type" and a repeated
        // "text" alike. The first value is already stored by then, but the false result makes the
        // caller drop the block.
        bool& seen = is_type ? type_seen : text_seen;
        if (seen) plain = false;
        seen = true;
      }
      // Other members, such as an id, are passed over without making the block less plain. Once
      // plain is false the remaining values are skipped too, yet the loop runs on so that r ends
      // up behind the closing brace.
      if (!plain || !(is_type || is_text)) {
        r.skip_value();
        continue;
      }
      int c = r.peek_ws();
      if (is_type) {
        if (c == '"') {
          std::string value_scratch;
          b.type = std::string(r.read_string(value_scratch));
        } else if (c == 'n') {
          // In JSON a value starting with n can only be null: the n is eaten, the rest is checked,
          // and type keeps its default.
          r.eat();
          r.read_ident("ull");
        } else {
          plain = false;
          r.skip_value();
        }
      } else {
        if (c == 'n') {
          r.eat();
          r.read_ident("ull");
        } else {
          // Text is kept as written and of whatever kind: "hi" is cut with its quotes, four
          // characters in all, and its escapes are not resolved. The start is taken after peek_ws,
          // so no white space comes along.
          const std::size_t start = r.offset();
          r.skip_value();
          b.text = k::RawJsonView{line.substr(start, r.offset() - start)};
        }
      }
    }
    r.end_map();
    r.leave();
    return plain;
  }
};

}  // namespace detail

template <>
struct Record<k::TranscriptMessage> {
  using T = k::TranscriptMessage;
  static constexpr std::string_view name = "Msg";
  static constexpr auto members = std::make_tuple(field("model", &T::model, defaulted), field("content", &T::content, defaulted));
};

// One record for the different kinds of line in a transcript: titles, summaries and messages each
// fill their own members. The content inside message goes through the Io above.
template <>
struct Record<k::TranscriptLine> {
  using T = k::TranscriptLine;
  static constexpr std::string_view name = "Rec";
  static constexpr auto members = std::make_tuple(
      field("type", &T::type), field("sessionId", &T::session_id), field("timestamp", &T::timestamp),
      field("cwd", &T::cwd), field("gitBranch", &T::git_branch), field("version", &T::version),
      field("entrypoint", &T::entrypoint), field("isSidechain", &T::is_sidechain), field("isMeta", &T::is_meta),
      field("isCompactSummary", &T::is_compact_summary), field("aiTitle", &T::ai_title),
      field("customTitle", &T::custom_title), field("summary", &T::summary), field("message", &T::message));
};

template <>
struct Record<k::SubagentMeta> {
  using T = k::SubagentMeta;
  static constexpr std::string_view name = "SubMeta";
  static constexpr auto members = std::make_tuple(field("agentType", &T::agent_type),
                                                  field("description", &T::description), field("model", &T::model));
};

template <>
struct Record<k::CustomTitle> {
  using T = k::CustomTitle;
  static constexpr std::string_view name = "CustomTitle";
  static constexpr auto members = std::make_tuple(field("customTitle", &T::custom_title));
};

// A second view of a message beside TranscriptMessage, with the same name "Msg". It maps the id
// and the usage and leaves the content out, so counting tokens does not collect message text.
template <>
struct Record<k::UsageMessage> {
  using T = k::UsageMessage;
  static constexpr std::string_view name = "Msg";
  static constexpr auto members =
      std::make_tuple(field("model", &T::model), field("id", &T::id), field("usage", &T::usage));
};

// Shares keys such as sessionId, cwd and isSidechain with TranscriptLine; a renamed key in the
// JSON has to be followed in both.
template <>
struct Record<k::UsageLine> {
  using T = k::UsageLine;
  static constexpr std::string_view name = "Line";
  static constexpr auto members = std::make_tuple(
      field("timestamp", &T::timestamp), field("sessionId", &T::session_id), field("requestId", &T::request_id),
      field("cwd", &T::cwd), field("version", &T::version), field("isSidechain", &T::is_sidechain),
      field("costUSD", &T::cost_usd), field("message", &T::message));
};

template <>
struct Record<k::ClaudeProjectMcp> {
  using T = k::ClaudeProjectMcp;
  static constexpr std::string_view name = "P";
  static constexpr auto members = std::make_tuple(field("mcpServers", &T::mcp_servers, defaulted));
};

template <>
struct Record<k::ClaudeMcpView> {
  using T = k::ClaudeMcpView;
  static constexpr std::string_view name = "J";
  static constexpr auto members =
      std::make_tuple(field("mcpServers", &T::mcp_servers, defaulted), field("projects", &T::projects, defaulted));
};

// Takes projects as ClaudeMcpView does, but beside the repository paths and without the servers at
// the top level.
template <>
struct Record<k::ClaudeProjectsView> {
  using T = k::ClaudeProjectsView;
  static constexpr std::string_view name = "J";
  static constexpr auto members = std::make_tuple(field("projects", &T::projects, defaulted),
                                                  field("githubRepoPaths", &T::github_repo_paths, defaulted));
};

template <>
struct Record<k::HistoryLine> {
  using T = k::HistoryLine;
  static constexpr std::string_view name = "H";
  static constexpr auto members = std::make_tuple(field("project", &T::project), field("timestamp", &T::timestamp));
};

}  // namespace j8::json

namespace j8::agentkit {

LiveSession read_live_session(std::string_view text) { return parse_record<LiveSession>(text); }
DesktopSession read_desktop_session(std::string_view text) { return parse_record<DesktopSession>(text); }
ClaudeAuthAnswer read_claude_auth_answer(std::string_view text) { return parse_record<ClaudeAuthAnswer>(text); }
PiAuthAnswer read_pi_auth_answer(std::string_view text) { return parse_record<PiAuthAnswer>(text); }
ClaudeSettingsNames read_claude_settings_names(std::string_view text) {
  return parse_record<ClaudeSettingsNames>(text);
}
// Expects the text of an array. Content that is a plain string does not fit the vector and fails,
// so callers have to tell the two apart first.
std::vector<ContentBlock> read_content_blocks(std::string_view content_text) {
  return parse_record<std::vector<ContentBlock>>(content_text);
}
// Parsed through the ObjectOnly wrapper, whose value member is the record; the readers of subagent
// metadata, custom titles and usage lines do the same.
TranscriptLine read_transcript_line(std::string_view line) {
  return parse_record<ObjectOnly<TranscriptLine>>(line).value;
}
// Fills a wrapper that the caller owns, which lets one object serve for many lines; the record is
// then in out.value.
void read_transcript_line(std::string_view line, ObjectOnly<TranscriptLine>& out) { parse_record_into(line, out); }
SubagentMeta read_subagent_meta(std::string_view text) { return parse_record<ObjectOnly<SubagentMeta>>(text).value; }
CustomTitle read_custom_title(std::string_view text) { return parse_record<ObjectOnly<CustomTitle>>(text).value; }
UsageLine read_usage_line(std::string_view line) { return parse_record<ObjectOnly<UsageLine>>(line).value; }
ClaudeMcpView read_claude_mcp_view(std::string_view text) { return parse_record<ClaudeMcpView>(text); }
ClaudeProjectsView read_claude_projects_view(std::string_view text) { return parse_record<ClaudeProjectsView>(text); }
HistoryLine read_history_line(std::string_view line) { return parse_record<HistoryLine>(line); }

}  // namespace j8::agentkit
