/*
 * Checks how request bodies are read into typed records and how a bad one is refused. A case picks
 * a reader by name, hands it a raw body and states either that it reads or which text the
 * resulting ApiError shows. Two fixed prefixes, part of that text, separate broken JSON from JSON
 * that does not fit the record. The tests after the case table cover the names under which an
 * account's auth is read and written back, and which content types count as JSON.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"

namespace j8::daemon::http {
namespace {

using Reader = std::function<void(std::string_view)>;

// Wraps the reading of one record type as a plain function of the body, so that readers for
// unrelated types fit in one map. The parsed value is thrown away: a case only learns whether the
// body was read or an exception came out.
template <class T>
Reader reader() {
  return [](std::string_view b) { (void)read_json_body<T>(b); };
}

// Finds a reader by the name a case gives. The keys are spelled by hand and need not equal the
// name in a message: AccountImportBody is refused as "struct ImportBody". The entry "value" reads
// into a plain JSON value, so its cases test nesting depth with no record's field rules in play.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> r{
      {"SigninBody", reader<SigninBody>()},
      {"InviteBody", reader<InviteBody>()},
      {"DirectInitBody", reader<DirectInitBody>()},
      {"ApproveBody", reader<ApproveBody>()},
      {"SignApprovalBody", reader<SignApprovalBody>()},
      {"AccountImportBody", reader<AccountImportBody>()},
      {"CloudRevokeBody", reader<CloudRevokeBody>()},
      {"StartBody", reader<StartBody>()},
      {"MessageBody", reader<MessageBody>()},
      {"VoiceCreateBody", reader<VoiceCreateBody>()},
      {"CreateAccountBody", reader<CreateAccountBody>()},
      {"AgentImportBody", reader<AgentImportBody>()},
      {"ShareBody", reader<ShareBody>()},
      {"PolicyUpdate", reader<PolicyUpdate>()},
      {"PairBody", reader<PairBody>()},
      {"StartReq", reader<StartReq>()},
      {"FinishReq", reader<FinishReq>()},
      {"BundleReq", reader<BundleReq>()},
      {"InputBody", reader<InputBody>()},
      {"ClipboardPutBody", reader<ClipboardPutBody>()},
      {"value", reader<boost::json::value>()},
  };
  return r;
}

constexpr std::string_view kData = "invalid JSON body: Failed to deserialize the JSON body into the target type: ";
// For bodies that break JSON itself: an empty body, text after the value, nesting too deep. A null
// where StartBody wants its tool lands here too, with the field's path still in front.
constexpr std::string_view kParse = "invalid JSON body: Failed to parse the request body as JSON: ";

struct BodyCase {
  // Must be a key of readers(): for an unknown name at() throws std::out_of_range, which the test
  // does not catch and gtest reports as a failure.
  std::string record;
  std::string body;
  std::string refusal;  // empty: reads; otherwise the whole message, or its start when it ends in "…"
};

class Bodies : public testing::TestWithParam<BodyCase> {};

// Both outcomes end in a check: a body that reads reaches the line after the call, and one that is
// refused lands in the catch.
TEST_P(Bodies, ReadOrRefuseWithPathAndPosition) {
  const auto& c = GetParam();
  try {
    readers().at(c.record)(c.body);
    // Without this check a body that should have been refused but was read would pass unnoticed,
    // since nothing is thrown.
    EXPECT_TRUE(c.refusal.empty()) << "read, expected: " << c.refusal;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_EQ(e.code(), "bad_request");
    // If the case expected the body to read, this is empty and the comparison below fails,
    // printing the refusal that came instead.
    std::string want = c.refusal;
    if (want.ends_with("…")) {
      // The mark takes several bytes in UTF-8, so its size is measured; cutting one byte would
      // leave a broken tail that no message starts with.
      want.resize(want.size() - std::string_view("…").size());
      EXPECT_TRUE(e.display().starts_with(want)) << e.display() << "\nwant prefix: " << want;
    } else {
      EXPECT_EQ(e.display(), want);
    }
  }
}

std::string D(std::string s) { return std::string(kData) + s; }
std::string P(std::string s) { return std::string(kParse) + s; }

// The columns count from 1 and point at the last character read: in {"name":"studio","force":true}
// the closing quote of "force" is character 24, and in {} the brace is character 2. An empty body
// gives column 0. A record may also come as an array in field order; StartBody has 9 fields, reads
// from 5 elements, is too short with 1, and with 10 the surplus counts as trailing characters, not
// a wrong length. Here -10 is an invalid value for a u32, a fraction an invalid type. Nesting
// passes at 127 levels and is refused at 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bodies,
    testing::Values(
        BodyCase{"SigninBody", R"({"kind":"signin","remember":true})", ""},
        BodyCase{"SigninBody", R"({"kind":"passkey"})", ""},
        BodyCase{"DirectInitBody", R"({"name":"studio","force":true})",
                 D("unknown field `force`, expected `name` at line 1 column 24")},
        BodyCase{"ApproveBody", R"({"code":"x"})",
                 D("unknown field `code`, expected `confirm` or `pairing_code` at line 1 column 7")},
        BodyCase{"SignApprovalBody", R"({})", D("missing field `device` at line 1 column 2")},
        BodyCase{"SignApprovalBody", R"(["d","a"])",
                 D("invalid length 2, expected struct SignApprovalBody with 3 elements at line 1 column 9")},
        BodyCase{"SignApprovalBody", R"({"device":"d","approval_id":"a","decision":"approve","note":"x"})",
                 D("unknown field `note`, expected one of `device`, `approval_id`, `decision`…")},
        BodyCase{"AccountImportBody", R"(["e"])",
                 D("invalid length 1, expected struct ImportBody with 2 elements…")},
        BodyCase{"CloudRevokeBody", "[]", ""},
        BodyCase{"CloudRevokeBody", R"({"bootstrap":"x"})",
                 D("unknown field `bootstrap`, there are no fields…")},
        BodyCase{"CloudRevokeBody", "", P("EOF while parsing a value at line 1 column 0")},
        BodyCase{"InviteBody", R"({"name":5})", D("name: invalid type: integer `5`, expected a string…")},
        BodyCase{"StartBody", R"({"tool":"claude","prompt":"fix the build"})", ""},
        BodyCase{"StartBody", R"({})", D("missing field `tool` at line 1 column 2")},
        BodyCase{"StartBody", R"({"tool":"Claude","prompt":"x"})",
                 D("tool: unknown variant `Claude`, expected `claude` or `codex`…")},
        BodyCase{"StartBody", R"({"tool":{"codex":null},"prompt":"x"})", ""},
        BodyCase{"StartBody", R"({"tool":null,"prompt":"x"})", P("tool: expected value…")},
        BodyCase{"StartBody", R"({"tool":"codex","prompt":"x","fallback_accounts":null})",
                 D("fallback_accounts: invalid type: null, expected a sequence…")},
        BodyCase{"StartBody", R"({"tool":"codex","prompt":"x","fallback_accounts":["a",5]})",
                 D("fallback_accounts[1]: invalid type: integer `5`, expected a string…")},
        BodyCase{"StartBody", R"(["codex","x",null,null,"plan"])", ""},
        BodyCase{"StartBody", R"(["codex"])",
                 D("invalid length 1, expected struct StartBody with 9 elements…")},
        BodyCase{"StartBody", R"(["codex","x",null,null,null,null,[],null,null,null])",
                 P("trailing characters…")},
        BodyCase{"MessageBody", R"({"prompt":"a"} {})", P("trailing characters at line 1 column 16")},
        BodyCase{"StartBody", R"("x")", D("invalid type: string \"x\", expected struct StartBody…")},
        BodyCase{"MessageBody", "[]", D("invalid length 0, expected struct MessageBody with 1 element…")},
        BodyCase{"VoiceCreateBody", R"({"mode":"mic","frame_ms":-10})",
                 D("frame_ms: invalid value: integer `-10`, expected u32…")},
        BodyCase{"VoiceCreateBody", R"({"mode":"mic","bitrate":64000.5})", D("bitrate: invalid type…")},
        BodyCase{"VoiceCreateBody", R"({"mode":"mic","fec":null,"channels":2})", ""},
        BodyCase{"CreateAccountBody", R"({"tool":"any","label":"l","provider":"custom","key_env":"K"})", ""},
        BodyCase{"CreateAccountBody", R"({"tool":"claude","label":"l","org":"x"})",
                 D("org: invalid type: string \"x\", expected struct Label…")},
        BodyCase{"CreateAccountBody", R"({"tool":"claude","label":"l","auth":"Subscription"})",
                 D("auth: unknown variant `Subscription`…")},
        BodyCase{"AgentImportBody", R"({"account":{"tool":"gpt","label":"l"}})",
                 D("account.tool: unknown variant `gpt`, expected one of `claude`, `codex`, `gemini`, `any`…")},
        BodyCase{"AgentImportBody", R"({"account":{"label":"l"}})", D("account: missing field `tool`…")},
        BodyCase{"ShareBody", R"({"device":""})", ""},
        BodyCase{"PolicyUpdate", R"([null,null,null])", ""},
        BodyCase{"PolicyUpdate", R"([null,null])",
                 D("invalid length 2, expected struct PolicyUpdate with 3 elements…")},
        BodyCase{"PolicyUpdate", R"({"default":{"Files":"allow"}})",
                 D("default: unknown variant `Files`, expected one of `view`, `observe`, `files`, "
                   "`files_write`, `run`, `control`, `agents`, `admin`…")},
        BodyCase{"PolicyUpdate", R"({"approval_timeout_s":1.5})", D("approval_timeout_s: invalid type…")},
        BodyCase{"PairBody", R"({"pin":1234})", D("pin: invalid type: integer `1234`, expected a string…")},
        BodyCase{"StartReq", R"({"path":"p","size":18446744073709551615})", ""},
        BodyCase{"StartReq", R"({"path":"p","size":1,"fresh":null})", D("fresh: invalid type: null…")},
        BodyCase{"StartReq", R"(["p",1])", D("invalid length 2, expected struct StartReq with 4 elements…")},
        BodyCase{"FinishReq", R"([5,"abc"])", D("[0]: invalid type: integer `5`, expected a string…")},
        BodyCase{"BundleReq", R"({"files":[]})", D("missing field `root`…")},
        BodyCase{"InputBody", R"({"action":"click"})", ""},
        BodyCase{"InputBody", R"({"action":"click","dx":2.5})", D("dx: invalid type…")},
        BodyCase{"InputBody", R"({"action":"click","element":4294967296})",
                 D("element: invalid value: integer `4294967296`, expected u32…")},
        BodyCase{"InputBody", R"({"action":"click","motion":"slow"})",
                 D("motion: unknown variant `slow`, expected `fast` or `smooth`…")},
        BodyCase{"InputBody", R"(["click",null,null,null,null,null,null,null,null,null,null,false,null])", ""},
        BodyCase{"InputBody", R"(["click",null,null,null,null,null,null,null,null,null,null])",
                 D("invalid length 12, expected struct InputBody with 14 elements…")},
        BodyCase{"InputBody", R"({"action":"click","keys":["ctrl",1]})", D("keys[1]: invalid type…")},
        BodyCase{"ClipboardPutBody", "{}", ""},
        BodyCase{"value", std::string(127, '[') + std::string(127, ']'), ""},
        BodyCase{"value", std::string(128, '[') + std::string(128, ']'), P("recursion limit exceeded…")}));

// The bodies use the stored records' names: an account's auth reads the
// older "subscription" and is written as "subscription_login".
TEST(SharedRecords, AccountAuthWrittenAsItsOwnerWritesIt) {
  // `kind` arrives under the older spelling and `auth` under the current one, so this one body
  // covers both on the way in.
  auto body = read_json_body<CreateAccountBody>(R"({"tool":"claude","label":"a","kind":"subscription",)"
                                                R"("auth":"subscription_login","org":{"label":"o"}})");
  EXPECT_EQ(body.kind, records::Auth::subscription_login);
  EXPECT_EQ(body.auth, records::Auth::subscription_login);
  std::string text = json::to_json(body);
  // The search text holds the two members side by side, so it also pins that `kind` is written
  // directly before `auth`; the rest of the output is left open.
  EXPECT_NE(text.find(R"("kind":"subscription_login","auth":"subscription_login")"), std::string::npos) << text;
  EXPECT_EQ(json::to_json(records::Auth::subscription_login), R"("subscription_login")");
}

// Parameters after a semicolon do not matter, with or without a space, and a suffix such as
// vnd.api+json counts as JSON. Otherwise jsonx, text/json, an empty name before +json, a stray
// control byte and a missing value are all turned down.
TEST(ContentType, OnlyJsonMediaTypes) {
  struct Case {
    std::optional<std::string_view> value;
    bool json;
  };
  for (auto [v, want] : {Case{"application/json", true}, Case{"application/json;charset=UTF-8", true},
                         Case{"application/json; charset=utf-8", true}, Case{"application/vnd.api+json", true},
                         Case{"application/problem+json", true}, Case{"application/jsonx", false},
                         Case{"text/json", false}, Case{"text/plain", false}, Case{std::nullopt, false},
                         Case{"application/+json", false}, Case{"application/json\x01", false}}) {
    EXPECT_EQ(is_json_content_type(v), want) << v.value_or("(none)");
  }
}

}  // namespace
}  // namespace j8::daemon::http
