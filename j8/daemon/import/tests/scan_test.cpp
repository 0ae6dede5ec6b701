// A first pass over a Claude home: transcripts read newest first, in chunks
// of 100, each chunk handed over as it is read.
#include "j8/daemon/import/scan.hpp"
#include "j8/daemon/import/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

namespace {

namespace stdfs = std::filesystem;
using namespace j8::daemon::imports;

TEST(ScanPass, AFirstPassHandsOverChunksNewestFirst) {
  stdfs::path root = stdfs::temp_directory_path() / ("j8-import-scan-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  const stdfs::path home = root / ".claude";
  for (int i = 0; i < 250; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    stdfs::path f = home / "projects" / "-p" / (std::string(id) + ".jsonl");
    stdfs::create_directories(f.parent_path());
    // Every other one in a project folder, the rest in a folder that is gone.
    const stdfs::path cwd = root / (i % 2 ? "gone" : "proj");
    std::ofstream(f) << R"({"type":"user","sessionId":")" << id << R"(","cwd":")" << cwd.string()
                     << R"(","message":{"content":"task )" << i << "\"}}\n";
    // Older files for higher numbers: transcript 0 is the newest.
    struct timespec times[2] = {{1700000000 - i, 0}, {1700000000 - i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  }
  auto env = j8::agentkit::build_agent_env_from({{"HOME", root.string()}}, "dev");
  j8::agentkit::LoginHome h;
  h.provider = "claude";
  h.path = home;
  j8::records::ImportSettings settings;
  ImportScanState state;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  stdfs::create_directories(root / "proj");
  std::vector<std::string> first_chunk;
  std::map<std::string, ImportedThread> handed;
  auto result = scan_pass(env, "dev", settings, {h}, state, {}, false, {},
                          [&](const std::vector<ImportedThread>& chunk, std::size_t done, std::size_t total) {
                            progress.emplace_back(done, total);
                            if (first_chunk.empty()) {
                              for (const auto& t : chunk) first_chunk.push_back(t.native_session_id);
                            }
                            for (const auto& t : chunk) handed.emplace(t.id, t);
                          });
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{100, 250}, {200, 250}, {250, 250}}));
  ASSERT_EQ(first_chunk.size(), 100u);
  EXPECT_EQ(first_chunk.front(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(first_chunk.back(), "00000099-0000-4000-8000-000000000000");
  EXPECT_EQ(result.threads.size(), 250u);
  // A chunk's rows are the pass's own, project included, so that its end
  // passes them over.
  ASSERT_EQ(handed.size(), 250u);
  for (const auto& t : result.threads) {
    EXPECT_EQ(t.project_id.has_value(), t.cwd == (root / "proj").string()) << t.id;
    EXPECT_TRUE(handed.at(t.id) == t) << t.id;
  }
  // Without a sink (a later pass) the same threads come, unchunked.
  ImportScanState again;
  EXPECT_EQ(scan_pass(env, "dev", settings, {h}, again).threads.size(), 250u);
  stdfs::remove_all(root);
}

TEST(ScanPass, FileOrder) {
  using T = std::optional<std::int64_t>;
  struct Case {
    T a, b;
    bool before;
  };
  for (const auto& c : std::vector<Case>{{T(5), T(3), true},
                                         {T(3), T(5), false},
                                         {T(4), T(4), false},
                                         {T(1), std::nullopt, true},
                                         {std::nullopt, T(1), false},
                                         {std::nullopt, std::nullopt, false}}) {
    EXPECT_EQ(import_file_order(c.a, c.b), c.before) << c.a.value_or(-1) << " " << c.b.value_or(-1);
  }
}

}  // namespace

namespace {

// The cursors are kept packed: every value of a cursor's facts comes back as
// it went in, and the saved form is the plain record's, byte for byte.
TEST(ScanState, PackedCursorsKeepEveryValue) {
  const std::string long_text(300, 'x');  // a length past one varint byte
  std::vector<ClaudeAccum> claude(5);
  claude[1].session_id = "11111111-2222-4333-8444-555555555555";
  claude[1].cwd = "/w/project";
  claude[1].first_ts = 1767225600000;
  claude[1].last_ts = -1;  // before 1970
  claude[1].first_prompt = long_text + "\xC3\xA9\n\"";
  claude[1].user_messages = 3;
  claude[1].assistant_messages = 2;
  claude[1].records = 1u << 20;
  claude[1].bad_lines = ~std::uint64_t{0};
  claude[2].git_branch = "";  // empty is not absent
  claude[2].version = "2.1.0";
  claude[2].entrypoint = "cli";
  claude[2].first_ts = 0;
  claude[3].model = "claude-sonnet-4-5";
  claude[3].ai_title = std::string("a\0b", 3);
  claude[3].custom_title = long_text;
  claude[3].summary_title = "s";
  claude[4].last_ts = std::numeric_limits<std::int64_t>::min();
  claude[4].first_ts = std::numeric_limits<std::int64_t>::max();
  std::vector<CodexAccum> codex(3);
  codex[1].first_ms = 5;
  codex[1].session_id = "t";
  codex[1].repository_url = long_text;
  codex[1].parent_thread_id = "";
  codex[1].lines = 127;
  codex[1].bad_lines = 128;
  codex[2].cli_version = "0.1";
  codex[2].originator = "o";
  codex[2].source = "cli";
  codex[2].model = "m";
  codex[2].first_event_prompt = "p";
  codex[2].first_item_prompt = "q";
  codex[2].event_user_messages = 1;
  codex[2].item_user_messages = 2;
  codex[2].assistant_messages = 3;
  j8::device_records::ScanState<ClaudeAccum, CodexAccum> plain;
  ImportScanState packed;
  for (std::size_t i = 0; i < claude.size(); ++i) {
    const std::string path = "/h/" + std::to_string(i) + ".jsonl";
    const j8::records::FileIdentity id{1, i, 10 * i, 7};
    plain.claude["claude:home:/h"].files[path] = {id, i, claude[i]};
    packed.claude["claude:home:/h"].files[path] = {id, i, j8::device_records::PackedRecord<ClaudeAccum>(claude[i])};
    EXPECT_TRUE(j8::device_records::PackedRecord<ClaudeAccum>(claude[i]).unpack() == claude[i]) << i;
  }
  for (std::size_t i = 0; i < codex.size(); ++i) {
    const std::string path = "/c/" + std::to_string(i) + ".jsonl";
    plain.codex["codex:home:/c"].files[path] = {{2, i, i, 9}, 0, codex[i]};
    packed.codex["codex:home:/c"].files[path] = {{2, i, i, 9}, 0, j8::device_records::PackedRecord<CodexAccum>(codex[i])};
    EXPECT_TRUE(j8::device_records::PackedRecord<CodexAccum>(codex[i]).unpack() == codex[i]) << i;
  }
  const std::string saved = j8::json::to_json(plain);
  EXPECT_EQ(j8::json::to_json(packed), saved);
  auto read = j8::json::from_json<ImportScanState>(saved);
  EXPECT_TRUE(read == packed);
}

// Without its worker (not started, or stopped) the service takes no rescan:
// the route answers that the import is not running here.
TEST(ImportWorker, RescansNeedTheWorker) {
  stdfs::path root = stdfs::temp_directory_path() / ("j8-import-worker-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  auto env = [root] { return j8::agentkit::build_agent_env_from({{"HOME", root.string()}}, "dev"); };
  auto svc = ImportService::open(root / "data", "dev", env, {});
  try {
    svc->request_rescan(true);
    ADD_FAILURE() << "a rescan was taken without a worker";
  } catch (const j8::Error& e) {
    EXPECT_EQ(std::string(e.what()), kNotRunning);
  }
  svc->stop();
  stdfs::remove_all(root);
}

}  // namespace
