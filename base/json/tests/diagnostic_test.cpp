/*
 * Checks the debug text of js::Debug, compact on one line and pretty with one member to a line,
 * and the record name that a read failure quotes. The Record specialization for Peer has to stand
 * before the from_json call that uses it, so the anonymous namespace closes and reopens around it.
 */
#include <gtest/gtest.h>

#include "base/json/diagnostic.hpp"
#include "base/json/record.hpp"

namespace {

namespace js = j8::json;

// Mixes the ways to make a member: text is quoted and its inner quotes escaped, raw goes in as it
// stands, so 404 has no quotes, and value renders a JSON tree, so a null comes out as Null.
js::Debug api_failure(const boost::json::value& extra) {
  return js::Debug::record("ApiFailure", {{"device", js::Debug::text("mac")},
                                          {"status", js::Debug::raw("404")},
                                          {"code", js::Debug::text("not_found")},
                                          {"message", js::Debug::text("no \"x\"")},
                                          {"extra", js::Debug::value(extra)}});
}

TEST(Diagnostic, Forms) {
  EXPECT_EQ(api_failure(nullptr).compact(),
            R"(ApiFailure { device: "mac", status: 404, code: "not_found", message: "no \"x\"", extra: Null })");
  EXPECT_EQ(api_failure(nullptr).pretty(), R"(ApiFailure {
    device: "mac",
    status: 404,
    code: "not_found",
    message: "no \"x\"",
    extra: Null,
})");
  EXPECT_EQ(api_failure(js::parse_value(R"({"a":[1,2.5],"b":"t"})")).compact(),
            R"(ApiFailure { device: "mac", status: 404, code: "not_found", message: "no \"x\"", )"
            R"(extra: Object {"a": Array [Number(1), Number(2.5)], "b": String("t")} })");
  EXPECT_EQ(js::Debug::value(js::parse_value(R"({"a":[true]})")).pretty(), R"(Object {
    "a": Array [
        Bool(true),
    ],
})");
  EXPECT_EQ(js::Debug::tuple("Refusal", {js::Debug::text("say \"no\"\n")}).compact(), R"(Refusal("say \"no\"\n"))");
  // A tuple without elements is its bare name, with no parentheses.
  EXPECT_EQ(js::Debug::tuple("SourceChanged", {}).compact(), "SourceChanged");
  EXPECT_EQ(js::Debug::record("Failed", {{"args", js::Debug::list({js::Debug::text("status")})},
                                         {"stderr", js::Debug::text("")}})
                .compact(),
            R"(Failed { args: ["status"], stderr: "" })");
}

struct Peer {
  std::string name;
};

}  // namespace

template <>
struct j8::json::Record<Peer> {
  static constexpr std::string_view name = "Peer";
  static constexpr auto members = std::make_tuple(field("name", &Peer::name));
};

namespace {

TEST(Diagnostic, RecordExpectationNames) {
  try {
    // The text is six bytes with its quotes, so the failure stands at column 6, the closing quote.
    js::from_json<Peer>(R"("peer")");
    ADD_FAILURE();
  } catch (const js::ReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: string \"peer\", expected struct Peer at line 1 column 6");
  }
}

}  // namespace
