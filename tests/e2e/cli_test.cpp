// The j8 program as a person meets it: exit statuses and what goes to
// standard output and standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace {

struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string stdout_has;  // empty: stdout must be empty
  std::string stderr_has;  // empty: stderr must be empty
};

j8::process::CaptureResult run_j8(const std::vector<std::string>& args) {
  std::vector<std::string> argv{J8_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  j8::process::CaptureOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.env_changes["J8_LOG"] = std::nullopt;
  return j8::process::run_capture(argv, opts);
}

TEST(Program, ExitStatusesAndStreams) {
  const Case cases[] = {
      {{"--version"}, 0, "j8 0.1.10-beta\n", ""},
      {{"--help"}, 0, "J8 Remote: control your own machines over your tailnet", ""},
      {{}, 2, "", "Usage:"},
      {{"no-such-command"}, 2, "", "error:"},
      {{"install"}, 1, "", "Error: `j8 install` is not available in this build yet\n"},
  };
  for (const auto& c : cases) {
    auto r = run_j8(c.args);
    std::string label = c.args.empty() ? std::string("(none)") : c.args.front();
    EXPECT_EQ(r.status.code, c.exit_code) << label << "\nstderr: " << r.err;
    if (c.stdout_has.empty()) {
      EXPECT_EQ(r.out, "") << label;
    } else {
      EXPECT_NE(r.out.find(c.stdout_has), std::string::npos) << label << ": " << r.out;
    }
    if (c.stderr_has.empty()) {
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << label << ": " << r.err;
    }
  }
}

TEST(Program, FailureReportSurvivesClosedStandardError) {
  // The report cannot be written; the status must still say failure.
  auto r = j8::process::run_capture(
      {"/bin/sh", "-c", std::string("exec 2>&-; \"") + J8_PROGRAM + "\" install; echo $?"});
  EXPECT_EQ(r.out, "1\n");
}

// Printing the version or the help starts no thread: the command line is
// read before the runtime is built, and its workers start only for work.
TEST(Program, VersionAndHelpStartNoThreads) {
  if (!j8::process::run_capture({"strace", "-qq", "-o", "/dev/null", "true"}).status.success())
    GTEST_SKIP() << "strace cannot trace here";
  for (std::string arg : {"--version", "--help"}) {
    j8::process::CaptureOptions opts;
    opts.timeout = std::chrono::seconds(60);
    // The leak check at exit runs in a thread of its own.
    opts.env_changes["ASAN_OPTIONS"] = "detect_leaks=0";
    auto r = j8::process::run_capture({"strace", "-f", "-qq", "-e", "trace=clone,clone3", J8_PROGRAM, arg}, opts);
    EXPECT_EQ(r.status.code, 0) << arg << ": " << r.err;
    EXPECT_EQ(r.err.find("CLONE_THREAD"), std::string::npos) << arg << ": " << r.err;
  }
}

}  // namespace
