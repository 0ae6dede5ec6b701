#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/abandoned.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/sync.hpp"

#include "base/error/error.hpp"
#include "j8/daemon/audit/chain.hpp"
#include "j8/daemon/audit/tests/support.hpp"
#include "j8/daemon/audit/verify.hpp"

namespace j8::daemon::audit {
namespace {

using test::lines_of;
using test::slurp;
using test::spit;
using test::TempDir;

AuditRecord rec(std::string ts, std::string args = "a") {
  AuditRecord r;
  r.ts = std::move(ts);
  r.args = std::move(args);
  r.decision = "allow";
  return r;
}

template <class F>
void run(F f) {
  async::Runtime rt;
  rt.block_on(f());
}

TEST(AuditLog, ChainRunsOnAcrossRestartsAndAnUnfinishedLastLine) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  run([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(p, kAuditMaxBytes);
    co_await log->write(rec("2025-01-01T00:00:00.000Z"), false);
    co_await log->write(rec("2025-01-01T00:00:01.000Z"), false);
  });
  spit(p, slurp(p) + R"({"ts":"cut)");
  run([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(p, kAuditMaxBytes);
    co_await log->write(rec("2025-01-01T00:00:02.000Z"), true);
  });
  auto lines = lines_of(slurp(p));
  ASSERT_EQ(lines.size(), 4u);
  auto last = parse_chained_line(lines[3]);
  ASSERT_TRUE(last && last->prev);
  EXPECT_EQ(*last->prev, parse_chained_line(lines[1])->h);
  EXPECT_TRUE(verify_chain(p).problems.empty());
}

TEST(AuditLog, RotatesAndTheNewFileNamesThePreviousHash) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  run([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(p, 300);
    for (int i = 0; i < 4; ++i) co_await log->write(rec("2025-01-01T00:00:0" + std::to_string(i) + ".000Z"), false);
  });
  auto older = lines_of(slurp(dir.path() / "audit.log.1"));
  auto current = lines_of(slurp(p));
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(current.empty());
  auto first = parse_chained_line(current.front());
  ASSERT_TRUE(first && first->prev);
  EXPECT_EQ(*first->prev, parse_chained_line(older.back())->h);
  auto report = verify_chain(p);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(report.records, older.size() + current.size());
  // Removing the rotated file as a whole goes unreported.
  std::filesystem::remove(dir.path() / "audit.log.1");
  EXPECT_TRUE(verify_chain(p).problems.empty());
  // Only the current file is read for the API.
  EXPECT_EQ(read_recent_records(p, 100, std::nullopt).size(), current.size());
}

// What a rotation finds at "<path>.1": nothing, the file of the rotation
// before (replaced by the file just full), or a folder (left alone: the
// rotation fails and the records go on into the full file).
TEST(AuditLog, RotationReplacesTheOlderFileAndLeavesAFolderAlone) {
  enum class Before { nothing, older_file, folder };
  for (Before before : {Before::nothing, Before::older_file, Before::folder}) {
    SCOPED_TRACE(static_cast<int>(before));
    TempDir dir;
    auto p = dir.path() / "audit.log";
    auto older = dir.path() / "audit.log.1";
    if (before == Before::older_file) spit(older, "{\"ts\":\"2024-01-01T00:00:00.000Z\"}\n");
    if (before == Before::folder) std::filesystem::create_directory(older);
    std::string full;  // audit.log as it was when the last record made it full
    run([&]() -> boost::asio::awaitable<void> {
      auto log = AuditLog::open(p, 1000);
      for (int i = 0; i < 9; ++i) {
        if (std::filesystem::file_size(p) >= 1000) full = slurp(p);
        co_await log->write(rec("2025-01-01T00:00:0" + std::to_string(i) + ".000Z"), false);
      }
    });
    if (before == Before::folder) {
      EXPECT_TRUE(std::filesystem::is_directory(older));
      EXPECT_EQ(lines_of(slurp(p)).size(), 9u);
      continue;
    }
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(slurp(older), full);
    EXPECT_LT(lines_of(slurp(p)).size(), 9u);
    auto report = verify_chain(p);
    EXPECT_TRUE(report.problems.empty()) << (report.problems.empty() ? "" : report.problems.front());
  }
}

