// The checks of a run body at their edges, including the byte totals that a
// 64 KiB request body can never reach over HTTP.
#include "j8/daemon/run/request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error/error.hpp"

namespace {

using j8::daemon::run::RunRequest;
using j8::daemon::run::validate_run_request;

constexpr std::string_view kCmd = "cmd must be non-empty, free of NUL bytes and at most 4096 bytes";
constexpr std::string_view kArgs = "too many arguments (max 1024, 524288 bytes total)";
constexpr std::string_view kEnv = "env is too large (max 128 variables)";

struct Case {
  std::string name;
  std::function<void(RunRequest&)> change;
  std::string error;  // empty: passes
};

TEST(ValidateRunRequest, Edges) {
  const Case cases[] = {
      {"plain", [](RunRequest&) {}, ""},
      {"blank cmd", [](RunRequest& r) { r.cmd = " \t\n"; }, std::string(kCmd)},
      {"cmd with NUL", [](RunRequest& r) { r.cmd = std::string("a\0b", 3); }, std::string(kCmd)},
      {"cmd of 4096 bytes", [](RunRequest& r) { r.cmd = std::string(4096, 'x'); }, ""},
      {"cmd of 4097 bytes", [](RunRequest& r) { r.cmd = std::string(4097, 'x'); }, std::string(kCmd)},
      {"padded cmd passes", [](RunRequest& r) { r.cmd = " ls "; }, ""},
      {"1024 args", [](RunRequest& r) { r.args.assign(1024, "a"); }, ""},
      {"1025 args", [](RunRequest& r) { r.args.assign(1025, "a"); }, std::string(kArgs)},
      {"args of 524288 bytes", [](RunRequest& r) { r.args.assign(2, std::string(262'144, 'a')); }, ""},
      {"args of 524289 bytes",
       [](RunRequest& r) {
         r.args.assign(2, std::string(262'144, 'a'));
         r.args.push_back("b");
       },
       std::string(kArgs)},
      {"arg with NUL", [](RunRequest& r) { r.args = {"ok", std::string("x\0", 2)}; }, "args must not contain NUL bytes"},
      {"128 env entries",
       [](RunRequest& r) {
         for (int i = 0; i < 128; ++i) r.env["V" + std::to_string(i)] = "1";
       },
       ""},
      {"129 env entries",
       [](RunRequest& r) {
         for (int i = 0; i < 129; ++i) r.env["V" + std::to_string(i)] = "1";
       },
       std::string(kEnv)},
      {"env of 131072 bytes", [](RunRequest& r) { r.env["A"] = std::string(131'071, 'v'); }, ""},
      {"env of 131073 bytes", [](RunRequest& r) { r.env["AB"] = std::string(131'071, 'v'); }, std::string(kEnv)},
      {"empty name", [](RunRequest& r) { r.env[""] = "x"; }, R"(invalid environment variable "")"},
      {"first bad name in order",
       [](RunRequest& r) {
         r.env["Z=Y"] = "1";
         r.env["A=B"] = "1";
       },
       R"(invalid environment variable "A=B")"},
      {"value with NUL", [](RunRequest& r) { r.env["K"] = std::string("v\0", 2); }, R"(invalid environment variable "K")"},
      {"timeout 0", [](RunRequest& r) { r.timeout_s = 0; }, "timeout_s must be 1..=3600"},
      {"timeout 3601", [](RunRequest& r) { r.timeout_s = 3601; }, "timeout_s must be 1..=3600"},
      {"timeout 3600", [](RunRequest& r) { r.timeout_s = 3600; }, ""},
      // The cmd check comes first.
      {"order", [](RunRequest& r) {
         r.cmd = "";
         r.timeout_s = 0;
       },
       std::string(kCmd)},
  };
  for (const auto& c : cases) {
    RunRequest r;
    r.cmd = "ls";
    c.change(r);
    if (c.error.empty()) {
      EXPECT_NO_THROW(validate_run_request(r)) << c.name;
      continue;
    }
    try {
      validate_run_request(r);
      ADD_FAILURE() << c.name << ": passed";
    } catch (const j8::ApiError& e) {
      EXPECT_EQ(e.kind(), j8::ApiErrorKind::BadRequest) << c.name;
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(ValidateRunRequest, TimeLimit) {
  RunRequest r;
  r.cmd = "ls";
  EXPECT_EQ(validate_run_request(r), std::chrono::seconds(60));
  r.timeout_s = 7;
  EXPECT_EQ(validate_run_request(r), std::chrono::seconds(7));
}

}  // namespace
