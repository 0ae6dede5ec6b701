#include "remote/shared/j8-agentkit/src/readers/claude_cli.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <vector>

#include <boost/json.hpp>

#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/records/codex.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace {

std::optional<std::string_view> trimmed(const OptView& s) {
  if (!s) return std::nullopt;
  std::string_view t = trim(s->view());
  if (t.empty()) return std::nullopt;
  return t;
}
std::optional<std::string> owned(std::optional<std::string_view> s, std::size_t cut = 0) {
  if (!s) return std::nullopt;
  return cut ? truncate_chars(*s, cut) : std::string(*s);
}
// Most lines repeat the text the accumulator holds: it is not copied again.
void keep(std::optional<std::string>& slot, std::string_view text) {
  if (!slot || *slot != text) slot = std::string(text);
}

// A JSON string's text, or none.
std::optional<std::string> json_string(std::string_view raw) {
  boost::system::error_code ec;
  auto v = boost::json::parse(raw, ec);
  if (ec || !v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

// Whether a JSON string literal that the strict reader has already read
// shows a visible ASCII character, which no trimming takes away: most
// messages answer at their first bytes, without being decoded.
bool visibly_nonblank(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"') return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      i += (i + 1 < body.size() && body[i + 1] == 'u') ? 5 : 1;
      continue;
    }
    if (c > 0x20 && c < 0x7f && c != '"') return true;
  }
  return false;
}

// A JSON string literal's text: the literal's own bytes when it holds no
// escape (the strict reader has checked them), else decoded into
// `decoded`. A first prompt of megabytes was copied three times over.
std::optional<std::string_view> string_text(std::string_view literal, std::string& decoded) {
  if (literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') {
    std::string_view body = literal.substr(1, literal.size() - 2);
    if (!std::memchr(body.data(), '\\', body.size())) return body;
  }
  auto s = json_string(literal);
  if (!s) return std::nullopt;
  decoded = std::move(*s);
  return std::string_view(decoded);
}

bool inside(std::string_view part, const std::string& whole) {
  return !whole.empty() && part.data() >= whole.data() && part.data() < whole.data() + whole.size();
}