TEST(AuditLog, IntentRecordIsSyncedAndItsFailureRefusesTheChange) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  AuditCaller caller{"connect", "phone", "me", "connect"};
  std::string long_args(2001, 'x');
  run([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(p, kAuditMaxBytes);
    co_await audit_security_intent(*log, &caller, "POST", "/v1/kill", "admin", long_args);
    co_await audit_security_intent(*log, nullptr, "PUT", "/v1/policy", "admin", std::string(2000, 'y'));
  });
  auto records = read_recent_records(p, 10, std::nullopt);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].decision, "intent");
  EXPECT_EQ(records[1].route, "connect");
  EXPECT_EQ(records[1].args, std::string(2000, 'x') + "...");
  EXPECT_EQ(records[1].result, kIntentResult);
  EXPECT_EQ(records[0].caller_node, "-");
  EXPECT_EQ(records[0].args.size(), 2000u);
  EXPECT_EQ(lines_of(slurp(p))[1].find("\"route\""), std::string::npos);

  // A log that cannot be written: the change is refused as unavailable.
  TempDir full;
  std::filesystem::create_symlink("/dev/full", full.path() / "audit.log");
  run([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(full.path() / "audit.log", kAuditMaxBytes);
    try {
      co_await audit_security_intent(*log, nullptr, "POST", "/v1/kill", "admin", "kill switch release");
      ADD_FAILURE() << "intent written to /dev/full";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiErrorKind::Unavailable);
      EXPECT_TRUE(e.display().starts_with("the audit log could not be written (writing "));
      EXPECT_TRUE(e.display().ends_with("); this security change was refused so that it is not made unlogged"));
    }
  });
}

// The write and its flush to the disk run on the blocking pool: the writer's
// thread (a runtime worker in the daemon) never blocks on the file.
TEST(AuditLog, WritesRunOffTheWritersThread) {
  TempDir dir;
  std::thread::id writer, file;
  testing::set_write_fault([&](std::string_view) {
    file = std::this_thread::get_id();
    return std::optional<std::size_t>();
  });
  run([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(dir.path() / "audit.log", kAuditMaxBytes);
    writer = std::this_thread::get_id();
    co_await log->write(rec("2025-01-01T00:00:00.000Z"), true);
  });
  testing::set_write_fault({});
  EXPECT_NE(file, std::thread::id());
  EXPECT_NE(file, writer);
}

boost::asio::awaitable<void> unsynced_write(AuditLog& log, int i, std::vector<int>& failed, async::Event& done) {
  try {
    co_await log.write(rec("2025-01-01T00:00:0" + std::to_string(i) + ".000Z", "u" + std::to_string(i)), false);
    failed[i] = 0;
  } catch (const std::exception&) {
    failed[i] = 1;
  }
  done.set();
}

// Unsynced writers that queue behind a request writing its own record are
// written next by that request's thread, in one write, and each learns of
// that write's failure; the chain goes on from what reached the file.
TEST(AuditLog, QueuedUnsyncedRecordsAreWrittenByTheRequestAhead) {
  struct Case {
    const char* name;
    bool second_fails;
    std::vector<int> failed;
  };
  const Case cases[] = {
      {"written", false, {0, 0, 0, 0, 0}},
      {"second write fails", true, {0, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = dir.path() / "audit.log";
    std::mutex mu;
    std::condition_variable cv;
    bool first_in = false, all_queued = false;
    std::vector<std::thread::id> write_threads;
    testing::set_write_fault([&](std::string_view) -> std::optional<std::size_t> {
      std::unique_lock lock(mu);
      write_threads.push_back(std::this_thread::get_id());
      if (write_threads.size() == 1) {
        first_in = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return all_queued; });
      }
      if (c.second_fails && write_threads.size() == 2) return 0;
      return std::nullopt;
    });
    constexpr int kWriters = 5;
    std::vector<int> failed(kWriters, -1);
    {
      async::Runtime rt(async::RuntimeOptions{.worker_threads = 2});
      auto log = AuditLog::open(p, kAuditMaxBytes);
      rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = rt.executor();
        async::Event done[kWriters];
        async::spawn(ex, unsynced_write(*log, 0, failed, done[0]));
        {
          // Record 0's write holds the log (and its thread).
          std::unique_lock lock(mu);
          cv.wait_for(lock, std::chrono::seconds(5), [&] { return first_in; });
        }
        for (int i = 1; i < kWriters; ++i) async::spawn(ex, unsynced_write(*log, i, failed, done[i]));
        for (int i = 0; i < 3; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
        {
          std::lock_guard lock(mu);
          all_queued = true;
        }
        cv.notify_all();
        for (auto& d : done) co_await d.wait();
        testing::set_write_fault({});
        co_await log->write(rec("2025-01-01T00:00:09.000Z", "after"), false);
      }());
    }
    testing::set_write_fault({});
    EXPECT_EQ(failed, c.failed);
    ASSERT_EQ(write_threads.size(), 2u) << "the queued records did not share one write";
    EXPECT_EQ(write_threads[0], write_threads[1]) << "the queued records went to the log's own thread";
    auto report = verify_chain(p);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    EXPECT_EQ(report.records, c.second_fails ? 2u : 6u);
  }
}

