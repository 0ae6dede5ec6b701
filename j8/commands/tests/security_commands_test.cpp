// The text forms of approvals, policy, audit and trust.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "j8/commands/security_commands.hpp"

namespace j8::commands {
namespace {

using boost::json::parse;

TEST(ApprovalsTable, RowsDetailAndHints) {
  EXPECT_EQ(approvals_table(parse("[]"), "pc"), "Nothing is waiting for approval on pc.\n");
  EXPECT_EQ(approvals_table(parse("{}"), "pc"), "Nothing is waiting for approval on pc.\n");
  auto t = approvals_table(parse(R"([{"id":"ab12","scope":"run","expires_at":"2026-03-01T08:00:00Z",
      "summary":"run ls\u0007","detail":"line1\\u{a}line2\\u{a}line3"},{"id":"cd34","summary":"s","detail":"s"}])"),
                           "pc");
  EXPECT_EQ(t,
            "ID             CALLER             SCOPE    EXPIRES                REQUEST\n"
            "ab12           -                  run      2026-03-01T08:00:00Z   run ls\\u{7}\n"
            "              | line1\n"
            "              | line2\n"
            "              | line3\n"
            "cd34           -                  -        -                      s\n"
            "\nApprove with: j8 approvals approve <id>   Deny with: j8 approvals deny <id>\n");
}

TEST(PolicyText, DefaultsOverridesTimeout) {
  auto t = policy_text(parse(R"({"default":{"observe":"allow","view":"allow","files":"ask","admin":"local-only","run":5},
      "callers":{"laptop":{"run":"allow","files":"deny","view":null},"odd":3},"approval_timeout_s":60})"),
                       "pc");
  EXPECT_EQ(t,
            "Access policy on pc\n  defaults:\n"
            "    view         allow\n    files        ask\n    files_write  ?\n    run          ?\n"
            "    control      ?\n    agents       ?\n    admin        local-only\n"
            "  per-device overrides:\n    laptop               run=allow, files=deny, view=?\n    odd                  \n"
            "  approval timeout: 60 s\n");
  auto bare = policy_text(parse(R"({"callers":{}})"), "pc");
  EXPECT_NE(bare.find("  per-device overrides: none\n  approval timeout: 0 s\n"), std::string::npos);
}

TEST(AuditTable, OneLinePerEntry) {
  EXPECT_EQ(audit_table(parse("[]")), "");
  EXPECT_EQ(audit_table(parse(R"([{"ts":"T","caller_node":"mac","method":"GET","endpoint":"/v1/x\ny","status":200,
      "result":"ok"}])")),
            "T  mac            GET  /v1/x\\u{a}y            200 -                ok\n");
}

TEST(Trust, ShowAndJson) {
  EXPECT_EQ(trust_show_text(parse(R"({"joined":false,"trust":"full"})"), "mac"),
            "mac does not know this computer yet. Ask it with `j8 join request mac --pubkey ... --label ...`.\n");
  EXPECT_EQ(trust_show_text(parse(R"({"joined":true,"trust":"read","approver_fingerprint":"ab"})"), "mac"),
            "mac knows this computer (access: read).\nApprover key: ab\n");
  EXPECT_EQ(trust_show_text(parse(R"({"joined":true,"trust":"ask"})"), "mac"),
            "mac asks each time for changes, commands and screen control from this computer.\n");
  EXPECT_EQ(trust_answer_json(parse(R"({"trust":"full","changed":["run",4]})"), false), R"({"joined":false,"trust":"full"})");
  EXPECT_EQ(trust_answer_json(parse(R"({"joined":true,"changed":["run",4]})"), true),
            R"({"joined":true,"trust":null,"changed":["run"]})");
}

}  // namespace
}  // namespace j8::commands
