/*
 * Tests logging end to end: events go through the installed filter and sink, and the tests look at
 * captured lines, log files or a redirected standard error. Filter, sink and clock are shared by
 * the whole process, so each Sink test installs what it needs and TearDown puts the defaults back.
 * The one test of init_logging runs in a forked child. The Rotate tests work on plain files and
 * need no installed sink.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <sstream>
#include <thread>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/log/init.hpp"
#include "base/log/log.hpp"
#include "base/log/rotate.hpp"
#include "base/log/testing.hpp"

namespace fs = std::filesystem;
namespace testing_ = j8::log::testing;

namespace {

using j8::fs::test::TempDir;

// A file that cannot be opened reads as empty text, so a test that expects lines must check their
// number.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line breaks are dropped. A last piece without a break still counts as a line, and empty text
// gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Points standard error at a file for its lifetime.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path file) : file_(std::move(file)) {
    // The duplicate keeps the former standard error open while descriptor 2 points at the file;
    // the destructor needs it to put things back.
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // Opens the file by name again, so it can be called while standard error is still redirected.
  std::string text() const { return read_file(file_); }

 private:
  fs::path file_;
  int saved_;
};

std::chrono::system_clock::time_point fixed_clock() {
  using namespace std::chrono;
  // Prints as 2026-12-16T01:27:57.123456Z.
  return sys_days(2026y / 12 / 16) + hours(1) + minutes(27) + seconds(57) + microseconds(123456);
}

// "<timestamp> <level> <target>: <rest>": the rest, or nullopt for a torn line.
std::optional<std::string_view> parse_line(std::string_view l) {
  // A 'd' stands for one digit and every other character for itself. The form has 28 characters,
  // with the blank that ends it.
  constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  // Six more characters hold the level column and its blank, so the indexing and cutting below
  // stay in range.
  if (l.size() < form.size() + 6) return std::nullopt;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool ok = form[i] == 'd' ? (l[i] >= '0' && l[i] <= '9') : l[i] == form[i];
    if (!ok) return std::nullopt;
  }
  l.remove_prefix(form.size());
  const std::string_view level = l.substr(0, 6);
  if (level != "TRACE " && level != "DEBUG " && level != " INFO " && level != " WARN " && level != "ERROR ")
    return std::nullopt;
  l.remove_prefix(6);
  // The "::" inside a target does not match, because no blank follows it: "j8::daemon: failed" is
  // split after "daemon".
  const auto colon = l.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // A target with other characters, such as the digits and blanks of a second line's start, marks
  // the line as torn.
  for (char c : l.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':')) return std::nullopt;
  // The result points into the caller's text and must not outlive it.
  return l.substr(colon + 2);
}

class Sink : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the sink has let go of a log file there before the folder's
  // owner goes.
  void TearDown() override {
    testing_::set_clock(nullptr);
    testing_::install(nullptr, std::nullopt);
  }
  TempDir dir_;
};

TEST_F(Sink, EventsWithFieldsInTheirExactForm) {
  testing_::install(nullptr, std::nullopt);
  testing_::set_clock(&fixed_clock);
  testing_::Capture capture;
  const std::string text = "text";
  j8::log::info("j8::daemon", {j8::log::field("key", text), j8::log::field("n", 5)}, "message");
  j8::log::warn("j8::daemon::connect", "listening on {}:{}", "127.0.0.1", 7313);
  // The path is a temporary the field only refers to; it lives until the logging call inside the
  // macro has returned.
  J8_LOG_ERROR("j8::daemon", {j8::log::field("path", fs::path("/x"))}, "failed {}", 2);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "2026-12-16T01:27:57.123456Z  INFO j8::daemon: message key=\"text\" n=5\n",
                "2026-12-16T01:27:57.123456Z  WARN j8::daemon::connect: listening on 127.0.0.1:7313\n",
                "2026-12-16T01:27:57.123456Z ERROR j8::daemon: failed 2 path=\"/x\"\n",
            }));
}

TEST_F(Sink, UnsetFilterPassesInfoButNotDebug) {
  testing_::install(nullptr, std::nullopt);
  testing_::Capture capture;
  j8::log::info("j8::cli", "shown");
  j8::log::debug("j8::cli", "hidden");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("shown"), std::string::npos);
}

TEST_F(Sink, FilteredMacrosDoNotEvaluateTheirArguments) {
  testing_::install("j8::daemon=debug", std::nullopt);
  testing_::Capture capture;
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // Dropped for its target, which no directive covers; the next event is dropped for its level, as
  // trace lies below debug.
  J8_LOG_DEBUG("j8::cli", "{}", count());
  J8_LOG_TRACE("j8::daemon", "{}", count());
  EXPECT_EQ(evaluated, 0);
  J8_LOG_DEBUG("j8::daemon::files", "{}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(Sink, FileSinkCreatesFoldersAndAppends) {
  const fs::path file = dir_.path() / "new" / "deeper" / "j8d.log";
  StderrToFile err(dir_.path() / "stderr");
  testing_::install(nullptr, file);
  j8::log::info("j8::daemon", "first run");
  // Installing again stands for a restart of the program. Two lines in the file afterwards show
  // that it was opened for appending.
  testing_::install(nullptr, file);
  j8::log::info("j8::daemon", "second run");
  const auto lines = split_lines(read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("j8::daemon: first run"));
  EXPECT_TRUE(lines[1].ends_with("j8::daemon: second run"));
  for (const auto& l : lines) EXPECT_TRUE(parse_line(l)) << l;
  EXPECT_EQ(err.text(), "");  // to the file instead of standard error, never both
}

TEST_F(Sink, UnopenableFileWarnsOnceAndFallsBackToStandardError) {
  const fs::path folder = dir_.path() / "taken";
  fs::create_directory(folder);
  StderrToFile err(dir_.path() / "stderr");
  // A folder cannot be opened for writing, which gives the error text checked below. The warning
  // comes from the install, so two events make three lines.
  testing_::install(nullptr, folder);
  j8::log::info("j8::daemon", "still logging");
  j8::log::info("j8::daemon", "and again");
  const auto lines = split_lines(err.text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "warning: cannot open log file " + folder.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(lines[1].ends_with("j8::daemon: still logging"));
  EXPECT_TRUE(lines[2].ends_with("j8::daemon: and again"));
  // No escape character: the output carries no colour codes when standard error is a file.
  EXPECT_EQ(err.text().find('\x1b'), std::string::npos);
}

TEST_F(Sink, LinesFromManyThreadsNeverInterleave) {
  const fs::path file = dir_.path() / "j8d.log";
  testing_::install("trace", file);
  constexpr int threads = 8;
  constexpr int events = 250;
  // Long enough that a line written in pieces would show.
  const std::string filler(3000, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < events; ++i)
        j8::log::info("j8::test", {j8::log::field("thread", t), j8::log::field("seq", i)}, "{}", filler);
    });
  }
  for (auto& th : pool) th.join();

  const auto lines = split_lines(read_file(file));
  // 8 threads with 250 events each must give 2000 lines; a lost or split line changes the number.
  ASSERT_EQ(lines.size(), std::size_t(threads * events));
  // The sequence number expected next from each thread. Lines of different threads may mix in any
  // order.
  std::vector<int> next(threads, 0);
  for (const auto& l : lines) {
    const auto rest = parse_line(l);
    ASSERT_TRUE(rest) << l.substr(0, 80);
    ASSERT_TRUE(rest->starts_with(filler + " thread=")) << l.substr(0, 80);
    int t = -1;
    int seq = -1;
    // The filler is cut off first, so the scan starts at " thread=". A result of 2 means that both
    // numbers were read.
    ASSERT_EQ(std::sscanf(std::string(rest->substr(filler.size())).c_str(), " thread=%d seq=%d", &t, &seq), 2);
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(seq, next[std::size_t(t)]++);  // each thread's events in its own order
  }
}

// init_logging reads J8_LOG and installs only once; it runs in a child so
// that this process keeps its own logging.
TEST_F(Sink, InitLoggingUsesTheVariableAndInstallsOnce) {
  const fs::path first = dir_.path() / "logs" / "j8d.log";
  const fs::path second = dir_.path() / "other.log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("J8_LOG", "j8::daemon=debug", 1);
    j8::log::init_logging(first);
    // This second call must change nothing: the events below go to the first file, and the second
    // is never created.
    j8::log::init_logging(second);
    j8::log::debug("j8::daemon::boot", "debug shown");
    j8::log::info("j8::cli", "not covered by any directive");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked before the file is read, so a crashed child shows as such and not as missing lines.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = split_lines(read_file(first));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Z DEBUG j8::daemon::boot: debug shown")) << lines[0];
  EXPECT_FALSE(fs::exists(second));
}

TEST(Rotate, OnePredecessor) {
  TempDir dir;
  const fs::path log = dir.path() / "j8d.log";
  const fs::path older = dir.path() / "j8d.log.1";

  j8::log::rotate_once(log);  // nothing to rotate
  EXPECT_FALSE(fs::exists(older));

  // The temporary stream closes at the end of the statement, so the content is in the file before
  // it is moved.
  std::ofstream(log) << "old";
  std::ofstream(older) << "older";
  j8::log::rotate_once(log);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(read_file(older), "old");

  std::ofstream(log) << "0123456789";
  // The file holds 10 bytes: a limit of 11 is not reached, while a limit of 10 is, since a size
  // equal to the limit rotates.
  EXPECT_FALSE(j8::log::rotate_if_larger(log, 11));
  EXPECT_TRUE(fs::exists(log));
  EXPECT_TRUE(j8::log::rotate_if_larger(log, 10));
  EXPECT_EQ(read_file(older), "0123456789");
}

TEST(Rotate, FailureCarriesItsCause) {
  TempDir dir;
  const fs::path log = dir.path() / "j8d.log";
  std::ofstream(log) << "x";
  fs::create_directories(dir.path() / "j8d.log.1" / "busy");  // a non-empty folder cannot be replaced
  try {
    j8::log::rotate_once(log);
    FAIL() << "no error";
  } catch (const j8::Error& e) {
    EXPECT_EQ(j8::error_chain(e), "rotating " + log.string() + ": Is a directory (os error 21)");
  }
}

}  // namespace
