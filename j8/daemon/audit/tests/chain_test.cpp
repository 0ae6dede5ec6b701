/*
 * Tests the audit log's hash chain, from the form of one line up to many threads writing at once.
 * Logs are mostly made by make_log, which writes rec(i) records through a real AuditLog and hands
 * back the lines; a test then changes those lines, puts them back with spit and compares what
 * verify_chain reports. Failing writes and flushes come from the hooks in testing, which belong to
 * no single log, so each test that sets one clears it again once its writes are done. One test
 * needs the b3sum program to be installed.
 */
#include "j8/daemon/audit/chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/sync.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/tests/support.hpp"
#include "j8/daemon/audit/verify.hpp"

namespace j8::daemon::audit {
namespace {

using test::join_lines;
using test::lines_of;
using test::slurp;
using test::spit;
using test::TempDir;

// Records differ by i in ts, args and duration_ms. Tests look for "n=<i>" in the stored line to
// edit or count a record, so that text must stay in args. The quotes there make the serializer
// escape something.
AuditRecord rec(int i) {
  AuditRecord r;
  r.ts = "2025-06-01T12:00:00." + std::to_string(100 + i) + "Z";
  r.caller_ip = "100.64.0.1";
  r.caller_node = "laptop";
  r.caller_user = "me";
  r.method = "GET";
  r.endpoint = "/v1/info";
  r.scope = "view";
  r.decision = "allow";
  r.args = "n=" + std::to_string(i) + " \"q\" \u00e9";
  r.status = 200;
  r.result = "ok";
  r.duration_ms = static_cast<std::uint64_t>(i);
  return r;
}

// A log of n records written by AuditLog, as its lines; `together`: all
// written at once, so that the writer chains several in one batch.
std::vector<std::string> make_log(const std::filesystem::path& p, int n, bool together = false) {
  async::Runtime rt;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    // The log lives inside the coroutine, so its destructor has written what was queued and ended
    // the writer thread before the file is read below.
    auto log = AuditLog::open(p, kAuditMaxBytes);
    if (!together) {
      for (int i = 0; i < n; ++i) co_await log->write(rec(i), false);
      co_return;
    }
    std::atomic<int> left{n};
    async::Event all_written;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      // The writers are only started here, not awaited one by one, so records can queue up while
      // an earlier write runs.
      boost::asio::co_spawn(
          ex,
          [&, i]() -> boost::asio::awaitable<void> {
            co_await log->write(rec(i), false);
            // The last writer to finish wakes the outer coroutine; until then left, all_written
            // and log must stay alive, as the writers hold them by reference.
            if (--left == 0) all_written.set();
          },
          boost::asio::detached);
    }
    co_await all_written.wait();
  }());
  return lines_of(slurp(p));
}

// The chain members go in before the closing brace, with h last, and each line brings its own
// newline. An object without members must get no comma before prev, which the third case checks.
TEST(AuditChainLine, FormatMatchesTheStoredForm) {
  auto with = audit_chain_line(R"({"a":1})", kZeroHash, true);
  EXPECT_EQ(with.bytes, R"({"a":1,"prev":")" + kZeroHash + R"(","h":")" + with.hash + "\"}\n");
  auto without = audit_chain_line(R"({"a":1})", with.hash, false);
  EXPECT_EQ(without.bytes, R"({"a":1,"h":")" + without.hash + "\"}\n");
  auto empty = audit_chain_line("{}", kZeroHash, true);
  EXPECT_EQ(empty.bytes.substr(0, 9), R"({"prev":")");
}