// The text of a message's content: a string, or the text blocks joined; a
// view into the line or into `out`. Without `need_text` only whether there
// is any counts: the answer is then an empty text as soon as a visible
// character shows it.
std::optional<std::string_view> claude_message_text(const MessageContent& message, std::string& out,
                                                    bool need_text = true) {
  std::string_view content = message.text;
  while (!content.empty() && std::isspace(static_cast<unsigned char>(content.front()))) content.remove_prefix(1);
  if (content.empty()) return std::nullopt;
  if (content.front() == '"') {
    if (!need_text && visibly_nonblank(content)) return std::string_view();
    auto s = string_text(content, out);
    if (!s) return std::nullopt;
    auto t = trim(*s);
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (content.front() != '[') return std::nullopt;
  // Plain blocks came with the line; any other array is read on its own.
  std::vector<ContentBlock> read_now;
  if (!message.blocks_read) {
    try {
      read_now = read_content_blocks(content);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const std::vector<ContentBlock>& blocks = message.blocks_read ? message.blocks : read_now;
  // A single text is given as it stands; `out` joins two or more.
  std::string_view first;
  std::size_t texts = 0;
  std::string decoded;
  for (const auto& b : blocks) {
    if (!b.type || !is_text_block_type(*b.type)) continue;
    if (!b.text || b.text->text.size() <= 2) continue;
    if (!need_text && visibly_nonblank(b.text->text)) return std::string_view();
    auto s = string_text(b.text->text, decoded);
    if (!s) continue;
    auto t = trim(*s);
    if (t.empty()) continue;
    if (texts == 0) {
      // `decoded` is reused by the next block.
      if (inside(t, decoded)) {
        out.assign(t);
        t = out;
      }
      first = t;
    } else {
      if (texts == 1 && !inside(first, out)) out.assign(first);
      out += '\n';
      out += t;
    }
    ++texts;
  }
  if (texts == 0) return std::nullopt;
  return texts == 1 ? first : std::string_view(out);
}

}  // namespace

ThreadOrigin claude_origin(const std::optional<std::string>& e) {
  if (!e) return ThreadOrigin::unknown;
  if (*e == "cli") return ThreadOrigin::terminal;
  if (*e == "claude-desktop") return ThreadOrigin::desktop_app;
  if (e->starts_with("sdk")) return ThreadOrigin::sdk;
  if (e->find("vscode") != std::string::npos || e->find("jetbrains") != std::string::npos ||
      e->find("ide") != std::string::npos) {
    return ThreadOrigin::ide;
  }
  return ThreadOrigin::unknown;
}

void fold_claude_record(ClaudeAccum& a, std::string_view line, bool subagent, bool keep_previews) {
  ++a.records;
  ObjectOnly<TranscriptLine> read;
  try {
    read_transcript_line(line, read);
  } catch (const std::exception&) {
    ++a.bad_lines;
    return;
  }
  const TranscriptLine& r = read.value;
  if (r.timestamp) {
    if (auto ms = parse_rfc3339_ms(r.timestamp->view())) {
      a.first_ts = a.first_ts ? std::min(*a.first_ts, *ms) : *ms;
      a.last_ts = a.last_ts ? std::max(*a.last_ts, *ms) : *ms;
    }
  }
  if (auto t = trimmed(r.custom_title)) a.custom_title = owned(t, 200);
  if (auto t = trimmed(r.ai_title)) a.ai_title = owned(t, 200);
  if (r.type == "summary") {
    if (auto t = trimmed(r.summary)) a.summary_title = owned(t, 200);
    return;
  }
  if (r.is_meta.value_or(false) || r.is_compact_summary.value_or(false)) return;
  if (r.is_sidechain.value_or(false) && !subagent) return;
  if (!a.session_id) a.session_id = owned(trimmed(r.session_id));
  if (!a.cwd) a.cwd = owned(trimmed(r.cwd));
  if (auto b = trimmed(r.git_branch); b && *b != "HEAD") keep(a.git_branch, *b);
  if (r.version && !r.version->view().empty()) keep(a.version, r.version->view());
  if (!a.entrypoint && r.entrypoint) a.entrypoint = std::string(r.entrypoint->view());
  if (!r.message) return;
  const auto& m = *r.message;
  if (auto model = trimmed(m->model); model && *model != "<synthetic>") keep(a.model, *model);
  if (!m->content) return;
  if (r.type == "assistant") {
    std::string unused;
    if (claude_message_text(*m->content, unused, false)) ++a.assistant_messages;
  } else if (r.type == "user") {
    // Only the first prompt's text is kept.
    std::string buffer;
    auto text = claude_message_text(*m->content, buffer, !a.first_prompt);
    if (!text) return;
    ++a.user_messages;
    if (!a.first_prompt && !is_injected_prompt_text(*text)) {
      a.first_prompt = prompt_title(*text, keep_previews);
    }
  }
}

JsonTextCut claude_line_cut() {
  // Every member whose value the fold compares or keeps as it stands, at
  // any depth. Titles and previews take fewer characters than a prompt's.
  return JsonTextCut({"type", "sessionId", "timestamp", "cwd", "gitBranch", "version", "entrypoint", "model"},
                     kPromptTitleChars);
}

ImportedThread claude_cli_thread(const std::string& device, const std::string& instance_key, const std::string& path,
                                 const records::FileIdentity& identity, const ClaudeAccum& a, const std::string& session,
                                 bool keep_previews) {
  auto t = new_imported_thread(device, {SourceKind::claude_cli, {}}, instance_key, session, file_source_ref(path, identity));
  t.created_at = a.first_ts;
  t.updated_at = a.last_ts ? a.last_ts : std::optional<std::int64_t>(file_mtime_ms(identity));
  t.message_count = a.user_messages + a.assistant_messages;
  t.cwd = a.cwd;
  t.git_branch = a.git_branch;
  t.model = a.model;
  t.cli_version = a.version;
  t.origin = claude_origin(a.entrypoint);
  if (a.first_prompt) {
    if (auto line = first_nonempty_line(*a.first_prompt, 100)) offer_title(t, *line, TitleSource::first_prompt);
  }
  if (a.summary_title) offer_title(t, *a.summary_title, TitleSource::agent);
  if (a.ai_title) offer_title(t, *a.ai_title, TitleSource::agent);
  if (a.custom_title) offer_title(t, *a.custom_title, TitleSource::custom);
  if (a.first_prompt && keep_previews) t.preview = truncate_chars(*a.first_prompt, 200);
  if (is_uuid_text(session)) {
    t.resume = {ResumeKind::claude_resume, session};
  } else {
    t.resume = {ResumeKind::none, "session id is not a UUID, so `claude --resume` cannot open it"};
  }
  return t;
}


std::map<std::string, std::int32_t> live_agent_sessions(const AgentEnv& env, const std::filesystem::path& home) {
  std::map<std::string, std::int32_t> live;
  const auto folder = home / "sessions";
  std::vector<ListedEntry> entries;
  try {
    entries = safe_read_dir(env.read, folder);
  } catch (const SafeReadError&) {
    return live;
  }
  for (const auto& e : entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    LiveSession s;
    try {
      s = read_json_file(env.read, folder / e.name, read_live_session);
    } catch (const std::exception&) {
      continue;
    }
    if (!s.session_id) continue;
    // A pid past the signed range wraps negative: not a process.
    auto pid = static_cast<std::int32_t>(s.pid);
    if (!process_alive(pid)) continue;
    live[*s.session_id] = pid;
  }
  return live;
}

bool process_alive(std::int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::size_t mark_live_threads(std::vector<ImportedThread>& threads, const std::string& instance_key,
                              const std::map<std::string, std::int32_t>& live) {
  if (threads.empty() || live.empty()) return 0;
  std::size_t marked = 0;
  for (auto& t : threads) {
    if (t.source.kind != SourceKind::claude_cli || t.instance_key != instance_key) continue;
    if (auto it = live.find(t.native_session_id); it != live.end()) {
      t.live_pid = static_cast<std::uint32_t>(it->second);
      ++marked;
    }
  }
  return marked;
}

}  // namespace j8::agentkit
