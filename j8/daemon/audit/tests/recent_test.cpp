// The API's reader of recent records: it reads the file from its end and
// stops where the limit or the time bound is met, never reading more than
// the last 8 MiB, and it finds the same lines wherever its reads cut them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/audit/tests/support.hpp"
#include "j8/daemon/audit/verify.hpp"

namespace j8::daemon::audit {
namespace {

using test::spit;
using test::TempDir;

constexpr std::uint64_t kWindow = 8'388'608;

// Bytes this thread has read through read(2) and its kin so far.
std::uint64_t bytes_read_by_this_thread() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}

std::string stamp(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-06-01T%02d:%02d:%02d.000Z", i / 3600 % 24, i / 60 % 60, i % 60);
  return buf;
}

std::string line_of(int i, std::size_t args_bytes) {
  AuditRecord r;
  r.ts = stamp(i);
  r.args = std::to_string(i) + std::string(args_bytes, 'x');
  r.decision = "allow";
  return write_audit_record(r) + "\n";
}

TEST(ReadRecentRecords, ReadsWhatTheLimitNeedsAndNeverMoreThanTheWindow) {
  TempDir dir;
  // 10 MiB of 1 KiB records, and as much of lines that are no records.
  auto records = dir.path() / "records.log";
  auto junk = dir.path() / "junk.log";
  std::string text;
  int n = 0;
  while (text.size() < 10 * 1024 * 1024) text += line_of(n++, 1000);
  spit(records, text);
  spit(junk, std::string(10 * 1024 * 1024 - 1, 'j') + "\n");
  struct Case {
    std::filesystem::path file;
    std::size_t limit;
    std::optional<std::string> since;
    std::size_t returned;
    std::uint64_t most_read;
  };
  const Case cases[] = {
      {records, 1, std::nullopt, 1, 256 * 1024},
      {records, 100, std::nullopt, 100, 256 * 1024},
      {records, 1000, stamp(n - 10), 10, 256 * 1024},
      {records, 1000, std::nullopt, 1000, 2 * 1024 * 1024},
      // Nothing to find: the whole window is read, and no byte before it.
      {junk, 1, std::nullopt, 0, kWindow + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " limit " + std::to_string(c.limit));
    const std::uint64_t before = bytes_read_by_this_thread();
    auto got = read_recent_records(c.file, c.limit, c.since);
    const std::uint64_t read = bytes_read_by_this_thread() - before;
    ASSERT_EQ(got.size(), c.returned);
    if (!got.empty()) EXPECT_EQ(got.front().ts, stamp(n - 1));
    EXPECT_LE(read, c.most_read);
  }
}

// Lines far longer than one read, invalid UTF-8, blanks and lines that are
// no records, and the window's start at a line's start, at the line feed
// before one and inside one: what follows the window's first line feed comes
// back, newest first, each record whole.
TEST(ReadRecentRecords, FindsEveryLineOfTheWindowWhateverItsLength) {
  // The window's lines after its first line feed, and the records among them.
  std::string body;
  std::vector<std::string> body_args;  // oldest first
  int i = 1000;
  auto add = [&](const std::string& line, bool record) {
    if (record) body_args.push_back(read_audit_record(std::string_view(line).substr(0, line.size() - 1)).args);
    body += line;
  };
  const std::size_t lengths[] = {10, 300'000, 70'000, 65'536, 65'535, 200, 1'000'000, 131'072, 5};
  for (std::size_t k = 0; body.size() < kWindow - 2'000'000; ++k) {
    add(line_of(i++, lengths[k % std::size(lengths)]), true);
    if (k % 7 == 3) add("\n", false);
    if (k % 11 == 5) add("   \t\n", false);
    if (k % 13 == 6) add("{\"ts\": not a record}\n", false);
  }
  // A record whose bytes are not all UTF-8 comes back with U+FFFD for them.
  std::string bad = line_of(i++, 10);
  bad.insert(bad.find("\"args\":\"") + 8, "\xff\xc3");
  body += bad;
  body_args.push_back("\xef\xbf\xbd\xef\xbf\xbd" + std::to_string(i - 1) + std::string(10, 'x'));

  enum class Edge { line_start, line_feed, inside_line };
  for (Edge edge : {Edge::line_start, Edge::line_feed, Edge::inside_line}) {
    SCOPED_TRACE(static_cast<int>(edge));
    std::string text;
    for (int k = 0; k < 20; ++k) text += line_of(k, 100'000);
    std::string window;  // up to the body
    std::vector<std::string> expected = body_args;
    switch (edge) {
      case Edge::line_start:  // a whole first line, left out all the same
        expected.erase(expected.begin());
        break;
      case Edge::line_feed:  // the line feed that ends the line before
        text += line_of(20, 50);
        text.pop_back();
        window = "\n";
        break;
      case Edge::inside_line: {  // a record cut in two
        std::string cut = line_of(20, 50);
        text += cut.substr(0, 30);
        window = cut.substr(30);
        break;
      }
    }
    window += body;
    // The newest record, without a line feed as a write in progress leaves
    // it, filled so that the window ends the file exactly.
    std::string last = line_of(i, 10);
    last.pop_back();
    last.insert(last.find("\"args\":\"") + 8, std::string(kWindow - window.size() - last.size(), 'p'));
    window += last;
    expected.push_back(read_audit_record(last).args);
    ASSERT_EQ(window.size(), kWindow);
    text += window;

    TempDir dir;
    auto p = dir.path() / "audit.log";
    spit(p, text);
    auto got = read_recent_records(p, 1'000'000, std::nullopt);
    std::vector<std::string> got_args;
    for (auto it = got.rbegin(); it != got.rend(); ++it) got_args.push_back(it->args);
    ASSERT_EQ(got_args.size(), expected.size());
    for (std::size_t k = 0; k < got_args.size(); ++k) EXPECT_EQ(got_args[k], expected[k]) << k;
  }
}

}  // namespace
}  // namespace j8::daemon::audit
