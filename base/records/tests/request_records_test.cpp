/*
 * Checks how nested request records and enums are read, with the exact refusals. A local body type
 * holds them as members, which makes it possible to test defaults, null members and the path to a
 * nested failure. The tables compare rewritten JSON, so an accepted alias shows up under its main
 * name. The records differ in strictness: some skip unknown members, while the resume reference
 * refuses them.
 */
#include <gtest/gtest.h>

#include "base/records/request_records.hpp"
#include "base/records/tests/helpers.hpp"

namespace j8::records {
namespace {

using testing::outcome;
using testing::path_of_failure;

struct RequestCase {
  std::string_view in;
  std::string out;
};

// A body holding the nested records, as the owning bodies do.
struct RequestBody {
  // An optional member may be absent or null, and this body writes it back as null in both cases.
  std::optional<ResumeRef> resume;
  std::optional<ApproverBody> approver;
  // Not optional, so it needs a starting value; that value survives when the body does not mention
  // the member.
  Motion motion = Motion::fast;
  std::optional<TrustLevel> trust;
  std::optional<JobTool> tool;
};

}  // namespace
}  // namespace j8::records

// Stands outside the test namespaces because a specialization must be declared in a namespace
// enclosing its template, and ahead of the first use of the type.
template <>
struct j8::json::Record<j8::records::RequestBody> {
  using T = j8::records::RequestBody;
  static constexpr std::string_view name = "Body";
  // Only motion carries the defaulted mark, which lets the member be absent. The optional members
  // can be absent without it.
  static constexpr auto members =
      std::make_tuple(field("resume", &T::resume), field("approver", &T::approver), field("motion", &T::motion, defaulted),
                      field("trust", &T::trust), field("tool", &T::tool));
};

namespace j8::records {
namespace {

TEST(ResumeRef, ReadTable) {
  // Both spellings of a name fill the same member, so `threadId` with `thread_id` is a duplicate,
  // reported under the main spelling whichever came first. Unset members are left out on writing,
  // which is why `[null,"s"]` becomes an object with one member. The refusal of an unknown name
  // lists the aliases too.
  const RequestCase cases[] = {
      {R"({"threadId":"t1"})", R"({"threadId":"t1"})"},
      {R"({"thread_id":"t1"})", R"({"threadId":"t1"})"},
      {R"({"session_key":"s"})", R"({"sessionKey":"s"})"},
      {R"({"threadId":"t","sessionKey":"s"})", R"({"threadId":"t","sessionKey":"s"})"},
      {"{}", "{}"},
      {"[]", "{}"},
      {R"([null,"s"])", R"({"sessionKey":"s"})"},
      {R"(["t","s","x"])", "error: trailing characters"},
      {R"({"threadId":"a","thread_id":"b"})", "error: duplicate field `threadId`"},
      {R"({"thread_id":"a","threadId":"b"})", "error: duplicate field `threadId`"},
      {R"({"session_key":"a","sessionKey":"b"})", "error: duplicate field `sessionKey`"},
      {R"({"threadId":"a","fork":true})",
       "error: unknown field `fork`, expected one of `threadId`, `thread_id`, `sessionKey`, `session_key`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ResumeRef>(c.in), c.out) << c.in;
  EXPECT_EQ(path_of_failure<RequestBody>(R"({"resume":{"threadId":1}})"), "resume.threadId");
  EXPECT_FALSE(json::from_json<RequestBody>(R"({"resume":null})").resume.has_value());
}

TEST(ApproverBody, ReadTable) {
  // Both members are required in either form, so arrays of zero or one element are refused with
  // their length. A repeated label is reported before the missing pubkey, because the repeat is
  // met while members are still being read.
  const RequestCase cases[] = {
      {R"({"pubkey":"K","label":"phone","extra":1})", R"({"pubkey":"K","label":"phone"})"},
      {R"(["K","phone"])", R"({"pubkey":"K","label":"phone"})"},
      {R"({"pubkey":"K"})", "error: missing field `label`"},
      {"{}", "error: missing field `pubkey`"},
      {R"(["K"])", "error: invalid length 1, expected struct ApproverBody with 2 elements"},
      {"[]", "error: invalid length 0, expected struct ApproverBody with 2 elements"},
      {R"({"label":"a","label":"b"})", "error: duplicate field `label`"},
      {"null", "error: invalid type: null, expected struct ApproverBody"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ApproverBody>(c.in), c.out) << c.in;
}

TEST(RequestEnums, ReadTable) {
  // An enum may be a string or a map with one null-valued key. A null motion is refused even
  // though an absent one is fine, since the default applies only to absence. A second key in the
  // map gives `expected value` when reading from text.
  const RequestCase cases[] = {
      {"{}", R"({"resume":null,"approver":null,"motion":"fast","trust":null,"tool":null})"},
      {R"({"motion":{"fast":null}})", R"({"resume":null,"approver":null,"motion":"fast","trust":null,"tool":null})"},
      {R"({"motion":"smooth","trust":"ask","tool":"codex"})",
       R"({"resume":null,"approver":null,"motion":"smooth","trust":"ask","tool":"codex"})"},
      {R"({"motion":"Fast"})", "error: unknown variant `Fast`, expected `fast` or `smooth`"},
      {R"({"motion":null})", "error: expected value"},
      {R"({"motion":{"fast":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"tool":"gemini"})", "error: unknown variant `gemini`, expected `claude` or `codex`"},
      {R"({"trust":["full"]})", "error: expected value"},
      {R"({"trust":{"full":null,"ask":null}})", "error: expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<RequestBody>(c.in), c.out) << c.in;
  // The wrong type is met before the end of the object, so the path names pubkey although label is
  // missing as well.
  EXPECT_EQ(path_of_failure<RequestBody>(R"({"approver":{"pubkey":2}})"), "approver.pubkey");
  EXPECT_EQ(json::to_json_pretty(std::vector<TrustLevel>{TrustLevel::full, TrustLevel::ask}),
            "[\n  \"full\",\n  \"ask\"\n]");
  // With just two variants the refusal joins them with `or` instead of listing them after `one
  // of`.
  EXPECT_EQ(outcome<Placement>(R"("remote")"), "error: unknown variant `remote`, expected `target` or `hub`");
}

TEST(RememberedEntry, ReadTable) {
  // An unknown member is skipped in the object form, while the array form needs exactly the
  // address and the number, in that order.
  const RequestCase cases[] = {
      {R"({"addr":"192.168.1.5:7000","seen":1714564800,"x":0})", R"({"addr":"192.168.1.5:7000","seen":1714564800})"},
      {R"(["10.0.0.1:1",2])", R"({"addr":"10.0.0.1:1","seen":2})"},
      {R"(["10.0.0.1:1"])", "error: invalid length 1, expected struct RememberedEntry with 2 elements"},
      {R"({"addr":"a"})", "error: missing field `seen`"},
      {R"({"seen":1,"seen":2})", "error: duplicate field `seen`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<RememberedEntry>(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace j8::records
