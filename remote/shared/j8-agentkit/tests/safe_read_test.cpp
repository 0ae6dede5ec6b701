#include "remote/shared/j8-agentkit/src/safe_read.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;

std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const SafeReadError& e) {
    return e.what();
  }
  return "no error";
}

TEST(SafeRead, RefusalsAndReads) {
  TempDir t;
  write_file(t / "home/.ssh/known_hosts", "host key");
  write_file(t / "home/notes/a.txt", "hello");
  std::filesystem::create_symlink(t / "home/.ssh/known_hosts", t / "home/notes/innocent.txt");
  std::filesystem::create_symlink(t / "home/notes/a.txt", t / "home/notes/link.txt");
  std::filesystem::create_directories(t / "home/folder");
  ::mkfifo((t / "home/fifo").c_str(), 0600);
  SafeReadSettings s;
  struct Case {
    std::string path;
    std::string error;  // empty: reads "hello"
  } cases[] = {
      {(t / "home/.ssh/known_hosts").string(), "refused: credential denylist (credential directory)"},
      {(t / "home/notes/innocent.txt").string(), "refused: credential denylist (credential directory)"},
      {(t / "home/notes/../.ssh/known_hosts").string(), "refused: credential denylist (credential directory)"},
      {(t / "home/notes/a.txt").string(), ""},
      {(t / "home/notes/link.txt").string(), ""},
      {(t / "home/folder").string(), "refused: not a regular file"},
      {(t / "home/fifo").string(), "refused: not a regular file"},
      {(t / "home/missing").string(), "io: entity not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.error.empty()) {
      EXPECT_EQ(safe_read_text(s, c.path), "hello");
    } else {
      EXPECT_EQ(error_of([&] { safe_read_text(s, c.path); }), c.error);
    }
  }
  // A link is read from its target, and says so.
  auto opened = safe_open_lines(s, t / "home/notes/link.txt");
  EXPECT_EQ(opened.path, std::filesystem::canonical(t / "home/notes/a.txt").string());
}

TEST(SafeRead, BudgetIsExact) {
  TempDir t;
  write_file(t / "ten", std::string(10, 'x'));
  write_file(t / "eleven", std::string(11, 'x'));
  SafeReadSettings s;
  EXPECT_EQ(safe_read_all(s, t / "ten", 10).size(), 10u);
  EXPECT_EQ(error_of([&] { safe_read_all(s, t / "eleven", 10); }), "refused: 11 bytes is over the 10-byte budget");
}

TEST(SafeRead, TextReplacesInvalidUtf8) {
  TempDir t;
  write_file(t / "bad", "a\xff" "b");
  EXPECT_EQ(safe_read_text({}, t / "bad"), "a\xef\xbf\xbd" "b");
}

TEST(SafeRead, LogRecordsOpenedListedRefused) {
  TempDir t;
  write_file(t / "a.txt", "x");
  write_file(t / ".aws/config", "x");
  SafeReadSettings s;
  s.log = std::make_shared<SafeReadLog>();
  safe_read_text(s, t / "a.txt");
  safe_read_dir(s, t.path());
  EXPECT_THROW(safe_read_text(s, t / ".aws/config"), SafeReadError);
  EXPECT_THROW(safe_read_dir(s, t / ".aws"), SafeReadError);
  EXPECT_EQ(s.log->opened, std::vector<std::string>{std::filesystem::canonical(t / "a.txt").string()});
  EXPECT_EQ(s.log->listed, std::vector<std::string>{t.path().string()});
  ASSERT_EQ(s.log->refused.size(), 2u);
  EXPECT_EQ(s.log->refused[0].second, "refused: credential denylist (credential directory)");
}

// A folder swapped for a link into .ssh between two reads: the second read
// never gives the secret (the walk itself is tested in base/fs).
TEST(SafeRead, FolderSwappedForLinkIntoSshIsRefused) {
  TempDir t;
  write_file(t / "home/.ssh/id", "secret");
  write_file(t / "home/proj/id", "public");
  SafeReadSettings s;
  auto display = check_read_path(t / "home/proj/id");
  std::filesystem::rename(t / "home/proj", t / "home/proj-old");
  std::filesystem::create_directory_symlink(t / "home/.ssh", t / "home/proj");
  std::string err = error_of([&] {
    auto f = safe_open_lines(s, display);
    FAIL() << "opened " << f.path;
  });
  EXPECT_EQ(err, "refused: credential denylist (credential directory)");
}

