// The text forms of approvals, policy, audit and trust.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "j8/commands/security_commands.hpp"

namespace j8::commands {
namespace {

using boost::json::parse;

TEST(ApprovalsTable, RowsDetailAndHints) {
  EXPECT_EQ(approvals_table(parse("[]"), "pc"), "Nothing is waiting for approval on pc.\n");
  // An answer that is not a list is read as an empty one.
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
  // The default rows are a fixed set in a fixed order: "observe" is in the answer but not printed,
  // and a level that is missing or not a string, like the 5 for run, shows as "?". Overrides keep
  // the order of the caller's entry, and an entry that is not an object leaves the name with
  // nothing after it.
  auto t = policy_text(parse(R"({"default":{"observe":"allow","view":"allow","files":"ask","admin":"local-only","run":5},
      "callers":{"laptop":{"run":"allow","files":"deny","view":null},"odd":3},"approval_timeout_s":60})"),
                       "pc");
  EXPECT_EQ(t,
            "Access policy on pc\n  defaults:\n"
            "    view         allow\n    files        ask\n    files_write  ?\n    run          ?\n"
            "    control      ?\n    agents       ?\n    admin        local-only\n"
            "  per-device overrides:\n    laptop               run=allow, files=deny, view=?\n    odd                  \n"
            "  approval timeout: 60 s\n");
  // A missing timeout prints as 0 s, and an empty "callers" as none.
  auto bare = policy_text(parse(R"({"callers":{}})"), "pc");
  EXPECT_NE(bare.find("  per-device overrides: none\n  approval timeout: 0 s\n"), std::string::npos);
}

// --caller as a person types it: a device's name becomes the key the
// daemon's policy keeps it under; what names no device is refused with the
// devices, or the overrides, there are.
TEST(PolicyCaller, NamesResolveToKeys) {
  const std::string laptop = "connect:" + std::string(64, 'a');
  const std::string other = "connect:" + std::string(64, 'b');
  // Two devices are called twin, and one of them has that very word as its key. Typing it is still
  // refused as ambiguous, since the name fits both; the full connect: key picks the other one.
  const std::vector<PolicyCaller> known = {{laptop, "Laptop", "J8 account device"},
                                           {"mac", "mac", "tailnet device"},
                                           {other, "twin", "J8 account device"},
                                           {"twin", "twin", "tailnet device"}};
  // Laptop has an override under its plain name and another under its key, and "gone" has one with
  // no device behind it. So "laptop" gives the device's key when setting, but the plain name when
  // unsetting. "gone" is accepted although no device has that name.
  const auto overrides = parse(R"({"laptop":{"run":"allow"},")" + laptop + R"(":{"run":"deny"},"gone":{}})").as_object();
  struct Case {
    std::string typed;
    // When set, the override must exist already: mac is a known device without one, so the error
    // lists the overrides instead of the devices.
    bool unset;
    std::string want;  // the key, or "error: " and the message
  } cases[] = {
      {"LAPTOP", false, laptop},
      {" laptop. ", false, laptop},
      {"Mac", false, "mac"},
      {other, false, other},
      {"gone", false, "gone"},
      {"twin", false,
       "error: \"twin\" names several devices: twin (J8 account device, policy key " + other +
           "), twin (tailnet device); give the policy key of the one you mean"},
      {"nobody", false,
       "error: \"nobody\" is not a device that can call this computer; the devices are: Laptop (J8 account device, "
       "policy key " + laptop + "), mac (tailnet device), twin (J8 account device, policy key " + other +
           "), twin (tailnet device)"},
      {"connect:abc", false, "error: \"connect:abc\" is not a device that can call this computer; the devices are: "
                             "Laptop (J8 account device, policy key " + laptop + "), mac (tailnet device), twin (J8 "
                             "account device, policy key " + other + "), twin (tailnet device)"},
      {"", false, "error: --caller: name the device (see `j8 connect devices` or `j8 devices`)"},
      // An override kept under the very name (set before names resolved)
      // is removed by it.
      {"laptop", true, "laptop"},
      {"Laptop.", true, "laptop"},
      {laptop, true, laptop},
      {"mac", true,
       "error: this computer has no override for \"mac\"; overrides are kept for: laptop, Laptop (" + laptop +
           "), gone"},
      {"nobody", true,
       "error: \"nobody\" is not a device that can call this computer; the devices are: Laptop (J8 account device, "
       "policy key " + laptop + "), mac (tailnet device), twin (J8 account device, policy key " + other +
           "), twin (tailnet device)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = policy_caller_key(c.typed, known, overrides, c.unset, "this computer");
    } catch (const std::exception& e) {
      // The prefix lets one expected column hold both keys and messages.
      got = std::string("error: ") + e.what();
    }
    // "nobody" and "laptop" are typed in both modes, so a failure has to say which one it was.
    EXPECT_EQ(got, c.want) << c.typed << (c.unset ? " (unset)" : "");
  }
  // With no devices to list, the message points to the commands that show them. The lambda returns
  // an empty string if nothing is thrown, and the comparison then fails.
  EXPECT_EQ(std::string("error: ") + [&] {
    try {
      policy_caller_key("nobody", {}, {}, false, "desk");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }(),
            "error: \"nobody\" is not a device that can call desk, and no devices are known here (no J8 account "
            "devices or tailnet devices answer; see `j8 connect devices` and `j8 devices`)");
}

TEST(AuditTable, OneLinePerEntry) {
  EXPECT_EQ(audit_table(parse("[]")), "");
  EXPECT_EQ(audit_table(parse(R"([{"ts":"T","caller_node":"mac","method":"GET","endpoint":"/v1/x\ny","status":200,
      "result":"ok"}])")),
            "T  mac            GET  /v1/x\\u{a}y            200 -                ok\n");
}

TEST(Trust, ShowAndJson) {
  // "joined" is looked at first: while it is false, the trust level of full is not shown.
  EXPECT_EQ(trust_show_text(parse(R"({"joined":false,"trust":"full"})"), "mac"),
            "mac does not know this computer yet. Ask it with `j8 join request mac --pubkey ... --label ...`.\n");
  EXPECT_EQ(trust_show_text(parse(R"({"joined":true,"trust":"read","approver_fingerprint":"ab"})"), "mac"),
            "mac knows this computer (access: read).\nApprover key: ab\n");
  // The ask level gets a sentence of its own in place of the access level in brackets.
  EXPECT_EQ(trust_show_text(parse(R"({"joined":true,"trust":"ask"})"), "mac"),
            "mac asks each time for changes, commands and screen control from this computer.\n");
  // The flag decides whether the changed list is included at all. A missing "joined" becomes false
  // and a missing "trust" null, and the number 4 is dropped from the list.
  EXPECT_EQ(trust_answer_json(parse(R"({"trust":"full","changed":["run",4]})"), false), R"({"joined":false,"trust":"full"})");
  EXPECT_EQ(trust_answer_json(parse(R"({"joined":true,"changed":["run",4]})"), true),
            R"({"joined":true,"trust":null,"changed":["run"]})");
}

// The list of what a trust change changed: only the strings, in their order,
// with control characters escaped.
TEST(Trust, ChangedList) {
  // An answer that is not an object, or whose "changed" is not a list, gives an empty list and no
  // error.
  const struct {
    const char* answer;
    const char* changed;
  } cases[] = {
      {R"({"changed":["run","files"]})", R"(["run","files"])"},
      {R"({"changed":[]})", "[]"},
      {R"({})", "[]"},
      {R"({"changed":"run"})", "[]"},
      {R"(["run"])", "[]"},
      {R"("run")", "[]"},
      {R"({"changed":[1,"run",null,"files",{"a":1},["x"]]})", R"(["run","files"])"},
      {R"({"changed":["ru\u001bn"]})", R"(["ru\\u{1b}n"])"},
  };
  for (const auto& c : cases) {
    // The output is parsed again so that "changed" can be compared alone, whatever the other
    // fields hold. Were it absent, the lookup below would insert a null and the comparison would
    // fail.
    auto out = parse(trust_answer_json(parse(c.answer), true));
    EXPECT_EQ(boost::json::serialize(out.as_object()["changed"]), c.changed) << c.answer;
  }
}

}  // namespace
}  // namespace j8::commands