// b3sum, not our hasher, recomputes every line's hash from the file alone,
// for records written one by one and for records chained in batches.
TEST(AuditChainLine, EveryHashIsRecomputedByB3sum) {
  for (auto [together, n] : {std::pair{false, 5}, std::pair{true, 40}}) {
    SCOPED_TRACE(together ? "written together" : "written one by one");
    TempDir dir;
    auto lines = make_log(dir.path() / "audit.log", n, together);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
    auto report = verify_chain(dir.path() / "audit.log");
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    std::string prev = kZeroHash;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto c = parse_chained_line(lines[i]);
      ASSERT_TRUE(c) << lines[i];
      // Within an unbroken log only the first line names its prev; for later lines it is implied
      // by the line before.
      EXPECT_EQ(c->prev.has_value(), i == 0);
      // L: the stored line without its `,"h":"..."` tail, closed again.
      std::string body = lines[i].substr(0, lines[i].size() - 72) + "}";
      auto input = dir.path() / ("in" + std::to_string(i));
      // The hash covers the previous hash's text followed directly by the body, so the input file
      // must hold just these two. The 72 bytes cut from the line are 6 for the text from the comma
      // to the opening quote of h, 64 hex digits, and 2 for the closing quote and brace.
      spit(input, prev + body);
      std::string out = test::run_capture("b3sum --no-names " + input.string());
      ASSERT_GE(out.size(), 64u) << "b3sum did not run";
      EXPECT_EQ(out.substr(0, 64), c->h) << "line " << i + 1 << " after " << (i ? lines[i - 1] : "the start") << "\n"
                                         << lines[i];
      prev = c->h;
    }
  }
}

TEST(ParseChainedLine, RefusesWhatIsNotAChainedRecord) {
  std::string good = audit_chain_line(R"({"a":"x"})", kZeroHash, true).bytes;
  // The parser takes a line without its newline.
  good.pop_back();
  // Well formed, but the hash of none of these lines. The cases accepted with it show that parsing
  // checks the form only; whether a hash is right is for verify_chain to say.
  std::string h(64, 'a');
  struct Case {
    std::string name, line;
    bool chained;
  };
  // Where prev occurs twice the last one decides, and a name spelt with an escape still counts as
  // prev, so its bad value is refused.
  std::vector<Case> cases = {
      {"good", good, true},
      {"carriage return", good + "\r", false},
      {"upper-case digit", R"({"a":"xxxxxxxxxx","h":")" + std::string(63, 'a') + "A\"}", false},
      {"73 bytes", std::string(R"({"b":)") + R"(,"h":")" + h + "\"}", false},
      {"body not json", R"({"a":xxxxxxxxxxxx,"h":")" + h + "\"}", false},
      {"prev short", R"({"prev":"abc","h":")" + h + "\"}", false},
      {"prev not text", R"({"prev":12,"h":")" + h + "\"}", false},
      {"no prev", R"({"a":"xxxxxxxxxxxxxx","h":")" + h + "\"}", true},
      {"nested members", R"({"a":{"b":[1,-2.5e3,{"c":null}],"d":true},"h":")" + h + "\"}", true},
      {"prev twice, the last good", R"({"prev":12,"prev":")" + h + R"(","h":")" + h + "\"}", true},
      {"prev twice, the last not text", R"({"prev":")" + h + R"(","prev":[],"h":")" + h + "\"}", false},
      {"prev spelt with an escape", R"({"pr\u0065v":"abc","h":")" + h + "\"}", false},
      {"text after the body", R"({"a":"xxxxxxxxxxx"}x,"h":")" + h + "\"}", false},
      {"body an array", R"(["xxxxxxxxxxxxxxxx","h":")" + h + "\"}", false},
      {"member without a value", R"({"a":,"b":"xxxxxxxxxxx","h":")" + h + "\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chained_line(c.line).has_value(), c.chained) << c.name;
}

TEST(LastChainHash, SkipsACutLastLine) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  auto lines = make_log(p, 3);
  // A record broken off without a newline, as an interrupted write leaves it. The hash must come
  // from the third line, the last whole one.
  std::string content = slurp(p) + R"({"ts":"half)";
  spit(p, content);
  EXPECT_EQ(last_chain_hash(p), parse_chained_line(lines[2])->h);
  EXPECT_FALSE(ends_with_newline(p));
  EXPECT_FALSE(last_chain_hash(dir.path() / "missing"));
  // A missing file has no hash, yet counts as ending with a newline, since there is no broken line
  // to close.
  EXPECT_TRUE(ends_with_newline(dir.path() / "missing"));
}