TEST(SafeRead, DirListingSortedByBytesAndLinksAreNotFolders) {
  TempDir t;
  write_file(t / "d/a", "");
  write_file(t / "d/B", "");
  std::filesystem::create_directories(t / "d/sub");
  std::filesystem::create_directory_symlink(t / "d/sub", t / "d/linked");
  auto entries = safe_read_dir({}, t / "d");
  std::vector<ListedEntry> expected{{"B", false}, {"a", false}, {"linked", false}, {"sub", true}};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(error_of([&] { safe_read_dir({}, t / "nope"); }), "io: entity not found");
}

TEST(LineReader, OversizeAndPartialLines) {
  TempDir t;
  std::string text = "abc\r\n" + std::string(19, 'y') + "\n" + "tail";
  write_file(t / "lines", text);
  SafeReadSettings s;
  s.max_line = 10;
  auto f = safe_open_lines(s, t / "lines");
  LineReader r(f, 0);
  auto first = r.next_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "abc");
  EXPECT_EQ(first->second, 5u);
  EXPECT_FALSE(r.next_line());
  EXPECT_EQ(r.oversize(), 1u);
  EXPECT_EQ(r.offset(), 25u);
}

TEST(LineReader, ExactLimitAndOffsets) {
  TempDir t;
  write_file(t / "lines", "123456789\n1234567890\nz\n");
  SafeReadSettings s;
  s.max_line = 10;
  auto f = safe_open_lines(s, t / "lines");
  LineReader r(f, 0);
  EXPECT_EQ(r.next_line()->first, "123456789");
  EXPECT_EQ(r.next_line()->first, "z");
  EXPECT_EQ(r.oversize(), 1u);
  LineReader past(f, 1000);
  EXPECT_FALSE(past.next_line());
  EXPECT_EQ(past.offset(), 23u);
  LineReader mid(f, 21);
  EXPECT_EQ(mid.next_line()->second, 23u);
}

// Lines that run across the reader's 1 MiB buffer, read as views and as
// copies alike.
TEST(LineReader, LinesAcrossTheBufferEnd) {
  TempDir t;
  const std::string before(1024 * 1024 - 3, 'a'), across(700 * 1024, 'b'), crlf(600 * 1024, 'c');
  write_file(t / "lines", before + "\n" + across + "\n" + crlf + "\r\nz\n" + "partial");
  SafeReadSettings s;
  auto f = safe_open_lines(s, t / "lines");
  for (bool views : {true, false}) {
    LineReader r(f, 0);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    while (true) {
      if (views) {
        auto line = r.next_line_view();
        if (!line) break;
        got.emplace_back(std::string(line->first), line->second);
      } else {
        auto line = r.next_line();
        if (!line) break;
        got.push_back(*line);
      }
    }
    const std::uint64_t a = before.size() + 1, b = a + across.size() + 1, c = b + crlf.size() + 2;
    std::vector<std::pair<std::string, std::uint64_t>> expected{{before, a}, {across, b}, {crlf, c}, {"z", c + 2}};
    EXPECT_EQ(got, expected) << (views ? "views" : "copies");
    EXPECT_EQ(r.offset(), c + 2);
  }
}

// Lines across the reader's 1 MiB reads come out whole, as copies and as views.
TEST(LineReader, LinesAcrossReads) {
  TempDir t;
  const std::string a(600 * 1024, 'a'), b(700 * 1024, 'b'), c(3 * 1024 * 1024, 'c');
  write_file(t / "lines", a + "\n" + b + "\r\n" + "z\n" + c + "\n" + "end\n");
  SafeReadSettings s;
  s.max_line = 2 * 1024 * 1024;
  auto f = safe_open_lines(s, t / "lines");
  LineReader copies(f, 0);
  std::vector<std::string> got;
  while (auto l = copies.next_line()) got.push_back(l->first);
  EXPECT_EQ(got, (std::vector<std::string>{a, b, "z", "end"}));
  EXPECT_EQ(copies.oversize(), 1u);
  LineReader views(f, 0);
  std::vector<std::pair<std::size_t, std::uint64_t>> seen;
  while (auto l = views.next_line_view()) seen.emplace_back(l->first.size(), l->second);
  const std::uint64_t after_b = a.size() + 1 + b.size() + 2;
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::uint64_t>>{
                      {a.size(), a.size() + 1}, {b.size(), after_b}, {1, after_b + 2},
                      {3, after_b + 2 + c.size() + 1 + 4}}));
}

