// The copy engine against a files API stand-in (Python's standard library)
// that fails on cue: chunk retries, integrity refusals, a source that
// changes, downloads resumed from their .j8part files, b3sum as the judge.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/support/test_files.hpp"
#include "j8/copy/errors.hpp"
#include "j8/copy/transfer.hpp"

namespace j8::copy {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_files::b3sum;
using test_files::slurp;
using test_files::write_random;

// Runs copy_file against a Python server started anew for each test on 127.0.0.1. SetUp makes two
// folders, "remote" for the server and "here" for this side, spawns the server and waits for its
// port file; TearDown kills it again. A test queues the server's next answers with cue, calls
// download or upload, and then judges by the returned text, the report, the files left on disk and
// the count of bytes served. Tests that need those answers to meet the chunks in a known order set
// a single stream first.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(base_ / "remote");
    stdfs::create_directories(base_ / "here");
    process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/j8/copy/tests/files_standin.py",
              (base_ / "remote").string(), (base_ / "port").string(), (base_ / "cue.json").string()};
    o.out = process::Stdio::Null;
    server_ = process::spawn(o);
    // The server shows that it is up by writing its port file. 200 waits of 50 ms give it about 10
    // seconds before the assertion below fails the test.
    for (int i = 0; i < 200 && !stdfs::exists(base_ / "port"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stdfs::exists(base_ / "port"));
    client_ = client::DaemonClient{"box", client::ViaLocal{}, "127.0.0.1",
                                   static_cast<std::uint16_t>(std::stoi(slurp(base_ / "port")))};
    // With the smallest chunk size, files of about a megabyte already split into several chunks,
    // enough to give three streams work.
    settings_.streams = 3;
    settings_.chunk_size = kMinChunk;
  }
  void TearDown() override {
    // SetUp may have failed before the spawn, hence the pid check. Reaping the server here, before
    // the members are destroyed, means it no longer writes into the temporary folder when that is
    // removed.
    if (server_.pid() > 0 && !server_.reaped()) {
      server_.kill_group(SIGKILL);
      server_.wait();
    }
  }

  // The temporary stream closes at the end of the statement, so the whole cue is in the file
  // before the next request. It replaces what was left of an earlier cue.
  void cue(const std::string& json) { std::ofstream(base_ / "cue.json") << json; }
  // A running total over the server's life, so tests compare differences. No file yet counts as 0.
  std::uint64_t served() { return stdfs::exists(base_ / "served") ? std::stoull(slurp(base_ / "served")) : 0; }

  // copy_file from the stand-in's `name` to here, or the failure's text.
  std::string download(const std::string& name, boost::json::object* report = nullptr, bool fresh = false) {
    // A new runtime for each call, so a second download can learn of the first only from the files
    // on disk.
    async::Runtime rt;
    try {
      auto r = rt.block_on(copy_file(std::nullopt, std::nullopt, DeviceEnd{"box", client_, name},
                                     LocalEnd{base_ / "here" / name}, settings_, Progress::create(nullptr), fresh));
      if (report) *report = r;
      return "";
    } catch (const std::exception& e) {
      return error_chain(e);
    }
  }
  std::string upload(const std::string& name) {
    async::Runtime rt;
    try {
      rt.block_on(copy_file(std::nullopt, std::nullopt, LocalEnd{base_ / "here" / name},
                            DeviceEnd{"box", client_, name}, settings_, Progress::create(nullptr), false));
      return "";
    } catch (const std::exception& e) {
      return error_chain(e);
    }
  }

  // Must stay above base_, which is initialized from it: members are built in the order of their
  // declaration.
  j8::fs::test::TempDir temp_;
  const stdfs::path base_ = temp_.path();
  process::Child server_;
  client::DaemonClient client_;
  CopySettings settings_;
};

