// What this computer checks in another computer's answers before it signs a
// decision for it, and the text it signs.
#include "j8/daemon/account/sign_approval.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "j8/daemon/approvals/decisions.hpp"
#include "remote/net/z8uze/tests/api_error.hpp"

namespace j8::daemon::account {
namespace {

namespace bj = boost::json;
using j8::testing::api_error;

constexpr std::int64_t kNow = 1'900'000'000;  // 2030-03-17T17:46:40Z
const std::string kSelf = "SELF";
// Twelve lowercase hex digits. The first test shows that an uppercase letter or an eleventh-digit
// end is refused.
const std::string kId = "0123456789ab";

// A request that passes the checks: it is unexpired, and its requester device differs from kSelf.
// The tests change single members of it to reach one refusal at a time.
bj::object waiting() {
  return bj::object{{"id", kId},
                    {"caller_key", "connect:abc"},
                    {"caller", "laptop"},
                    {"scope", "exec"},
                    {"endpoint", "/v1/exec"},
                    {"summary", "run ls"},
                    {"detail", "run ls"},
                    {"expires_at", "2030-03-17T17:50:00.750Z"},
                    {"requester_kind", "connect"},
                    {"requester_device", "OTHER"}};
}

http::SignApprovalBody body(std::string decision) { return {"DEV", kId, std::move(decision)}; }

// The request is placed behind an entry that has nothing but an id, so the lookup must match by id
// and must not stumble over an incomplete neighbour.
ApprovalSignature plan(const bj::object& request, const std::string& decision = "approve") {
  return plan_approval_signature(body(decision), kSelf, "studio", bj::array{bj::object{{"id", "other"}}, request}, kNow);
}

TEST(SignApproval, BodyApproversAndName) {
  // Each row breaks one rule: an unknown decision with a good id, an id with uppercase letters,
  // and an id of eleven characters.
  for (auto [decision, id, message] : {std::tuple{"maybe", "0123456789ab", "decision must be \"approve\" or \"deny\""},
                                       std::tuple{"deny", "0123456789AB", "that is not an approval id"},
                                       std::tuple{"deny", "0123456789a", "that is not an approval id"}}) {
    http::SignApprovalBody b{"DEV", id, decision};
    EXPECT_STREQ(api_error([&] { check_sign_approval_body(b); }).what(), message) << id;
  }
  // These two calls have no expectation around them because success means returning normally; an
  // exception would fail the test.
  check_sign_approval_body(body("deny"));
  check_listed_as_approver(bj::array{bj::object{{"device_id", "X"}}, bj::object{{"device_id", kSelf}}}, kSelf);
  // A list without this device, an answer that is no array, and an entry carrying the id under
  // another member all end in Forbidden, so a malformed answer never counts as being listed.
  for (const bj::value& v : {bj::value(bj::array{bj::object{{"device_id", "X"}}}), bj::value(bj::object{}),
                             bj::value(bj::array{bj::object{{"pubkey", kSelf}}})}) {
    EXPECT_EQ(api_error([&] { check_listed_as_approver(v, kSelf); }).kind(), ApiErrorKind::Forbidden);
  }
  // The escape character comes out as visible text, so a hostname cannot send control sequences to
  // a terminal that shows the prompt.
  EXPECT_EQ(display_name(bj::object{{"hostname", "mac\x1b[31m"}}), "mac\\u{1b}[31m");
  EXPECT_EQ(display_name(bj::object{{"hostname", 4}}), "that computer");
}

TEST(SignApproval, TheSignedTextBindsTheRequest) {
  auto approved = plan(waiting());
  // The digest covers caller key, caller, scope, endpoint, summary and detail in this order, so
  // changing one of them changes the signed text.
  const std::string digest =
      approvals::hash_decision_lines("connect:abc", "laptop", "exec", "/v1/exec", "run ls", "run ls");
  // The two numbers are the signing time and the expiry in whole seconds: 17:46:40 to 17:50:00 is
  // 200 s, giving 1900000200, and the .750 is dropped.
  EXPECT_EQ(approved.text, "j8-approval-v3|DEV|" + kId + "|connect:abc|exec|approve|false|1900000000|1900000200|" +
                               digest);
  // The expiry is handed back exactly as the other computer wrote it, fraction included, although
  // the signed text holds whole seconds.
  EXPECT_EQ(approved.expires_at, "2030-03-17T17:50:00.750Z");
  // Summary and detail are both "run ls" here, so the prompt shows the text once and has no
  // Details part.
  EXPECT_EQ(approved.prompt, "approve on studio: laptop asks to run ls (exec /v1/exec). This answers only this one "
                             "request");
  auto refused = plan(waiting(), "deny");
  EXPECT_FALSE(refused.prompt) << "a refusal asks nobody";
  EXPECT_EQ(refused.text, "j8-approval-v3|DEV|" + kId + "|connect:abc|exec|deny|false|1900000000|1900000200|" + digest);
}

TEST(SignApproval, Refusals) {
  // The waiting request with members changed (null: left out).
  auto with = [](const bj::object& changes) {
    auto o = waiting();
    for (const auto& kv : changes) {
      // A null change erases the member, which is how the row with a missing `detail` is built.
      if (kv.value().is_null()) {
        o.erase(kv.key());
      } else {
        o[kv.key()] = kv.value();
      }
    }
    return o;
  };
  // The rows with "deny" show which checks hold for refusals too: a missing member, hidden text
  // and a bad or passed expiry. The origin and length rows use "approve".
  struct Case {
    bj::object request;
    std::string decision;
    ApiErrorKind kind;
    std::string message;
  } cases[] = {
      {with({{"id", "fedcba987654"}}), "approve", ApiErrorKind::NotFound,
       "that request is no longer waiting for an answer"},
      {with({{"detail", nullptr}}), "deny", ApiErrorKind::Unavailable,
       "that computer's pending request has no `detail`; update J8 there"},
      {with({{"summary", "(only this machine and its registered approvers can read what is being asked)"}}), "deny",
       ApiErrorKind::Forbidden, "that computer has not let this one read its requests"},
      {with({{"expires_at", "soon"}}), "deny", ApiErrorKind::Unavailable, "that request has no usable expiry"},
      {with({{"expires_at", "2030-03-17T17:46:40.900Z"}}), "deny", ApiErrorKind::NotFound, "that request has expired"},
      {with({{"requester_kind", "local"}}), "approve", ApiErrorKind::Forbidden,
       "this request cannot be shown to come from a different device than the one answering; decide it on this "
       "machine (on studio)"},
      {with({{"requester_device", kSelf}}), "approve", ApiErrorKind::Forbidden,
       "this request was made by the device that is answering it; decide it on this machine (on studio)"},
      {with({{"summary", std::string(201, 's')}}), "approve", ApiErrorKind::Forbidden,
       "this request has more text than a confirmation prompt can show in full, so it is not signed from here; read "
       "it and decide it on studio itself"},
      {with({{"detail", std::string(301, 'd')}}), "approve", ApiErrorKind::Forbidden,
       "this request has more text than a confirmation prompt can show in full, so it is not signed from here; read "
       "it and decide it on studio itself"},
  };
  // The expiry of 17:46:40.900 falls to 1900000000 in whole seconds, equal to kNow, and is already
  // treated as expired. The long texts are 201 and 301 characters, while a summary of 200 passes
  // further down.
  for (const auto& c : cases) {
    auto e = api_error([&] { plan(c.request, c.decision); });
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  // What may be signed all the same: a refusal of one's own request, a code
  // this device asked for, text at the limits, a detail that repeats the summary.
  EXPECT_NO_THROW(plan(with({{"requester_kind", "local"}}), "deny"));
  // Without the changed endpoint this same requester is refused in the table above; /v1/code/run
  // is what makes the approval acceptable.
  EXPECT_NO_THROW(plan(with({{"requester_device", kSelf}, {"endpoint", "/v1/code/run"}})));
  EXPECT_NO_THROW(plan(with({{"summary", std::string(200, 's')}, {"endpoint", std::string(120, 'e')}})));
  // The detail differs from the summary just by surrounding spaces, so the comparison has to trim
  // before deciding that it adds nothing.
  auto repeated = plan(with({{"summary", std::string(150, 'x')}, {"detail", "  " + std::string(150, 'x') + " "}}));
  EXPECT_EQ(repeated.prompt->find("Details"), std::string::npos);
  // A detail that says something new is placed between the endpoint and the closing sentence.
  auto detailed = plan(with({{"detail", "in /tmp"}}));
  EXPECT_NE(detailed.prompt->find("(exec /v1/exec). Details: in /tmp. This answers"), std::string::npos)
      << *detailed.prompt;
}

}  // namespace
}  // namespace j8::daemon::account