// Lines longer than the first buffer, up to the limit and past it, then
// short ones: a long line grows the buffer, an oversize one is let go as it
// is read, and neither changes what comes after.
TEST(LineReader, LongLinesGrowOversizeOnesAreDropped) {
  TempDir t;
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string a(2 * MiB + 5, 'a'), at_limit(3 * MiB, 'b'), over(3 * MiB + 1, 'c'), far_over(5 * MiB, 'd'),
      f(MiB + MiB / 2, 'f'), partial(2 * MiB, 'g');
  write_file(t / "lines", "x\n" + a + "\n" + at_limit + "\n" + over + "\n" + far_over + "\ne\r\n" + f + "\n" +
                              over + "\n\n" + partial);
  SafeReadSettings s;
  s.max_line = 3 * MiB + 1;  // a line of 3 MiB and its line feed
  auto file = safe_open_lines(s, t / "lines");
  const std::uint64_t x_end = 2, a_end = x_end + a.size() + 1, b_end = a_end + at_limit.size() + 1,
                      e_end = b_end + over.size() + 1 + far_over.size() + 1 + 3, f_end = e_end + f.size() + 1,
                      empty_end = f_end + over.size() + 1 + 1;
  const std::vector<std::pair<std::string, std::uint64_t>> expected{
      {"x", x_end}, {a, a_end}, {at_limit, b_end}, {"e", e_end}, {f, f_end}, {"", empty_end}};
  for (std::uint64_t start : {std::uint64_t{0}, x_end}) {
    LineReader r(file, start);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    while (auto line = r.next_line_view()) got.emplace_back(std::string(line->first), line->second);
    std::vector<std::pair<std::string, std::uint64_t>> want(expected.begin() + (start ? 1 : 0), expected.end());
    ASSERT_EQ(got.size(), want.size()) << "from " << start;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first.size(), want[i].first.size()) << "line " << i << " from " << start;
      EXPECT_TRUE(got[i] == want[i]) << "line " << i << " from " << start;
    }
    EXPECT_EQ(r.oversize(), 3u) << "from " << start;
    // The unfinished last line is left for a later reader.
    EXPECT_EQ(r.offset(), empty_end) << "from " << start;
    EXPECT_FALSE(r.next_line_view());
  }
}

