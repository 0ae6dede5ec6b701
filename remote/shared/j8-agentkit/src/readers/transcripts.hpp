// The transcript files of a login home (Claude Code's projects tree, Codex's
// sessions and archived sessions), Codex's two small index files, and the
// marking of imported conversations that are one conversation seen twice.
// Walks are bounded by depth and a cap and never enter a link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/shared/j8-agentkit/src/safe_read.hpp"

namespace j8::agentkit {

struct TranscriptFiles {
  std::vector<std::filesystem::path> paths;
  bool truncated = false;
};

struct RolloutList {
  std::vector<std::pair<std::filesystem::path, bool>> entries;  // (file, archived)
  bool truncated = false;
};

enum class HomeKind { codex, claude };

using NameTest = std::function<bool(std::string_view)>;

// `depth` folder levels below `folder` may be entered; files directly in it
// are always looked at.
void walk_files(const SafeReadSettings& settings, const std::filesystem::path& folder, int depth, std::size_t cap,
                const NameTest& test, TranscriptFiles& out);
TranscriptFiles list_transcript_files(const SafeReadSettings& settings, HomeKind kind,
                                      const std::filesystem::path& home, std::size_t cap);
// Newest first: every folder's entries in descending name order; the
// archived ones after the others.
RolloutList list_codex_rollouts(const SafeReadSettings& settings, const std::filesystem::path& codex_home,
                                std::size_t cap);

// session_index.jsonl: thread id -> name, a later line winning.
std::map<std::string, std::string> read_codex_thread_names(const SafeReadSettings& settings,
                                                           const std::filesystem::path& codex_home);
// external_agent_session_imports.json: imported thread id -> source path.
std::map<std::string, std::string> read_codex_import_records(const SafeReadSettings& settings,
                                                             const std::filesystem::path& codex_home);

// What the duplicate marking reads of an imported conversation, and marks.
struct DuplicateCandidate {
  std::string id;
  // "claude_cli", "claude_desktop", "codex", "muse", or "acp:<agent id>"
  std::string source;
  std::string native_session_id;
  bool has_parent = false;
  std::optional<std::string> source_file;
  std::optional<std::string> duplicate_of;
};

// An ACP agent's conversation that its own provider's store holds too.
std::size_t mark_acp_duplicates(std::vector<DuplicateCandidate>& threads);
// A Codex thread imported from a Claude Code transcript.
std::size_t mark_imported_duplicates(std::vector<DuplicateCandidate>& threads,
                                     const std::map<std::string, std::string>& imports, bool fold_case);

}  // namespace j8::agentkit
