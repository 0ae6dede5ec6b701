/*
 * Since a failed print ends the process, each case runs in a forked child. The child points its
 * standard streams at temporary files or /dev/full and calls the printer. The parent waits, reads
 * the files back and compares them and the exit code with the table.
 */
#include "base/console/console.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/tests/temp_dir.hpp"

namespace j8::console {
namespace {

namespace stdfs = std::filesystem;

// An exit_code of -1 remains when the fork or wait failed or a signal ended the child; no case
// expects it.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// Runs `write` in a child whose standard output and error go to files, or
// to /dev/full where asked, and gives what reached each and how it ended.
Outcome run_child(const std::function<void()>& write, bool out_full, bool err_full) {
  j8::fs::test::TempDir temp;
  const stdfs::path out = temp.path() / "out", err = temp.path() / "err";
  // Text still buffered at the fork would be copied into the child and come out in its file as
  // well.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_full ? "/dev/full" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_full ? "/dev/full" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 90 differs from the 0 and 101 the cases expect, so a failed set-up cannot pass as a result.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(90);
    write();
    // _exit flushes no stdio buffers and runs no destructors, so the child's copy of `temp` leaves
    // the directory to the parent.
    std::fflush(stdout);
    ::_exit(0);
  }
  Outcome r;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return r;
  r.exit_code = WEXITSTATUS(status);
  if (!out_full) r.out = j8::fs::test::read_file(out);
  // A stream sent to /dev/full has no file to read. In the "stderr full" case the failure message
  // is lost as well, so only exit code 101 shows the stop.
  if (!err_full) r.err = j8::fs::test::read_file(err);
  return r;
}

TEST(Console, WritesWholeLinesAndStopsWhenAWriteFails) {
  struct Case {
    const char* name;
    std::function<void()> write;
    bool out_full, err_full;
    Outcome want;
  } cases[] = {
      {"line", [] { print_line("copied 3 files"); }, false, false, {0, "copied 3 files\n", ""}},
      {"empty line", [] { print_line(""); }, false, false, {0, "\n", ""}},
      {"status line", [] { redraw_line(" 50.0%  a.iso"); }, false, false, {0, "", "\r\x1b[2K 50.0%  a.iso"}},
      {"two status lines",
       [] {
         redraw_line("1");
         redraw_line("2");
       },
       false, false, {0, "", "\r\x1b[2K1\r\x1b[2K2"}},
      {"stdout full", [] { print_line("lost"); }, true, false, {101, "", "failed printing to stdout\n"}},
      {"stderr full", [] { redraw_line("lost"); }, false, true, {101, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = run_child(c.write, c.out_full, c.err_full);
    EXPECT_EQ(got.exit_code, c.want.exit_code);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

}  // namespace
}  // namespace j8::console
