// A first pass over a Claude home: transcripts read newest first, in chunks
// of 100, each chunk handed over as it is read.
#include "j8/daemon/import/scan.hpp"
#include "j8/daemon/import/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