// Tampering of every kind, reported with the file, the line and the message.
TEST(VerifyChain, ReportsTamperingByKind) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  const auto good = make_log(p, 6);
  const std::string not_chained = "not a chained record (inserted, or edited without its hash)";
  const std::string hash_bad =
      "the record does not match its hash (edited), or the record before it was removed or edited";
  const std::string prev_bad = "its prev does not match the record before it (records were removed or reordered)";
  const std::string first_bad = "the first chained record has no prev (the start of the log was removed)";

  auto edited = good;
  // The stored hash stays as it was, so only this line fails: the next was hashed after that same
  // stored value and still fits.
  edited[2].replace(edited[2].find("n=2"), 3, "n=9");
  auto swapped = good;
  std::swap(swapped[2], swapped[3]);
  auto deleted = good;
  deleted.erase(deleted.begin() + 2);
  auto inserted = good;
  // An unchained line is reported itself but does not break the chain: the record after it is
  // checked against the one before it.
  inserted.insert(inserted.begin() + 3, R"({"ts":"x"})");
  auto head_cut = good;
  head_cut.erase(head_cut.begin());
  auto older_lines = good;
  // An unchained line ahead of the first chained record is accepted, unlike the same kind of line
  // further down.
  older_lines.insert(older_lines.begin(), "legacy line");
  auto cut_last = good;
  cut_last.back().resize(30);
  auto two_unchained = good;
  // These are reported one by one, where a single broken line followed by a record with the right
  // prev is accepted as a recovered write.
  two_unchained.insert(two_unchained.begin() + 2, {"junk one", "junk two"});

  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> problems;
  };
  std::vector<Case> cases = {
      {"intact", good, {}},
      {"edited", edited, {"audit.log line 3: " + hash_bad}},
      {"swapped", swapped, {"audit.log line 3: " + hash_bad, "audit.log line 4: " + hash_bad,
                            "audit.log line 5: " + hash_bad}},
      {"deleted", deleted, {"audit.log line 3: " + hash_bad}},
      {"inserted", inserted, {"audit.log line 4: " + not_chained}},
      {"start removed", head_cut, {"audit.log line 1: " + first_bad}},
      {"lines older than the chain", older_lines, {}},
      {"cut last line", cut_last, {}},
      {"two unchained in a row", two_unchained,
       {"audit.log line 3: " + not_chained, "audit.log line 4: " + not_chained}},
  };
  for (const auto& c : cases) {
    spit(p, join_lines(c.lines));
    auto report = verify_chain(p);
    EXPECT_EQ(report.problems, c.problems) << c.name;
  }
  spit(p, join_lines(good));
  auto report = verify_chain(p);
  EXPECT_EQ(report.records, 6u);
  // The head is the last record's hash.
  EXPECT_EQ(report.head, parse_chained_line(good.back())->h);
}

// The check reads a log a piece at a time: a record cut by a piece's end is
// still one record, judged whole, at its own line number.
TEST(VerifyChain, RecordsAcrossTheReadersPiecesAreCheckedWhole) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  const auto good = make_log(p, 7000, true);
  std::size_t offset = 0, straddling = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::size_t next = offset + good[i].size() + 1;
    // Finds the record that begins before the 1 MiB mark and ends after it; next counts the
    // newline too.
    if (offset < (1u << 20) && next > (1u << 20)) straddling = i;
    offset = next;
  }
  // With 7000 records this needs an average of about 300 bytes a line, so shortening rec can make
  // the test stop here.
  ASSERT_GT(offset, 2u << 20) << "the log must span more than two pieces";
  // 0 means that no record crosses the mark, as when a line ends exactly on it.
  ASSERT_GT(straddling, 0u);
  auto report = verify_chain(p);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(report.records, good.size());
  auto edited = good;
  auto at = edited[straddling].find("n=");
  ASSERT_NE(at, std::string::npos);
  // Always picks a different digit and keeps the length, so the edited record still lies across
  // the mark.
  edited[straddling][at + 2] = edited[straddling][at + 2] == '7' ? '8' : '7';
  spit(p, join_lines(edited));
  EXPECT_EQ(verify_chain(p).problems,
            std::vector<std::string>{"audit.log line " + std::to_string(straddling + 1) +
                                     ": the record does not match its hash (edited), or the record before it was "
                                     "removed or edited"});
}

