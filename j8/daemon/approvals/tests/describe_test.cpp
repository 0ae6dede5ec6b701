/*
 * Checks the one-line summaries a person reads before approving a request: long text shortened in
 * the middle, numbers printed as they were sent, and environment names that get a warning. Most
 * cases go from a JSON body through describe_request to an exact sentence, so a change in wording
 * shows up here.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json/record.hpp"
#include "j8/daemon/approvals/describe.hpp"

namespace j8::daemon::core {
namespace {

TEST(Describe, ElideAndRoutes) {
  std::string s(1000, 'x');
  std::string e = elide_middle(s, 400);
  // 227 characters from the front and 133 from the back are kept; those 360 and the 640 named in
  // the marker make up the 1000.
  EXPECT_EQ(e, std::string(227, 'x') + " \u2026[640 characters not shown; see the full request]\u2026 " +
                   std::string(133, 'x'));
  auto info = describe_request(*http::route_by_name("info"), "/v1/info", "", nullptr);
  EXPECT_EQ(info.summary, "info");
  auto body = boost::json::parse(R"({"cmd":"ls","args":["-l"],"env":{"PATH":"/tmp","FOO":"1"}})");
  auto run = describe_request(*http::route_by_name("run"), "/v1/run", "", &body);
  // Both variables are listed, but only PATH is named in the warning.
  EXPECT_TRUE(run.summary.ends_with(" with env PATH=/tmp FOO=1 [WARNING: PATH change which code runs]"))
      << run.summary;
  EXPECT_EQ(workspace_from_path("/v1/fs/workspaces/docs/gc"), "docs");
  EXPECT_EQ(workspace_from_path("/v1/fs/workspaces/"), "");
  auto code = describe_request(*http::route_by_name("code_get"), "/v1/code/api/state", "", nullptr);
  EXPECT_TRUE(code.summary.ends_with(": GET /api/state")) << code.summary;
}

// The numbers of a request are shown to the person as the request gave
// them, in their shortest round-trip form: 80.0, never 8E1.
TEST(Describe, NumbersInTheirShortestForm) {
  struct Case {
    std::string sent, shown;
  };
  const Case cases[] = {
      {"80.0", "80.0"},
      {"80", "80"},
      {"1e21", "1e21"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"1e-7", "1e-7"},
      {"0.0001", "0.0001"},
      {"2.5E3", "2500.0"},
      {"12345.678", "12345.678"},
      {"1e16", "1e16"},
      {"100000000000000000000000", "1e23"},
      {"-1.5e300", "-1.5e300"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  std::string args, shown;
  for (const auto& c : cases) {
    args += (args.empty() ? "" : ",") + c.sent;
    shown += " " + c.shown;
  }
  // All the numbers travel in one request and are compared as one line. The largest unsigned
  // 64-bit integer stays exact, while the longer 1 with 23 zeros is shown as 1e23.
  auto body = j8::json::from_json<boost::json::value>(R"({"cmd":"echo","args":[)" + args + "]}");
  auto d = describe_request(*http::route_by_name("run"), "/v1/run", "", &body);
  EXPECT_EQ(d.summary, "run command: echo" + shown);
}

TEST(Describe, SensitiveEnvironmentNames) {
  // Case does not matter, but the whole name does: PATH counts, PATHS does not. LD_ works as a
  // prefix that needs its underscore, even with bytes outside ASCII after it.
  struct Case {
    const char* name;
    bool sensitive;
  } cases[] = {
      {"ld_preload", true},   {"Path", true},        {"pythonpath", true},   {"LD", false},
      {"GIT", false},         {"GIT_DIR", true},     {"PATHS", false},       {"HOMEDIR", false},
      {"PERLLIB", true},      {"", false},           {"DYLD_INSERT_LIBRARIES", true},
      {"Ruby", true},         {"_java_options", true}, {"JAVA_TOOL_OPTIONS", true}, {"JAVA_HOME", false},
      {"bash_env", true},     {"PROMPT_COMMAND", true}, {"SSH_ASKPASS", true}, {"PSModulePath", true},
      {"NODE_PATHS", false},  {"LANG", false},       {"PS1", false},         {"env", true},
      {"EDITORS", false},     {"LD_\xc3\xa9", true}, {"\xc3\xa9NV", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_env_name(c.name), c.sensitive) << c.name;
}

}  // namespace
}  // namespace j8::daemon::core