// The process's anonymous resident memory in KiB (from /proc/self/status).
std::uint64_t anonymous_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "RssAnon:") {
      std::uint64_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The calling thread's minor page faults so far.
long minor_faults() {
  struct rusage u {};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// A long line is read through one buffer shared by every reader: the lines
// past it read on through the reader's own, a later long line (of this
// reader or another) faults no pages in again, and the shared buffer's
// pages go once the last reader ends.
TEST(LineReader, LongLinesShareOneBufferGivenBackAtTheEnd) {
  TempDir t;
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string longest(24 * MiB, 'l');
  std::string rest;
  while (rest.size() < 3 * MiB) rest += std::string(999, 's') + "\n";
  write_file(t / "lines", "a\n" + longest + "\n" + rest + longest + "\n" + rest);
  write_file(t / "other", longest + "\n");
  const std::uint64_t before = anonymous_kib();
  {
    auto file = safe_open_lines(SafeReadSettings{}, t / "lines");
    LineReader r(file, 0);
    ASSERT_EQ(r.next_line_view()->first, "a");
    std::uint64_t holding = 0;
    for (int round = 0; round < 2; ++round) {
      const long faults = minor_faults();
      auto line = r.next_line_view();
      ASSERT_TRUE(line);
      ASSERT_EQ(line->first.size(), longest.size());
      if (round == 0) holding = anonymous_kib();
      // The second long line is read into the pages of the first.
      EXPECT_LT(anonymous_kib(), holding + 4 * 1024) << "round " << round;
      if (round == 1) {
        // What stays backed for the next long line is 16 MiB; the 8 MiB past
        // it come back in small pages when the kernel has no huge page free
        // (2,048 faults). Read into fresh pages the line takes 6,144.
        EXPECT_LT(minor_faults() - faults, 1000 + (longest.size() - 16 * MiB) / 4096) << "round " << round;
      }
      std::size_t short_lines = 0;
      while (short_lines * 1000 < rest.size()) {
        auto next = r.next_line_view();
        ASSERT_TRUE(next);
        ASSERT_EQ(next->first, std::string_view(rest).substr(0, 999)) << "round " << round;
        ++short_lines;
      }
    }
    EXPECT_FALSE(r.next_line_view());
    // Another reader's long line, while this one is open: the same pages.
    auto other = safe_open_lines(SafeReadSettings{}, t / "other");
    LineReader o(other, 0);
    ASSERT_EQ(o.next_line_view()->first.size(), longest.size());
    EXPECT_LT(anonymous_kib(), holding + 4 * 1024);
    EXPECT_GT(holding, before + 20 * 1024);
  }
  EXPECT_LT(anonymous_kib(), before + 4 * 1024);
}

// Readers on one thread after one whose long line grew its buffer: the
// grown mapping kept for them changes neither the lines, nor where a
// smaller line limit drops one, nor a line past the mapping kept.
TEST(LineReader, ReadersAfterALongLineReadTheSame) {
  TempDir t;
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string a(5 * MiB, 'a'), huge(20 * MiB, 'h'), mid(MiB + MiB / 2, 'm'), over(3 * MiB, 'o');
  write_file(t / "long", "x\n" + a + "\ny\n");
  write_file(t / "huge", huge + "\nq\n");
  write_file(t / "limited", mid + "\n" + over + "\nz\n" + std::string(MiB, 'p'));
  SafeReadSettings wide;
  SafeReadSettings narrow;
  narrow.max_line = 2 * MiB;
  auto lines_of = [&](const SafeReadSettings& s, const char* name, std::uint64_t& oversize) {
    auto f = safe_open_lines(s, t / name);
    LineReader r(f, 0);
    std::vector<std::string> got;
    while (auto line = r.next_line_view()) got.emplace_back(line->first);
    oversize = r.oversize();
    return got;
  };
  const std::vector<std::string> long_lines{"x", a, "y"}, huge_lines{huge, "q"}, limited_lines{mid, "z"};
  std::uint64_t oversize = 0;
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(lines_of(wide, "long", oversize) == long_lines) << "round " << round;
    EXPECT_EQ(oversize, 0u);
    EXPECT_TRUE(lines_of(narrow, "limited", oversize) == limited_lines) << "round " << round;
    EXPECT_EQ(oversize, 1u) << "round " << round;
    EXPECT_TRUE(lines_of(wide, "huge", oversize) == huge_lines) << "round " << round;
    EXPECT_EQ(oversize, 0u);
  }
}

// One thread's readers in turn, each after what the one before left in the
// thread's buffer: a long line, a short file, a line at the default limit
// and one past it, a limit past the buffer's reserved range, and a long line
// again once the grown part's pages were given back.
TEST(LineReader, OneThreadsReadersInTurn) {
  TempDir t;
  constexpr std::size_t MiB = 1024 * 1024;
  const SafeReadSettings wide;
  SafeReadSettings past_range;
  past_range.max_line = 80 * MiB;
  const std::size_t limit = wide.max_line;
  write_file(t / "long", std::string(5 * MiB, 'a') + "\nb\n");
  write_file(t / "short", "s\nno line feed");
  write_file(t / "empty", "");
  write_file(t / "at_limit", std::string(limit - 1, 'L') + "\nk\n" + std::string(limit, 'M') + "\n");
  write_file(t / "past_range", std::string(limit + MiB, 'P') + "\nz\n");
  struct Step {
    const SafeReadSettings* settings;
    const char* file;
    std::vector<std::pair<std::size_t, char>> lines;  // length, the one byte repeated
    std::uint64_t oversize;
  };
  const Step after_long{&wide, "short", {{1, 's'}}, 0};
  std::vector<Step> steps{
      {&wide, "long", {{5 * MiB, 'a'}, {1, 'b'}}, 0},
      after_long,
      {&wide, "empty", {}, 0},
      {&wide, "at_limit", {{limit - 1, 'L'}, {1, 'k'}}, 1},
      after_long,
      {&past_range, "past_range", {{limit + MiB, 'P'}, {1, 'z'}}, 0},
      {&wide, "long", {{5 * MiB, 'a'}, {1, 'b'}}, 0},
  };
  // Enough short files after a long line for its pages to be given back.
  for (int i = 0; i < 300; ++i) steps.push_back(after_long);
  steps.push_back({&wide, "long", {{5 * MiB, 'a'}, {1, 'b'}}, 0});
  steps.push_back(after_long);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    auto f = safe_open_lines(*step.settings, t / step.file);
    LineReader r(f, 0);
    std::vector<std::pair<std::size_t, char>> got;
    while (auto line = r.next_line_view()) {
      std::string_view text = line->first;
      char c = text.empty() ? '\0' : text[0];
      // Block by block: a byte loop over 64 MiB lines is slow under the
      // sanitizers.
      const std::string block(64 * 1024, c);
      bool same = true;
      for (std::size_t at = 0; same && at < text.size(); at += block.size()) {
        std::size_t n = std::min(block.size(), text.size() - at);
        same = std::memcmp(text.data() + at, block.data(), n) == 0;
      }
      got.emplace_back(text.size(), same ? c : '?');
    }
    EXPECT_EQ(got, step.lines) << "step " << i << " (" << step.file << ")";
    EXPECT_EQ(r.oversize(), step.oversize) << "step " << i << " (" << step.file << ")";
  }
}