TEST_F(StandIn, BusyIsRetriedAndIntegrityIsNot) {
  write_random(base_ / "remote" / "a.bin", 1'000'000, 1);
  // Both kinds of answer, busy and 500, have to be absorbed by retries, whichever chunks the three
  // streams meet them with.
  cue(R"({"get": ["busy", "500", "busy"]})");
  boost::json::object report;
  ASSERT_EQ(download("a.bin", &report), "");
  EXPECT_EQ(b3sum(base_ / "here" / "a.bin"), b3sum(base_ / "remote" / "a.bin"));
  EXPECT_EQ(report["bytes"].as_uint64(), 1'000'000u);
  EXPECT_EQ(report["chunks"].as_uint64(), 4u);
  EXPECT_FALSE(stdfs::exists(base_ / "here" / "a.bin.j8part"));
  EXPECT_FALSE(stdfs::exists(base_ / "here" / "a.bin.j8part.json"));

  // Four busy answers in a row are too many for one chunk.
  cue(R"({"chunk": ["busy", "busy", "busy", "busy"]})");
  write_random(base_ / "here" / "b.bin", 300'000, 2);
  // With one stream the four busy answers all fall on the same chunk. Several streams could share
  // them out, and no chunk would reach its limit.
  settings_.streams = 1;
  EXPECT_NE(upload("b.bin").find("box refused (busy)"), std::string::npos);

  // Three are not; the device's digest is checked on the way.
  cue(R"({"chunk": ["busy", "busy", "busy"]})");
  ASSERT_EQ(upload("b.bin"), "");
  EXPECT_EQ(b3sum(base_ / "remote" / "b.bin"), b3sum(base_ / "here" / "b.bin"));

  // An integrity refusal ends the upload at once: the next cue stays unused.
  cue(R"({"finish": ["integrity", "busy"]})");
  std::string e = upload("b.bin");
  EXPECT_NE(e.find("integrity check failed"), std::string::npos) << e;
  EXPECT_NE(slurp(base_ / "cue.json").find("busy"), std::string::npos);
}

TEST_F(StandIn, SourceChangedEndsTheDownloadAndDropsItsFiles) {
  write_random(base_ / "remote" / "c.bin", 700'000, 3);
  cue(R"({"get": ["ok", "whole"]})");
  settings_.streams = 1;
  // The text is compared whole: this failure has to come through without any context put before
  // it.
  EXPECT_EQ(download("c.bin"), "the file changed on the other machine while it was being transferred");
  EXPECT_FALSE(stdfs::exists(base_ / "here" / "c.bin.j8part"));
  EXPECT_FALSE(stdfs::exists(base_ / "here" / "c.bin.j8part.json"));
}

TEST_F(StandIn, DownloadResumesWithoutFetchingStoredChunks) {
  const std::uint64_t size = 1'500'000;
  write_random(base_ / "remote" / "d.bin", size, 4);
  settings_.streams = 1;
  cue(R"({"get": ["ok", "ok", "404"]})");
  EXPECT_NE(download("d.bin").find("box refused (not_found)"), std::string::npos);
  ASSERT_TRUE(stdfs::exists(base_ / "here" / "d.bin.j8part"));
  // The first two chunks were answered and the third got the 404, so the record must name chunks 0
  // and 1 and nothing more.
  auto record = slurp(base_ / "here" / "d.bin.j8part.json");
  EXPECT_NE(record.find(R"("done":[[0,2]])"), std::string::npos) << record;
  const std::uint64_t before = served();
  EXPECT_EQ(before, 2 * kMinChunk);

  boost::json::object report;
  ASSERT_EQ(download("d.bin", &report), "");
  EXPECT_EQ(report["resumed_from"].as_uint64(), 2 * kMinChunk);
  // The second run may fetch only what the record lacks: 1,500,000 bytes less two chunks.
  EXPECT_EQ(served() - before, size - 2 * kMinChunk);
  EXPECT_EQ(b3sum(base_ / "here" / "d.bin"), b3sum(base_ / "remote" / "d.bin"));
}

TEST_F(StandIn, ARecordOfAnotherVersionIsNotTrusted) {
  write_random(base_ / "remote" / "e.bin", 900'000, 5);
  settings_.streams = 1;
  cue(R"({"get": ["ok", "404"]})");
  EXPECT_NE(download("e.bin"), "");
  ASSERT_TRUE(stdfs::exists(base_ / "here" / "e.bin.j8part.json"));
  // A new version of the source: same size, other bytes and time.
  std::this_thread::sleep_for(20ms);
  // With the size unchanged, the record's size check cannot notice the new version; the etag has
  // to.
  write_random(base_ / "remote" / "e.bin", 900'000, 6);
  ::testing::internal::CaptureStderr();
  boost::json::object report;
  auto failure = download("e.bin", &report);
  // Capturing ends before the first assertion, since a failed ASSERT returns from the test and
  // would leave stderr captured.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(report["resumed_from"].as_uint64(), 0u);
  EXPECT_NE(err.find("starting over"), std::string::npos) << err;
  EXPECT_EQ(b3sum(base_ / "here" / "e.bin"), b3sum(base_ / "remote" / "e.bin"));
}

}  // namespace
}  // namespace j8::copy

namespace j8::copy {
namespace {

// What a person on a shared machine could leave where the partial file goes:
// the download refuses it before a byte of what it names is cut or written.
TEST_F(StandIn, APlantedPartialFileIsRefusedAndWhatItNamesIsUntouched) {
  write_random(base_ / "remote" / "f.bin", 600'000, 7);
  const stdfs::path victim = base_ / "victim.txt";
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
    const char* words;
  };
  // Each plant meets a different guard in open_part_file: O_NOFOLLOW fails on the symbolic link,
  // the link count is 2 for the hard link, and the FIFO fails the regular file test.
  const Case cases[] = {
      {"symbolic link", [&](const stdfs::path& p) { stdfs::create_symlink(victim, p); }, "Too many levels of symbolic links"},
      {"hard link", [&](const stdfs::path& p) { stdfs::create_hard_link(victim, p); }, "it has another name"},
      {"fifo", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    std::ofstream(victim, std::ios::trunc) << "keep me";
    const stdfs::path part = base_ / "here" / "f.bin.j8part";
    // Removes the previous case's link itself, not the victim it names.
    stdfs::remove(part);
    c.plant(part);
    // A fresh download skips the resume files but opens the partial file through the same checks,
    // so both must refuse.
    for (bool fresh : {false, true}) {
      std::string failure = download("f.bin", nullptr, fresh);
      EXPECT_NE(failure.find(c.words), std::string::npos) << c.name << ": " << failure;
      EXPECT_EQ(slurp(victim), "keep me") << c.name;
      EXPECT_FALSE(stdfs::exists(base_ / "here" / "f.bin")) << c.name;
    }
  }
}

}  // namespace
}  // namespace j8::copy
