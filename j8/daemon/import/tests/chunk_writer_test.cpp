// The first pass's chunk writer: chunks that queue behind a commit go in the
// next one together, kChunksTogether at most, a failed commit ends the writer and the
// pass, and what waits when it is stopped is dropped, not written.
#include "j8/daemon/import/chunk_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using namespace j8::daemon::imports;
using namespace std::chrono_literals;

ImportedThread thread(const std::string& session, std::int64_t updated) {
  auto t = new_imported_thread("dev", {}, "k", session, {});
  t.updated_at = updated;
  return t;
}

// A write that holds each commit until the test lets it go, and notes what
// it was given.
struct HeldWrites {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> commits;  // the sessions of each, in order
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  std::size_t started = 0, released = 0;
  bool fail = false;

  void write(const std::vector<ImportedThread>& rows) {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // Generous: a loaded machine may take long to get here, never this long.
    if (!cv.wait_for(lock, 60s, [&] { return released >= started; })) throw std::runtime_error("never released");
    if (fail) throw std::runtime_error("disk full");
    std::vector<std::string> sessions;
    for (const auto& t : rows) sessions.push_back(t.native_session_id);
    commits.push_back(std::move(sessions));
  }
  void told(std::size_t done, std::size_t total) {
    std::lock_guard lock(m);
    progress.emplace_back(done, total);
    cv.notify_all();
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return started >= n; });
  }
  bool wait_progress(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return progress.size() >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    ++released;
    cv.notify_all();
  }
};

ChunkWriter writer_for(HeldWrites& h) {
  return ChunkWriter([&h](const std::vector<ImportedThread>& rows) { h.write(rows); },
                     [&h](std::size_t done, std::size_t total) { h.told(done, total); });
}

TEST(ChunkWriter, ChunksQueuedBehindACommitGoTogetherAndWaitingOnesAreDropped) {
  HeldWrites h;
  ChunkWriter::Written written;
  {
    ChunkWriter w = writer_for(h);
    w.add({thread("a", 1)}, 100, 400);
    ASSERT_TRUE(h.wait_started(1));
    // Queued while "a" commits: kChunksTogether chunks to a transaction,
    // each with the last chunk's counts.
    w.add({thread("b", 2)}, 200, 400);
    w.add({thread("c", 3), thread("b", 4)}, 300, 400);
    for (std::size_t i = 2; i < ChunkWriter::kChunksTogether; ++i) w.add({thread("h" + std::to_string(i), 9)}, 300 + i, 400);
    w.add({thread("g", 8)}, 350, 400);
    h.release();
    ASSERT_TRUE(h.wait_started(2));
    h.release();
    ASSERT_TRUE(h.wait_started(3));
    h.release();
    ASSERT_TRUE(h.wait_progress(3)) << h.progress.size();
    // Queued while "d" commits, then dropped by the stop; so is one after it.
    w.add({thread("d", 5)}, 400, 500);
    ASSERT_TRUE(h.wait_started(4));
    w.add({thread("e", 6)}, 500, 500);
    w.stop();
    w.add({thread("f", 7)}, 500, 500);
    h.release();
    written = w.finish();
  }
  std::vector<std::string> together{"b", "c", "b"};
  for (std::size_t i = 2; i < ChunkWriter::kChunksTogether; ++i) together.push_back("h" + std::to_string(i));
  EXPECT_EQ(h.commits, (std::vector<std::vector<std::string>>{{"a"}, together, {"g"}, {"d"}}));
  EXPECT_EQ(h.progress, (std::vector<std::pair<std::size_t, std::size_t>>{
                            {100, 400}, {300 + ChunkWriter::kChunksTogether - 1, 400}, {350, 400}, {400, 500}}));
  // The last row written per id; "e" and "f" never were.
  ASSERT_EQ(written.size(), 5u + ChunkWriter::kChunksTogether - 2);
  EXPECT_EQ(written.at(thread("b", 0).id), row_digest(thread("b", 4)));
  EXPECT_NE(written.at(thread("b", 0).id), row_digest(thread("b", 2)));
  EXPECT_FALSE(written.count(thread("e", 0).id));
}

// Chunks of rows that come with no count of files (0 of 0) are written
// like the rest, and the progress told stays the last counted one's.
TEST(ChunkWriter, ChunksWithoutCountsTellNoProgress) {
  HeldWrites h;
  {
    ChunkWriter w = writer_for(h);
    w.add({thread("a", 1)}, 100, 400);
    ASSERT_TRUE(h.wait_started(1));
    w.add({thread("x", 2)}, 0, 0);
    w.add({thread("b", 3)}, 200, 400);
    w.add({thread("y", 4)}, 0, 0);
    h.release();
    ASSERT_TRUE(h.wait_started(2));
    h.release();
    ASSERT_TRUE(h.wait_progress(2)) << h.progress.size();
    w.add({thread("z", 5)}, 0, 0);
    ASSERT_TRUE(h.wait_started(3));
    h.release();
    w.finish();
  }
  EXPECT_EQ(h.commits, (std::vector<std::vector<std::string>>{{"a"}, {"x", "b", "y"}, {"z"}}));
  EXPECT_EQ(h.progress, (std::vector<std::pair<std::size_t, std::size_t>>{{100, 400}, {200, 400}}));
}

TEST(ChunkWriter, AFailedCommitEndsTheWriterAndIsThrown) {
  HeldWrites h;
  h.fail = true;
  ChunkWriter w = writer_for(h);
  w.add({thread("a", 1)}, 100, 200);
  ASSERT_TRUE(h.wait_started(1));
  h.release();
  // The failure reaches the next chunk, or else the end.
  bool thrown = false;
  try {
    for (int i = 0; i < 6000 && !thrown; ++i) {
      w.add({thread("b", 2)}, 200, 200);
      std::this_thread::sleep_for(10ms);
    }
  } catch (const std::runtime_error& e) {
    thrown = true;
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_TRUE(thrown);
  EXPECT_THROW(w.finish(), std::runtime_error);
  EXPECT_TRUE(h.commits.empty());
  EXPECT_TRUE(h.progress.empty());
}

}  // namespace