TEST(VerifyChain, SwappedRecordsThatCarryPrevGiveThePrevMessage) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  std::vector<std::string> ls;
  std::string prev = kZeroHash;
  for (int i = 0; i < 3; ++i) {
    // Built by hand because here each line must carry prev, which AuditLog does not write on
    // ordinary later lines.
    auto l = audit_chain_line(write_audit_record(rec(i)), prev, true);
    prev = l.hash;
    l.bytes.pop_back();
    ls.push_back(l.bytes);
  }
  std::swap(ls[1], ls[2]);
  spit(p, join_lines(ls));
  const std::string prev_bad = "its prev does not match the record before it (records were removed or reordered)";
  EXPECT_EQ(verify_chain(p).problems,
            (std::vector<std::string>{"audit.log line 2: " + prev_bad, "audit.log line 3: " + prev_bad}));
}

TEST(VerifyChain, InterruptedWriteFollowedByItsRecoveryIsNoProblem) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  async::Runtime rt;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(p, kAuditMaxBytes);
    co_await log->write(rec(0), false);
    // Half of the bytes reach the file before the write fails, leaving a broken line behind the
    // first record.
    testing::set_write_fault([](std::string_view b) { return std::optional<std::size_t>(b.size() / 2); });
    bool failed = false;
    try {
      co_await log->write(rec(1), false);
    } catch (const std::exception& e) {
      failed = std::string(e.what()).starts_with("writing " + p.string() + ": ");
    }
    // Must be cleared before the next write, or that one would be cut as well.
    testing::set_write_fault({});
    EXPECT_TRUE(failed);
    co_await log->write(rec(2), false);
  }());
  auto lines = lines_of(slurp(p));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(parse_chained_line(lines[1]));
  auto third = parse_chained_line(lines[2]);
  // The record after a broken line carries prev again, naming the last whole record. This is how
  // verify_chain can tell a recovery from tampering.
  ASSERT_TRUE(third && third->prev);
  EXPECT_EQ(*third->prev, parse_chained_line(lines[0])->h);
  auto report = verify_chain(p);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  // The broken line is not counted as a record.
  EXPECT_EQ(report.records, 2u);
}

// A synced write whose flush to the disk fails is refused to its writer,
// but its line is whole in the file and the chain goes on from it.
TEST(VerifyChain, FailedFlushToDiskKeepsTheChain) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  async::Runtime rt;
  bool failed = false;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto log = AuditLog::open(p, kAuditMaxBytes);
    co_await log->write(rec(0), true);
    testing::set_sync_fault([](int) { return true; });
    try {
      co_await log->write(rec(1), true);
    } catch (const std::exception&) {
      failed = true;
    }
    testing::set_sync_fault({});
    co_await log->write(rec(2), false);
  }());
  EXPECT_TRUE(failed);
  auto report = verify_chain(p);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  // Record 1 is counted although its writer got an exception, so a failed synced write does not
  // mean that the line is absent.
  EXPECT_EQ(report.records, 3u);
}

TEST(VerifyChain, MissingLogIsIntactAndProblemsStopAtTwenty) {
  TempDir dir;
  auto p = dir.path() / "audit.log";
  auto empty = verify_chain(p);
  EXPECT_EQ(empty.head, kZeroHash);
  EXPECT_EQ(empty.records, 0u);
  auto lines = make_log(p, 30);
  for (std::size_t i = 1; i < lines.size(); ++i) lines[i].replace(lines[i].find("\"ok\""), 4, "\"no\"");
  spit(p, join_lines(lines));
  auto report = verify_chain(p);
  ASSERT_EQ(report.problems.size(), 20u);
  EXPECT_TRUE(report.problems.front().starts_with("audit.log line 2: "));
  EXPECT_EQ(report.records, 30u);
}