// Two readers alive at once on one thread, each with a long line, read in
// turns: neither reads in the other's buffer.
TEST(LineReader, TwoReadersAliveOnOneThread) {
  TempDir t;
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string a(3 * MiB, 'a'), b(2 * MiB + 7, 'b');
  write_file(t / "a", "1\n" + a + "\n2\n");
  write_file(t / "b", b + "\nx\n" + b + "\ny\n");
  SafeReadSettings s;
  for (int round = 0; round < 3; ++round) {
    auto fa = safe_open_lines(s, t / "a");
    auto fb = safe_open_lines(s, t / "b");
    std::optional<LineReader> ra(std::in_place, fa, 0);
    LineReader rb(fb, 0);
    std::vector<std::string> got_a, got_b;
    for (int i = 0; i < 4; ++i) {
      if (ra) {
        if (auto l = ra->next_line_view()) got_a.emplace_back(l->first);
      }
      if (auto l = rb.next_line_view()) got_b.emplace_back(l->first);
      // The first one ends while the other reads on.
      if (round == 1 && i == 1) ra.reset();
    }
    if (round == 1) {
      EXPECT_TRUE(got_a == (std::vector<std::string>{"1", a})) << "round " << round;
    } else {
      EXPECT_TRUE(got_a == (std::vector<std::string>{"1", a, "2"})) << "round " << round;
    }
    EXPECT_TRUE(got_b == (std::vector<std::string>{b, "x", b, "y"})) << "round " << round;
  }
}

// One thread's reader inside a long line at once: another thread's reader
// waits for it, but not for ever (the holder may be starved at the lowest
// priority); short lines never wait, and the thread that holds it goes on
// with a second reader of its own.
TEST(LineReader, ASecondThreadsLongLineWaits) {
  TempDir t;
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string longest(2 * MiB, 'l');
  write_file(t / "long", longest + "\nend\n");
  write_file(t / "short", "s\n");
  auto read_long = [&](std::promise<void>* inside, std::shared_future<void> leave) {
    auto f = safe_open_lines(SafeReadSettings{}, t / "long");
    LineReader r(f, 0);
    auto line = r.next_line_view();
    bool whole = line && line->first == longest;
    if (inside) {
      // A second reader on this thread, inside a long line too.
      auto g = safe_open_lines(SafeReadSettings{}, t / "long");
      LineReader second(g, 0);
      auto other = second.next_line_view();
      whole = whole && other && other->first == longest;
      auto end = second.next_line_view();
      whole = whole && end && end->first == "end";
      inside->set_value();
    }
    if (leave.valid()) leave.wait();
    auto end = r.next_line_view();
    return whole && end && end->first == "end";
  };
  std::promise<void> leave_a, a_inside;
  std::shared_future<void> a_leaves = leave_a.get_future().share();
  auto a = std::async(std::launch::async, read_long, &a_inside, a_leaves);
  a_inside.get_future().wait();
  auto b = std::async(std::launch::async, read_long, nullptr, std::shared_future<void>());
  auto f = safe_open_lines(SafeReadSettings{}, t / "short");
  LineReader short_lines(f, 0);
  EXPECT_EQ(short_lines.next_line_view()->first, "s");
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  // A still inside its line: B reads on with a buffer of its own.
  EXPECT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(b.get());
  leave_a.set_value();
  EXPECT_TRUE(a.get());
}

TEST(StripVerbatimPrefix, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"\\\\?\\C:\\Users\\a", "C:\\Users\\a"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"\\\\?\\C:", "C:"},
      {"\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}\\x"},
      {"/home/a", "/home/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out);
}

}  // namespace
}  // namespace j8::agentkit