// A record appended while the log is free is written before the call
// returns, a failure only logged; behind a write in flight the caller gets
// the wait, and the record is in the file once it ends.
TEST(AuditLog, AppendNowWritesAtOnceOrHandsBackTheWait) {
  struct Case {
    const char* name;
    bool busy;
    bool fails;
    std::size_t lines;
  };
  const Case cases[] = {
      {"free", false, false, 1},
      {"free, the write fails", false, true, 0},
      {"behind a synced write", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = dir.path() / "audit.log";
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    testing::set_write_fault([&](std::string_view bytes) -> std::optional<std::size_t> {
      if (c.fails) return 0;
      if (bytes.find("\"held\"") == std::string_view::npos) return std::nullopt;
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
      return std::nullopt;
    });
    {
      async::Runtime rt(async::RuntimeOptions{.worker_threads = 2});
      auto log = AuditLog::open(p, kAuditMaxBytes);
      rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        async::Event held_done;
        auto held = [&]() -> boost::asio::awaitable<void> {
          co_await log->write(rec("2025-01-01T00:00:00.000Z", "held"), true);
          held_done.set();
        };
        if (c.busy) {
          async::spawn(ex, held());
          std::unique_lock lock(mu);
          cv.wait_for(lock, std::chrono::seconds(5), [&] { return holding; });
        }
        auto wait = log->append_logged_now(rec("2025-01-01T00:00:01.000Z", "now"), ex);
        EXPECT_EQ(wait.has_value(), c.busy);
        if (!c.busy) EXPECT_EQ(lines_of(slurp(p)).size(), c.lines);
        {
          std::lock_guard lock(mu);
          release = true;
        }
        cv.notify_all();
        if (wait) co_await std::move(*wait);
        if (c.busy) co_await held_done.wait();
      }());
    }
    testing::set_write_fault({});
    EXPECT_EQ(lines_of(slurp(p)).size(), c.lines);
    if (c.lines) EXPECT_NE(lines_of(slurp(p)).back().find("\"now\""), std::string::npos);
    EXPECT_TRUE(verify_chain(p).problems.empty());
  }
}

// Records written at once one after another, some of them failing: each
// writer learns its own record's outcome, never the one before it, and the
// chain goes on from the last line written.
TEST(AuditLog, WritesAtOnceInARowEachReportTheirOwnOutcome) {
  const bool fails[] = {false, true, false, false, true, true, false};
  TempDir dir;
  auto p = dir.path() / "audit.log";
  std::size_t at = 0;
  testing::set_write_fault([&](std::string_view) -> std::optional<std::size_t> {
    if (fails[at]) return 0;
    return std::nullopt;
  });
  {
    async::Runtime rt(async::RuntimeOptions{.worker_threads = 2});
    auto log = AuditLog::open(p, kAuditMaxBytes);
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      for (at = 0; at < std::size(fails); ++at) {
        SCOPED_TRACE(at);
        bool threw = false;
        try {
          co_await log->write(rec("2025-01-01T00:00:0" + std::to_string(at) + ".000Z", "r" + std::to_string(at)), false);
        } catch (const std::exception&) {
          threw = true;
        }
        EXPECT_EQ(threw, fails[at]);
      }
    }());
  }
  testing::set_write_fault({});
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(fails); ++i) {
    if (!fails[i]) want.push_back("\"r" + std::to_string(i) + "\"");
  }
  // A failed write leaves the next record on a fresh line.
  std::vector<std::string> lines;
  for (auto& line : lines_of(slurp(p))) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  EXPECT_TRUE(verify_chain(p).problems.empty());
}

