/*
 * Finds transcript files under a login home, reads two Codex index files and marks conversations
 * that appear twice. The listing functions share one recursive walk and differ in order, depth and
 * what they store for a file. Files and folders that cannot be read give fewer or no results
 * instead of an error. The thread-to-path map from read_codex_import_records has the form
 * mark_imported_duplicates expects, and both marking functions write duplicate_of in place and
 * return how many they set.
 */
#include "remote/shared/j8-agentkit/src/readers/transcripts.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/json/record.hpp"
#include "remote/shared/j8-agentkit/src/records/codex.hpp"
#include "remote/shared/j8-agentkit/src/records/json_forms.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace fs = std::filesystem;

namespace {

struct ThreadName {
  std::optional<std::string> id, thread_name;
};

// Returns false when the cap stopped the walk.
bool walk(const SafeReadSettings& settings, const fs::path& folder, int depth, std::size_t cap, const NameTest& test,
          bool newest_first, const std::function<void(fs::path)>& take, const std::function<std::size_t()>& count) {
  std::vector<ListedEntry> entries;
  try {
    entries = safe_read_dir(settings, folder);
  } catch (const SafeReadError&) {
    // A folder that cannot be read counts as an empty one: true lets the walk go on with its
    // siblings.
    return true;
  }
  if (newest_first) std::reverse(entries.begin(), entries.end());
  for (const auto& e : entries) {
    // Asked before each entry, file or folder. With cap 2 and matching files a, b and c, a and b
    // are taken and c ends the walk; with a and b alone the folder counts as whole.
    if (count() >= cap) return false;
    if (!e.is_dir) {
      if (test(e.name)) take(folder / e.name);
    } else if (depth > 0) {
      // False is handed up so that the outer levels stop too. A folder met at depth 0 is passed
      // over and does not count as truncation.
      if (!walk(settings, folder / e.name, depth - 1, cap, test, newest_first, take, count)) return false;
    }
  }
  return true;
}

// Brings a source to the provider it belongs to, so that two routes to one conversation compare
// equal: "acp:claude-acp" and "claude_cli" both give "claude", and "acp:muse" gives "muse". The 4
// is the length of "acp:".
std::string provider_of(std::string_view source) {
  if (source == "claude_cli" || source == "claude_desktop") return "claude";
  if (source.starts_with("acp:")) {
    std::string_view agent = source.substr(4);
    if (agent == "codex-acp") return "codex";
    if (agent == "claude-acp") return "claude";
    return std::string(agent);
  }
  return std::string(source);
}

}  // namespace

}  // namespace j8::agentkit

// A specialization of a j8::json template cannot be declared inside j8::agentkit, so that
// namespace is closed around it. It has to come before read_codex_thread_names, whose parse_record
// call uses it.
template <>
struct j8::json::Record<j8::agentkit::ThreadName> {
  using T = j8::agentkit::ThreadName;
  static constexpr std::string_view name = "ThreadName";
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("thread_name", &T::thread_name));
};

