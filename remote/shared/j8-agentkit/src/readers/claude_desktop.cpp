/*
 * Finds the desktop app's session files and joins them to threads already imported.
 * list_desktop_sessions collects the files it can read, and desktop_session_threads looks each
 * session up among the Claude CLI threads of one instance. A match is changed in place, while a
 * session without one becomes a new thread, so the transcripts have to be imported before the
 * join.
 */
#include "remote/shared/j8-agentkit/src/readers/claude_desktop.hpp"

#include <unordered_map>

#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace fs = std::filesystem;

fs::path desktop_sessions_dir(const AgentEnv& env) { return user_config_path(env, "Claude") / "claude-code-sessions"; }

void list_desktop_sessions(const AgentEnv& env, const fs::path& folder, int depth, std::vector<DesktopSessionFile>& out) {
  // Each level hands depth - 1 down: a call with 1 still takes the files of its own folder, while
  // its subfolders return here at once.
  if (depth <= 0 || out.size() > kDesktopSessionsMax) return;
  std::vector<ListedEntry> entries;
  try {
    entries = safe_read_dir(env.read, folder);
  } catch (const SafeReadError&) {
    return;
  }
  for (const auto& e : entries) {
    if (e.is_dir) {
      list_desktop_sessions(env, folder / e.name, depth - 1, out);
    } else if (e.name.starts_with("local_") && e.name.ends_with(".json")) {
      try {
        out.push_back({read_json_file(env.read, folder / e.name, read_desktop_session), folder / e.name});
      } catch (const std::exception&) {
        // Refused, too big or not a session: passed over.
      }
    }
  }
}

std::vector<ImportedThread> desktop_session_threads(const std::string& device,
                                                    const std::vector<DesktopSessionFile>& sessions,
                                                    std::vector<ImportedThread>& threads,
                                                    const std::string& instance_key) {
  // The pointers go into `threads`, so that vector must not grow or shrink during the join; new
  // threads gather in `out` instead.
  std::unordered_map<std::string, ImportedThread*> by_session;
  for (auto& t : threads) {
    if (t.source.kind == SourceKind::claude_cli && t.instance_key == instance_key && !t.parent_id) {
      by_session[t.native_session_id] = &t;
    }
  }
  std::vector<ImportedThread> out;
  for (const auto& f : sessions) {
    const auto& s = f.session;
    // The index is keyed by the transcript's session id, so the CLI's id goes first and the
    // session's own id is the fallback.
    const auto& key = s.cli_session_id ? s.cli_session_id : s.session_id;
    if (!key) continue;
    const std::string origin = s.title_source.value_or("");
    TitleSource source =
        origin == "user" || origin == "manual" || origin == "custom" ? TitleSource::custom : TitleSource::agent;
    if (auto it = by_session.find(*key); it != by_session.end()) {
      ImportedThread& t = *it->second;
      if (s.title) offer_title(t, *s.title, source);
      // The mark is only set, not cleared: a session that is not archived leaves an archived
      // thread as it is.
      if (s.is_archived) t.archived = true;
      // A more definite origin, such as terminal, is kept.
      if (t.origin == ThreadOrigin::unknown || t.origin == ThreadOrigin::sdk) t.origin = ThreadOrigin::desktop_app;
      continue;
    }
    SourceRef ref;
    ref.path = f.path.string();
    auto t = new_imported_thread(device, {SourceKind::claude_desktop, {}}, instance_key, *key, ref);
    t.cwd = s.cwd ? s.cwd : s.origin_cwd;
    t.model = s.model;
    t.archived = s.is_archived;
    if (s.created_at) t.created_at = record_timestamp_ms(*s.created_at);
    if (s.last_activity_at) t.updated_at = record_timestamp_ms(*s.last_activity_at);
    if (s.title) offer_title(t, *s.title, source);
    t.resume = {ResumeKind::none, "the Claude Code transcript for this desktop session was not found on this device"};
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace j8::agentkit