boost::asio::awaitable<void> synced_write(AuditLog& log, int i, int& failed, async::Event& done) {
  try {
    co_await log.write(rec("2025-01-01T00:00:0" + std::to_string(i) + ".000Z", "w" + std::to_string(i)), true);
    failed = 0;
  } catch (const std::exception&) {
    failed = 1;
  }
  done.set();
}

// Synced writers that queue up behind a write in flight share the next
// write, and the log rotates in the middle of it. Every record reported
// synced must be on the disk: the rotated file is flushed before it is
// closed, and a failed flush of it fails the writers of its records.
TEST(AuditLog, SyncedBatchAcrossARotationReachesTheDisk) {
  struct Synced {
    ino_t inode;
    off_t size;
  };
  const std::size_t line = audit_chain_line(write_audit_record(rec("2025-01-01T00:00:00.000Z")), kZeroHash, false)
                               .bytes.size();
  for (int failing_sync : {0, 2}) {  // which sync call fails; 0: none
    SCOPED_TRACE(failing_sync);
    TempDir dir;
    auto p = dir.path() / "audit.log";
    std::mutex mu;
    std::condition_variable cv;
    bool all_queued = false;
    std::vector<Synced> synced;
    int write_calls = 0;
    testing::set_write_fault([&](std::string_view) {
      // The first write waits until every other writer has queued behind it.
      std::unique_lock lock(mu);
      // (A bounded wait: a write that blocked the writers' one thread would
      // never see them queue.)
      if (write_calls++ == 0) cv.wait_for(lock, std::chrono::seconds(5), [&] { return all_queued; });
      return std::optional<std::size_t>();
    });
    testing::set_sync_fault([&](int fd) {
      struct stat st {};
      ::fstat(fd, &st);
      std::lock_guard lock(mu);
      synced.push_back({st.st_ino, st.st_size});
      if (static_cast<int>(synced.size()) == failing_sync) return true;
      return ::fdatasync(fd) != 0;
    });
    constexpr int kWriters = 6;
    std::vector<int> failed(kWriters, -1);
    {
      async::Runtime rt(async::RuntimeOptions{.worker_threads = 1});
      // Record 0 goes alone; records 1 and 2 fill the file, so 3 rotates it.
      auto log = AuditLog::open(p, 3 * line);
      rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = rt.executor();
        async::Event done[kWriters];
        for (int i = 0; i < kWriters; ++i) async::spawn(ex, synced_write(*log, i, failed[i], done[i]));
        // The one worker runs the writers in order up to their waits before this.
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        {
          std::lock_guard lock(mu);
          all_queued = true;
        }
        cv.notify_all();
        for (auto& d : done) co_await d.wait();
      }());
    }
    testing::set_write_fault({});
    testing::set_sync_fault({});
    auto report = verify_chain(p);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    if (failing_sync == 0) {
      EXPECT_EQ(failed, std::vector<int>(kWriters, 0));
      ASSERT_EQ(write_calls, 3) << "the queued writers did not share a write";
      // Each file was flushed to the disk with all that it holds.
      for (auto f : {p, dir.path() / "audit.log.1"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        bool whole = false;
        for (const auto& s : synced) whole = whole || (s.inode == st.st_ino && s.size == st.st_size);
        EXPECT_TRUE(whole) << f << " was not flushed to the disk whole";
      }
      EXPECT_EQ(lines_of(slurp(dir.path() / "audit.log.1")).size(), 3u);
    } else {
      // The flush of the file about to be rotated failed: none of the
      // batch's writers is told that its record is on the disk.
      EXPECT_EQ(failed, (std::vector<int>{0, 1, 1, 1, 1, 1}));
    }
  }
}