struct WriteFailures {
  std::atomic<int> count{0};
  std::mutex lock;
  std::string first;  // the first failure's text, for the assertion
};

// Takes log and failures by reference, so both must outlive the io_context that runs it. A failed
// write is counted and the loop goes on, so each of the count records is tried.
boost::asio::awaitable<void> write_many(AuditLog& log, int first, int count, WriteFailures& failures) {
  for (int i = first; i < first + count; ++i) {
    try {
      co_await log.write(rec(i), false);
    } catch (const std::exception& e) {
      std::lock_guard lk(failures.lock);
      // Raised under the lock, so exactly one thread sees 0 and stores its text.
      if (failures.count++ == 0) failures.first = e.what();
    }
  }
}

// Writers on many threads at once share one chain: every record lands once
// and the chain verifies. With the write of several records failing inside
// its second line, the chain goes on from the first, the last line written
// whole.
TEST(AuditLog, ConcurrentWritersKeepOneChain) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  for (bool faulty : {false, true}) {
    TempDir dir;
    auto p = dir.path() / "audit.log";
    auto log = AuditLog::open(p, kAuditMaxBytes);
    std::atomic<int> calls{0};
    std::atomic<bool> cut{false};
    if (faulty) {
      // The first write dawdles so that the others queue up behind it; the
      // first write of two lines or more then fails ten bytes into its second.
      testing::set_write_fault([&](std::string_view b) -> std::optional<std::size_t> {
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A write may open with a newline that closes a broken line; the search then starts behind
        // it, so that newline is not taken for the end of the first record.
        std::size_t first_end = b.find('\n', b.front() == '\n' ? 1 : 0);
        // Lets the write through whole when one was already cut, or when it holds a single line.
        if (cut || first_end == std::string_view::npos || first_end + 1 >= b.size()) return std::nullopt;
        cut = true;
        // Counts the first line with its newline and ten bytes more: with the newline at index
        // 299, 310 bytes go out.
        return first_end + 11;
      });
    }
    WriteFailures failed;
    std::atomic<int>& failures = failed.count;
    // Each thread's context outlives every thread: the writer thread may
    // still be inside its post to one whose thread has just finished.
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    for (int t = 0; t < kThreads; ++t) ios.push_back(std::make_unique<boost::asio::io_context>());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads start. Each thread
      // writes its own range, thread 3 the records 300 to 399, so no number is used twice.
      threads.emplace_back([&log, &failed, &io = *ios[t], t] {
        boost::asio::co_spawn(io, write_many(*log, t * kEach, kEach, failed), boost::asio::detached);
        // Returns once write_many has finished, because a spawned coroutine counts as outstanding
        // work even while it waits for the writer thread.
        io.run();
      });
    }
    for (auto& t : threads) t.join();
    // The hook refers to calls and cut, which end with this round of the loop, so it must be gone
    // before they are.
    testing::set_write_fault({});

    auto report = verify_chain(p);
    EXPECT_TRUE(report.problems.empty()) << faulty << ": " << report.problems.front();
    // Each of the 800 writes either left a record or threw, never both and never neither.
    EXPECT_EQ(report.records + failures.load(), std::size_t{kThreads * kEach}) << faulty;
    if (faulty) {
      EXPECT_TRUE(cut) << "no write of several records was seen";
      // The cut batch had two records or more, however many threads got in
      // while the first write dawdled.
      EXPECT_GE(failures.load(), 1);
    } else {
      EXPECT_EQ(failures.load(), 0) << "the first failure: " << failed.first;
    }
    std::string text = slurp(p);
    // Samples every 37th record, from 0 to 777. Skipped in the faulty round, where any of them may
    // be among the failed ones.
    for (int i = 0; i < kThreads * kEach && !faulty; i += 37) {
      // The trailing space keeps "n=37" from matching "n=370".
      std::string tag = "n=" + std::to_string(i) + " ";
      auto at = text.find(tag);
      ASSERT_NE(at, std::string::npos) << i;
      EXPECT_EQ(text.find(tag, at + 1), std::string::npos) << i;
    }
  }
}

}  // namespace
}  // namespace j8::daemon::audit
