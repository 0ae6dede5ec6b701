#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/mcp/call.hpp"
#include "j8/mcp/params.hpp"
#include "j8/mcp/schema.hpp"
#include "j8/mcp/server.hpp"
#include "j8/mcp/tools.hpp"

namespace bj = boost::json;
using namespace j8::mcp;

namespace {

std::string golden(std::string_view record) {
  std::ifstream in(std::string(J8_MCP_GOLDEN) + "/" + std::string(record) + ".json");
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

template <class T>
void expect_golden() {
  EXPECT_EQ(j8::json::write_compact(*input_schema_for<T>()), golden(j8::json::Record<T>::name));
}

}  // namespace

// The published schemas, byte for byte, against files written from the
// records' documented members.
TEST(McpSchemas, EveryRecordMatchesItsGoldenFile) {
  expect_golden<ScreenshotParams>();
  expect_golden<InputParams>();
  expect_golden<AxParams>();
  expect_golden<AgentStartParams>();
  expect_golden<AgentIdParams>();
  expect_golden<RunParams>();
  expect_golden<AgentMessageParams>();
  expect_golden<LatestCaptureParams>();
  expect_golden<RecordParams>();
  expect_golden<DeviceParams>();
  expect_golden<ClipboardSetParams>();
  expect_golden<ApprovalsParams>();
  expect_golden<KillSwitchParams>();
  expect_golden<FilesListParams>();
  expect_golden<FilesGetParams>();
  expect_golden<FilesPutParams>();
  expect_golden<FilesCopyParams>();
  expect_golden<TransferParams>();
}

TEST(McpSchemas, RootBeforePublishingHasTitleThenSchema) {
  EXPECT_EQ(j8::json::write_compact(build_param_schema<DeviceParams>()),
            R"({"type":"object","properties":{"device":{"type":"string","description":"Device name from the `devices` tool."}},"required":["device"],"title":"DeviceParams","$schema":"https://json-schema.org/draft/2020-12/schema"})");
  EXPECT_EQ(j8::json::write_compact(*empty_input_schema()), R"({"type":"object","properties":{}})");
  // Tools of one record share one object.
  EXPECT_EQ(input_schema_for<DeviceParams>().get(), input_schema_for<DeviceParams>().get());
}

// The startup guard: only an object schema passes.
TEST(McpSchemas, RootGuardRefusesNonObjectSchemas) {
  struct Case {
    const char* schema;
    const char* outcome;  // the published object, or the reason
  };
  const Case cases[] = {
      {R"({"type":"object","title":"X","properties":{},"description":"d","$schema":"s"})",
       R"({"type":"object","properties":{},"$schema":"s"})"},
      {R"({"properties":{}})",
       "Schema is missing 'type' field. MCP requires inputSchema to have root type 'object'."},
      {R"({"type":"array"})",
       "MCP requires tool inputSchema to have root type 'object', but found 'array'."},
      {R"({"type":["object","null"]})",
       "MCP requires tool inputSchema to have root type 'object', but found [\"object\",\"null\"] "
       "where the string 'object' was expected."},
  };
  for (const auto& c : cases) {
    auto out = check_input_schema_root(j8::json::parse_value(c.schema).as_object(), "inputSchema");
    if (auto* o = std::get_if<bj::object>(&out)) {
      EXPECT_EQ(j8::json::write_compact(*o), c.outcome) << c.schema;
    } else {
      EXPECT_EQ(std::get<std::string>(out), c.outcome) << c.schema;
    }
  }
  try {
    invalid_input_schema("RunParams", "why");
    FAIL();
  } catch (const j8::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid input schema for `j8::mcp::Parameters<j8::mcp::RunParams>`: why");
  }
}

TEST(McpParams, ReadingFollowsRequestOrderThenDeclarationOrder) {
  struct Case {
    const char* arguments;
    const char* failure;  // empty: read
  };
  const Case cases[] = {
      {R"({"seconds":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"device":"mac","seconds":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"device":"mac","seconds":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"device":"mac","seconds":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"seconds":5,"device":"mac","display":null})", ""},
      {R"({"Device":"mac","seconds":5})", "missing field `device`"},
      {R"({"device":"mac","seconds":500,"extra":{"x":[1]}})", ""},
      {"null", "missing field `device`"},
  };
  for (const auto& c : cases) {
    try {
      auto p = extract_params<RecordParams>(j8::json::parse_value(c.arguments));
      EXPECT_STREQ(c.failure, "") << c.arguments;
      EXPECT_EQ(p.device, "mac");
      EXPECT_FALSE(p.display);
    } catch (const RpcFailure& f) {
      EXPECT_EQ(f.code, -32602);
      EXPECT_EQ(f.message, std::string("failed to deserialize parameters: ") + c.failure) << c.arguments;
    }
  }
  auto run = extract_params<RunParams>(j8::json::parse_value(R"({"device":"d","cmd":"ls","env":{"B":"1","A":"2"}})"));
  EXPECT_TRUE(run.args.empty());
  EXPECT_EQ(run.env->begin()->first, "A");
  EXPECT_THROW(extract_params<RunParams>(j8::json::parse_value(R"({"device":"d","cmd":"ls","args":null})")), RpcFailure);
}

TEST(McpResults, ErrorTextsAndFooters) {
  auto denied = std::make_exception_ptr(j8::client::ApiFailure("mac", "approval_denied", "no", std::nullopt, 403));
  EXPECT_EQ(explain_tool_error(denied),
            "mac: the person at that machine denied the request (approval_denied: no). Do not retry it unchanged; ask "
            "the user what they want.");
  auto plain = std::make_exception_ptr(j8::client::ApiFailure("mac", "forbidden", "policy", std::nullopt, 403));
  EXPECT_EQ(explain_tool_error(plain), "mac refused (forbidden): policy (HTTP 403)");
  auto late = std::make_exception_ptr(j8::Error("it may be waiting for a person to approve it"));
  EXPECT_EQ(explain_tool_error(late),
            "it may be waiting for a person to approve it. If so, ask the user to approve it on that machine (J8 app "
            "or `j8 approvals approve <id>`); the `approvals` tool lists what is pending there.");

  CallContext ctx;
  McpCall call;
  call.device = "box";
  call.route = "local";
  call.this_machine = true;
  ctx.add_footer(call.footer_line());
  ctx.add_footer(call.footer_line());
  ToolResult r = text_result("x", true);
  append_footers(r, ctx.footers);
  EXPECT_EQ(j8::json::write_compact(r),
            R"j({"content":[{"type":"text","text":"x"},{"type":"text","text":"[j8] device=box route=local device_id=none tailnet_name=none (this machine)"}],"isError":true})j");
}

TEST(McpInstall, DisplayLineQuotesWhatAShellWouldRead) {
  EXPECT_EQ(shell_display({"claude", "mcp", "add", "--scope", "user", "j8", "--", "C:\\Tools\\j8.exe", "mcp"}),
            "claude mcp add --scope user j8 -- 'C:\\Tools\\j8.exe' mcp");
  EXPECT_EQ(shell_display({"", "it's", "a+b,c@d=e"}), "'' 'it'\\''s' a+b,c@d=e");
}

TEST(McpTransfer, PathsModesAndRemoteReplies) {
  for (const char* ok : {"/x", "~", "~/x", "c:/Users", "D:\\data"}) EXPECT_NO_THROW(check_transfer_path("src_path", ok)) << ok;
  for (const char* bad : {"~x", "x/y", "\\\\srv\\x", "", "C:", "1:/x"}) EXPECT_THROW(check_transfer_path("src_path", bad), j8::Error) << bad;
  try {
    check_transfer_path("dst_path", "a\\b");
  } catch (const j8::Error& e) {
    EXPECT_STREQ(e.what(), "dst_path must be an absolute path (or ~/path), got \"a\\\\b\"");
  }
  EXPECT_EQ(parse_connect_mode(std::string(" relay ")), TransferMode::relay);
  EXPECT_EQ(parse_connect_mode(std::nullopt), TransferMode::auto_mode);
  try {
    parse_connect_mode(std::string("Relay"));
    FAIL();
  } catch (const j8::Error& e) {
    EXPECT_STREQ(e.what(), "unknown mode \"Relay\": use auto, direct or relay");
  }
  struct Case {
    const char* reply;
    const char* outcome;  // the report, or the failure text
    bool fallback;
  };
  const Case cases[] = {
      {R"({"exit_code":0,"stdout":"note {x} {\"bytes\":3}\n","stderr":""})", R"({"bytes":3})", false},
      {R"({"exit_code":0,"stdout":"done","stderr":"","timed_out":true})",
       "the copy on the source device did not finish within an hour", false},
      {R"({"stdout":"","stderr":" boom \n"})", "`j8 cp` exited with no status on the source device: boom", true},
      {R"({"exit_code":1,"stdout":"","stderr":"mac refused (approval_denied): no"})",
       "`j8 cp` exited with 1 on the source device: mac refused (approval_denied): no", false},
      {R"({"exit_code":0,"stdout":"nothing","stderr":""})", "`j8 cp` finished but printed no result: nothing", false},
  };
  for (const auto& c : cases) {
    auto out = read_remote_cp_reply(j8::json::parse_value(c.reply));
    if (auto* v = std::get_if<bj::value>(&out)) {
      EXPECT_EQ(j8::json::write_compact(*v), c.outcome);
    } else {
      EXPECT_EQ(std::get<RemoteCopyFailure>(out).text, c.outcome);
      EXPECT_EQ(std::get<RemoteCopyFailure>(out).fallback, c.fallback) << c.reply;
    }
  }
}