TEST(ReadRecentRecords, NewestFirstWithLimitAndSince) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  run([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(p, kAuditMaxBytes);
    for (int i = 0; i < 5; ++i) co_await log->write(rec("2025-06-01T12:00:0" + std::to_string(i) + ".000Z"), false);
  });
  spit(p, slurp(p) + "\n   \nnot json\n");
  struct Case {
    std::size_t limit;
    std::optional<std::string> since;
    std::vector<std::string> ts_seconds;
  };
  std::vector<Case> cases = {
      {100, std::nullopt, {"4", "3", "2", "1", "0"}},
      {2, std::nullopt, {"4", "3"}},
      {0, std::nullopt, {"4"}},
      {100, "2025-06-01T12:00:02.000Z", {"4", "3", "2"}},
      {100, "2025-06-01T12:00:09.000Z", {}},
      {2, "2025-06-01T12:00:00.000Z", {"4", "3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : read_recent_records(p, c.limit, c.since)) got.push_back(r.ts.substr(18, 1));
    EXPECT_EQ(got, c.ts_seconds) << c.limit << " " << c.since.value_or("-");
  }
  try {
    read_recent_records(dir.path() / "none", 1, std::nullopt);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(error_chain(e).starts_with("opening " + (dir.path() / "none").string() + ": "));
  }
}

TEST(TruncateWithEllipsis, CutsOnCharacterBoundaries) {
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(truncate_with_ellipsis("abcd", 3), "abc...");
  EXPECT_EQ(truncate_with_ellipsis("a\u00e9b", 2), "a...");  // é is two bytes
  EXPECT_EQ(truncate_with_ellipsis("", 0), "");
}

TEST(Rfc3339, ParsesOffsetsAndRefusesDatesWithoutTime) {
  auto t = parse_rfc3339("2025-06-01T14:00:00.123456+02:00");
  ASSERT_TRUE(t.time);
  EXPECT_EQ(rfc3339_millis(*t.time),
            "2025-06-01T12:00:00.123Z");
  // Stamps within one second and across seconds, days and the epoch.
  for (const char* text : {"2025-06-01T12:00:00.000Z", "2025-06-01T12:00:00.999Z", "2025-06-01T12:00:01.007Z",
                           "2025-06-01T12:00:00.050Z", "2025-12-31T23:59:59.999Z", "2026-01-01T00:00:00.000Z",
                           "1969-12-31T23:59:59.900Z", "1970-01-01T00:00:00.000Z"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.time) << text;
    EXPECT_EQ(rfc3339_millis(*parsed.time), text);
  }
  EXPECT_FALSE(parse_rfc3339("2025-06-01").time);
  EXPECT_FALSE(parse_rfc3339("2025-06-01T14:00:00 02:00").time);
  EXPECT_FALSE(parse_rfc3339("2025-02-30T00:00:00Z").time);
}

TEST(BackgroundRecords, AbandonedRequestsAndSessionActions) {
  AuditRecord request = rec("2025-01-01T00:00:00.000Z", "run `ls`");
  request.method = "POST";
  request.endpoint = "/v1/run";
  request.duration_ms = 42;
  auto waited = abandoned_request_record(request, true);
  EXPECT_EQ(waited.decision, "ask:cancelled");
  EXPECT_EQ(waited.result, "the caller gave up while waiting for approval; the request was withdrawn");
  EXPECT_EQ(waited.status, 499);
  EXPECT_EQ(waited.args, "run `ls`");
  EXPECT_EQ(waited.duration_ms, 42u);
  EXPECT_NE(waited.ts, request.ts);
  auto gone = abandoned_request_record(request, false);
  EXPECT_EQ(gone.decision, "cancelled");
  EXPECT_EQ(gone.result, "the caller went away before the answer was sent");

  const auto start = std::chrono::steady_clock::now();
  struct Case {
    std::string action, result;
  };
  const std::vector<Case> cases = {
      {std::string(400, 'a'), std::string(400, 'a')},
      {std::string(399, 'a') + "\u00e9", std::string(399, 'a') + "..."},  // byte 400 inside é
  };
  for (const auto& c : cases) {
    auto r = session_action_record("laptop", "s1", "allow", c.action, start);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.endpoint, "/v1/acp/sessions/s1");
    EXPECT_EQ(r.method, "SESSION");
    EXPECT_EQ(r.scope, "agents");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.caller_ip.empty());
  }
  EXPECT_EQ(session_action_record("n", "s", "allow", "x", start + std::chrono::hours(1)).duration_ms, 0u);
}

}  // namespace
}  // namespace j8::daemon::audit
