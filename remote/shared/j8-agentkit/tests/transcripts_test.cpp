/*
 * Checks how transcript files are found, how two Codex index files are read, and how threads that
 * stand for the same session are marked. The first two tests write small trees under a temporary
 * folder and compare what the readers return with exact lists or maps, so order matters in the
 * listings. The last test needs no disk: it passes vectors of candidates to the marking functions,
 * which set duplicate_of in place and return how many they marked. The tests share no data, but
 * within a test later steps reuse the tree built at its start.
 */
#include "remote/shared/j8-agentkit/src/readers/transcripts.hpp"

#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Paths are compared relative to the home, since the temporary folder's own path would otherwise
// be part of the expected lists.
std::vector<std::string> rel(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
  return out;
}

TEST(TranscriptFiles, WalksWithinDepthAndCap) {
  TempDir t;
  fs::path codex = t / "codex", claude = t / "claude";
  write_file(codex / "sessions/2025/06/01/rollout-a.jsonl", "");
  write_file(codex / "sessions/2025/06/02/rollout-b.jsonl", "");
  write_file(codex / "sessions/2025/06/02/rollout-x.json", "");
  write_file(codex / "sessions/2025/06/02/notes.jsonl", "");
  write_file(codex / "sessions/a/b/c/d/e/rollout-deep.jsonl", "");
  // This file sits six folders below sessions and is left out; rollout-deep.jsonl, five below, is
  // the deepest one still listed.
  write_file(codex / "sessions/a/b/c/d/e/f/rollout-too-deep.jsonl", "");
  write_file(codex / "archived_sessions/rollout-old.jsonl", "");
  write_file(claude / "projects/-w-app/s1.jsonl", "");
  write_file(claude / "projects/-w-app/notes.jsonl", "");
  write_file(t / "elsewhere/linked.jsonl", "");
  // The linked folder holds a .jsonl file, so its absence from the Claude list shows that the walk
  // does not follow directory links.
  fs::create_directory_symlink(t / "elsewhere", claude / "projects/link");
  SafeReadSettings s;

  auto all = list_transcript_files(s, HomeKind::codex, codex, 100);
  EXPECT_EQ(rel(all.paths, codex), (std::vector<std::string>{"sessions/2025/06/01/rollout-a.jsonl",
                                                              "sessions/2025/06/02/rollout-b.jsonl",
                                                              "sessions/a/b/c/d/e/rollout-deep.jsonl",
                                                              "archived_sessions/rollout-old.jsonl"}));
  EXPECT_FALSE(all.truncated);
  // Four files match. A cap of 2 cuts the list and says so, while a cap of exactly 4 loses nothing
  // and must not report truncation.
  auto two = list_transcript_files(s, HomeKind::codex, codex, 2);
  EXPECT_EQ(two.paths.size(), 2u);
  EXPECT_TRUE(two.truncated);
  auto four = list_transcript_files(s, HomeKind::codex, codex, 4);
  EXPECT_FALSE(four.truncated);
  auto cl = list_transcript_files(s, HomeKind::claude, claude, 100);
  EXPECT_EQ(rel(cl.paths, claude), (std::vector<std::string>{"projects/-w-app/notes.jsonl", "projects/-w-app/s1.jsonl"}));

  // Here the later day comes first and archived files last, marked with a star below. The deep
  // rollout of the listing above does not appear.
  auto rollouts = list_codex_rollouts(s, codex, 100);
  std::vector<std::string> listed;
  for (const auto& [p, archived] : rollouts.entries) listed.push_back(p.filename().string() + (archived ? "*" : ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"rollout-b.jsonl", "rollout-a.jsonl", "rollout-old.jsonl*"}));
}

TEST(CodexIndexes, ThreadNamesAndImportRecords) {
  TempDir t;
  // For a repeated id the later line wins, so "a" becomes "second". An array is read as id then
  // name, and a blank name, a missing name or a line that is not JSON adds no entry and does not
  // stop the reading.
  write_file(t / "session_index.jsonl",
             "{\"id\":\"a\",\"thread_name\":\"first\"}\n{\"id\":\"a\",\"thread_name\":\"second\"}\n"
             "{\"id\":\"b\",\"thread_name\":\" \"}\n[\"c\",\"by position\"]\nnot json\n{\"id\":\"d\"}\n");
  SafeReadSettings s;
  EXPECT_EQ(read_codex_thread_names(s, t.path()),
            (std::map<std::string, std::string>{{"a", "second"}, {"c", "by position"}}));
  // A record without an imported thread id has no key for the map, so it is dropped.
  write_file(t / "external_agent_session_imports.json", R"({"records":[{"source_path":"x"}]})");
  EXPECT_TRUE(read_codex_import_records(s, t.path()).empty());
  write_file(t / "external_agent_session_imports.json",
             R"({"records":[{"source_path":"/c/s1.jsonl","imported_thread_id":"T1"},{"source_path":"/c/s9.jsonl","imported_thread_id":"T2"}]})");
  EXPECT_EQ(read_codex_import_records(s, t.path()),
            (std::map<std::string, std::string>{{"T1", "/c/s1.jsonl"}, {"T2", "/c/s9.jsonl"}}));
}

// All three threads carry session "S", yet only acp-1 is marked: its provider names codex, as
// codex-1's does, while acp:gemini has no candidate of its own kind to duplicate.
TEST(Duplicates, AcpAndImportedThreads) {
  std::vector<DuplicateCandidate> threads{
      {"codex-1", "codex", "S", false, std::nullopt, std::nullopt},
      {"acp-1", "acp:codex-acp", "S", false, std::nullopt, std::nullopt},
      {"acp-2", "acp:gemini", "S", false, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(mark_acp_duplicates(threads), 1u);
  EXPECT_EQ(threads[1].duplicate_of, "codex-1");
  EXPECT_FALSE(threads[2].duplicate_of);

  std::vector<DuplicateCandidate> imported{
      {"cl-1", "claude_cli", "s1", false, "/c/s1.jsonl", std::nullopt},
      {"cl-9", "claude_cli", "s9", false, std::nullopt, std::nullopt},
      {"cx-1", "codex", "T1", false, std::nullopt, std::nullopt},
      {"cx-2", "codex", "T2", false, std::nullopt, std::nullopt},
      {"cx-3", "codex", "T3", false, std::nullopt, std::nullopt},
  };
  // T1's source is cl-1's path but for a trailing slash. T2's folder matches nothing and cl-9 has
  // no path, so the file name s9 has to meet the session id. T3 matches neither way and stays
  // unmarked.
  std::map<std::string, std::string> imports{{"T1", "/c/s1.jsonl/"}, {"T2", "/gone/s9.jsonl"}, {"T3", "/x/other.jsonl"}};
  EXPECT_EQ(mark_imported_duplicates(imported, imports, false), 2u);
  EXPECT_EQ(imported[2].duplicate_of, "cl-1");
  EXPECT_EQ(imported[3].duplicate_of, "cl-9");
  EXPECT_FALSE(imported[4].duplicate_of);
}

}  // namespace
}  // namespace j8::agentkit
