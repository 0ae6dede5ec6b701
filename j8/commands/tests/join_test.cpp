/*
 * Checks what the join command asks for and what it prints. Request arguments go through
 * join_request_body, which gives a JSON body or throws a message for the person. Answers, written
 * here as literals, go through two text functions, each with a plain and a JSON form. The outcome
 * also carries a number that goes with the state.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/error/error.hpp"
#include "base/json/writer.hpp"
#include "j8/commands/join.hpp"

namespace {

using namespace j8::commands;

std::string body_or_error(j8::cli::RequestArgs a) {
  try {
    return j8::json::write_compact(join_request_body(a));
  } catch (const j8::Error& e) {
    return e.what();
  }
}

TEST(JoinCommand, RequestBodyChecks) {
  // Base64 of 32 bytes is 43 characters and one "=", so the 43-character cut below loses the
  // padding and is refused.
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  j8::cli::RequestArgs base;
  base.device = "pc";
  // The blanks around the key and the label are trimmed off in the expected body. A stream client
  // id is not trimmed: " tv" is refused.
  base.pubkey = " " + key + " ";
  base.label = " laptop ";
  struct Case {
    std::function<void(j8::cli::RequestArgs&)> edit;
    std::string expected;
  } cases[] = {
      {[](auto&) {}, R"({"approver":{"pubkey":")" + key + R"(","label":"laptop"},"streaming":false,"trust":"ask"})"},
      {[](auto& a) { a.trust = j8::cli::JoinTrust::Full; a.streaming = true; a.stream_client_id = "tv-1"; },
       R"({"approver":{"pubkey":")" + key + R"(","label":"laptop"},"streaming":true,"trust":"full","stream_client_id":"tv-1"})"},
      {[&](auto& a) { a.pubkey = key.substr(0, 43); },
       "--pubkey must be an ed25519 public key: 32 bytes, base64 (the public half only)"},
      {[](auto& a) { a.pubkey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; },
       "--pubkey must be an ed25519 public key: 32 bytes, base64 (the public half only)"},
      {[](auto& a) { a.label = "   "; }, "--label must be 1 to 64 characters"},
      {[](auto& a) { a.label = std::string(65, 'x'); }, "--label must be 1 to 64 characters"},
      {[](auto& a) {
         a.label.clear();
         // This character takes two bytes in UTF-8, so the label is 128 bytes long. That it passes
         // shows the limit of 64 counts characters, not bytes.
         for (int i = 0; i < 64; ++i) a.label += "\xc3\xa9";
       },
       "ok"},
      {[](auto& a) { a.stream_client_id = " tv"; }, "--stream-client-id must be 1 to 128 of A-Z a-z 0-9 . _ -"},
      {[](auto& a) { a.stream_client_id = std::string(129, 'a'); },
       "--stream-client-id must be 1 to 128 of A-Z a-z 0-9 . _ -"},
  };
  for (auto& c : cases) {
    // Each case edits its own copy, so one bad field does not carry over into the next case.
    auto a = base;
    c.edit(a);
    std::string got = body_or_error(a);
    if (c.expected == "ok") {
      // Here "ok" asks only for a JSON body, told from an error message by its opening brace.
      EXPECT_EQ(got.front(), '{') << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Code 0 goes with approved, 1 with a failure or an unexpected state, 2 with a request that ran
// out of time. Only strings in "kept" count, so [1,"run","control"] prints as run, control. The
// JSON form adds an empty "kept" to a result that has none.
TEST(JoinCommand, OutcomeTexts) {
  struct Case {
    std::string answer;
    bool json;
    std::optional<std::string> text;
    int code;
  } cases[] = {
      {R"({"state":"pending"})", false, std::nullopt, 0},
      {R"({"id":"a","state":"approved","result":{"approver_fingerprint":"f","trust":"full","stream_preauthorised":true,"kept":[1,"run","control"]}})",
       false,
       "Approved. pc now trusts this computer (access: full).\nApprover key: f\nNot granted (the owner blocked these "
       "there): run, control.\nJ8 Dirure pairing is pre-authorised for 10 minutes.",
       0},
      {R"({"state":"approved"})", false, "Approved. pc now trusts this computer (access: ?).", 0},
      {R"({"state":"failed","message":"locked: the kill switch is engaged on mac"})", false,
       "locked: the kill switch is engaged on mac\nRelease the kill switch at that computer (`j8 kill off` there), "
       "then try again.",
       1},
      {R"({"state":"failed"})", false, "Failed: no reason was given", 1},
      {R"({"state":"timed_out"})", false, "Nobody confirmed at pc in time. Nothing was changed.", 2},
      {R"({"state":"expired"})", true, R"({"state":"expired"})", 2},
      {R"({})", false, "Unexpected state ; treating it as not approved.", 1},
      {R"({"state":"in_progress","id":"x","result":{}})", true, R"({"state":"in_progress","id":"x","result":{"kept":[]}})", 1},
  };
  for (auto& c : cases) {
    auto out = render_join_outcome("pc", boost::json::parse(c.answer), c.json);
    // This has to stop the test on a mismatch, because the text is dereferenced below. The pending
    // row has no text and is skipped next, so its code is not compared.
    ASSERT_EQ(out.has_value(), c.text.has_value()) << c.answer;
    if (!out) continue;
    EXPECT_EQ(out->text, *c.text) << c.answer;
    EXPECT_EQ(out->code, c.code) << c.answer;
  }
}

TEST(JoinCommand, StartedTexts) {
  // The code is a string, not a number, so its leading zero survives.
  auto answer = boost::json::parse(R"({"id":"0011","code":"048213","expires_in_s":120,"approver_fingerprint":"fp"})");
  EXPECT_EQ(format_join_started("pc", answer, true), R"({"id":"0011","code":"048213","expires_in_s":120,"approver_fingerprint":"fp"})");
  EXPECT_EQ(format_join_started("pc", boost::json::parse("{}"), false),
            "Asked pc to trust this computer.\n\n    Code: ?\n    Id:   ?\n\nThe person at pc will see a prompt with "
            "this code and confirms with the computer's sign-in.");
}

}  // namespace