namespace j8::agentkit {

void walk_files(const SafeReadSettings& settings, const fs::path& folder, int depth, std::size_t cap,
                const NameTest& test, TranscriptFiles& out) {
  // out is carried from tree to tree and the cap counts the paths already in it, so one cap covers
  // them together. After a truncated tree further calls add nothing.
  if (out.truncated) return;
  if (!walk(settings, folder, depth, cap, test, false, [&](fs::path p) { out.paths.push_back(std::move(p)); },
            [&] { return out.paths.size(); })) {
    out.truncated = true;
  }
}

TranscriptFiles list_transcript_files(const SafeReadSettings& settings, HomeKind kind, const fs::path& home,
                                      std::size_t cap) {
  TranscriptFiles out;
  if (kind == HomeKind::codex) {
    walk_files(settings, home / "sessions", 5, cap, is_codex_rollout_name, out);
    walk_files(settings, home / "archived_sessions", 3, cap, is_codex_rollout_name, out);
  } else {
    walk_files(settings, home / "projects", 6, cap, is_claude_transcript_name, out);
  }
  return out;
}

RolloutList list_codex_rollouts(const SafeReadSettings& settings, const fs::path& codex_home, std::size_t cap) {
  RolloutList out;
  for (auto [name, archived] : {std::pair{"sessions", false}, std::pair{"archived_sessions", true}}) {
    bool whole = walk(
        settings, codex_home / name, 3, cap, is_codex_rollout_name, true,
        [&, archived = archived](fs::path p) { out.entries.emplace_back(std::move(p), archived); },
        [&] { return out.entries.size(); });
    // Both trees count against one cap, so the archived files get what the current ones leave of
    // it.
    if (!whole) {
      out.truncated = true;
      break;
    }
  }
  return out;
}

std::map<std::string, std::string> read_codex_thread_names(const SafeReadSettings& settings, const fs::path& codex_home) {
  // Declared outside the try, so a read error midway keeps the names found before it.
  std::map<std::string, std::string> out;
  try {
    OpenedFile file = safe_open_lines(settings, codex_home / "session_index.jsonl");
    LineReader lines(file, 0);
    while (auto line = lines.next_line()) {
      ThreadName t;
      try {
        t = parse_record<ThreadName>(line->first);
      } catch (const j8::json::ReadError&) {
        continue;
      }
      // The trim is for the test alone: a name is stored with its surrounding blanks. A blank name
      // on a later line does not remove an earlier one.
      if (!t.id || !t.thread_name || trim(*t.thread_name).empty()) continue;
      out.insert_or_assign(std::move(*t.id), std::move(*t.thread_name));
    }
  } catch (const SafeReadError&) {
  }
  return out;
}

std::map<std::string, std::string> read_codex_import_records(const SafeReadSettings& settings,
                                                             const fs::path& codex_home) {
  std::map<std::string, std::string> out;
  try {
    auto text = safe_read_all(settings, codex_home / "external_agent_session_imports.json", settings.budget);
    // The records pair path with thread and are turned round here for lookup by thread id, the
    // last record of a thread winning. Parsing is finished before the loop, so malformed text
    // gives an empty map.
    for (auto& [path, thread] : parse_codex_import_records(text)) out.insert_or_assign(std::move(thread), std::move(path));
  } catch (const SafeReadError&) {
  } catch (const j8::json::ReadError&) {
  }
  return out;
}

std::size_t mark_acp_duplicates(std::vector<DuplicateCandidate>& threads) {
  // Without an ACP listing there is nothing to mark, and the map of every
  // other thread is not built.
  if (std::none_of(threads.begin(), threads.end(), [](const auto& t) { return t.source.starts_with("acp:"); })) {
    return 0;
  }
  std::map<std::pair<std::string, std::string>, std::string> own;
  for (const auto& t : threads) {
    // If a claude_cli and a claude_desktop thread share a session id, the later one in the list
    // becomes the target.
    if (!t.source.starts_with("acp:")) own.insert_or_assign({provider_of(t.source), t.native_session_id}, t.id);
  }
  std::size_t marked = 0;
  for (auto& t : threads) {
    if (!t.source.starts_with("acp:")) continue;
    auto it = own.find({provider_of(t.source), t.native_session_id});
    if (it == own.end()) continue;
    t.duplicate_of = it->second;
    ++marked;
  }
  return marked;
}

std::size_t mark_imported_duplicates(std::vector<DuplicateCandidate>& threads,
                                     const std::map<std::string, std::string>& imports, bool fold_case) {
  // Only a Codex thread with an import record can be marked: without one,
  // the Claude threads' keys are not built.
  if (std::none_of(threads.begin(), threads.end(),
                   [&](const auto& t) { return t.source == "codex" && imports.count(t.native_session_id); })) {
    return 0;
  }
  std::unordered_map<std::string, std::string> by_file, by_session;
  for (const auto& t : threads) {
    if (t.source != "claude_cli" || t.has_parent) continue;
    // Both sides of the path comparison go through normalize_path_key with the same fold_case;
    // otherwise two spellings of one file could miss each other.
    if (t.source_file) by_file.insert_or_assign(normalize_path_key(*t.source_file, fold_case), t.id);
    by_session.insert_or_assign(t.native_session_id, t.id);
  }
  std::size_t marked = 0;
  for (auto& t : threads) {
    if (t.source != "codex") continue;
    auto imported = imports.find(t.native_session_id);
    if (imported == imports.end()) continue;
    const fs::path source(imported->second);
    // The path is tried first. The file name's stem then serves as a session id, which catches a
    // transcript now known under another path: "old/abc.jsonl" matches the session "abc".
    if (auto f = by_file.find(normalize_path_key(source, fold_case)); f != by_file.end()) {
      t.duplicate_of = f->second;
      ++marked;
    } else if (auto s = by_session.find(source.stem().string()); s != by_session.end()) {
      t.duplicate_of = s->second;
      ++marked;
    }
  }
  return marked;
}

}  // namespace j8::agentkit
