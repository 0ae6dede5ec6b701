// The texts the session hooks hand the approval queue and the audit log.
#include <gtest/gtest.h>

#include "j8/daemon/core/sessions_wiring.hpp"
#include "base/records/audit_record.hpp"

namespace j8::daemon::core {
namespace {

TEST(SessionHooks, QuestionTexts) {
  // One slash and 149 letters make exactly 150 characters. The elided form keeps the first 27 and
  // the last 33, which leaves the 90 that the marker counts.
  const std::string folder150 = "/" + std::string(149, 'f');
  struct Case {
    std::string name;
    std::string folder;
    std::string title;
    std::optional<std::string> detail;
    std::string summary;
    std::string detail_out;
  };
  const std::string short_summary = "Gemini CLI in /w wants to: Run ls";
  // The detail limit is 7992 bytes without the dots, so the 7993-byte detail comes out as 7995
  // bytes: 7992 kept and three dots added. Invisible format characters must show as escapes in
  // both the summary and the detail.
  const std::vector<Case> cases{
      {"no detail: the summary", "/w", "Run ls", std::nullopt, short_summary, short_summary},
      {"a detail of 7992 bytes stays whole", "/w", "Run ls", std::string(7992, 'd'), short_summary,
       std::string(7992, 'd')},
      {"one more byte is cut", "/w", "Run ls", std::string(7993, 'd'), short_summary, std::string(7992, 'd') + "..."},
      {"format characters escaped", "/w", "Run \u202Els", std::string("a\u200Bb"),
       "Gemini CLI in /w wants to: Run \\u{202e}ls", "a\\u{200b}b"},
      {"a folder of 150 characters elided", folder150, "Run ls", std::nullopt,
       "Gemini CLI in " + folder150.substr(0, 27) +
           " \u2026[90 characters not shown; see the full request]\u2026 " + folder150.substr(150 - 33) +
           " wants to: Run ls",
       ""},
  };
  for (const auto& c : cases) {
    auto t = question_texts("k1", "p-1", "Gemini CLI", c.folder, c.title, c.detail);
    EXPECT_EQ(t.endpoint, "/v1/acp/sessions/k1/permissions/p-1") << c.name;
    EXPECT_EQ(t.summary, c.summary) << c.name;
    // An empty detail_out means that the case does not check the detail, as with the elided
    // folder.
    if (!c.detail_out.empty()) EXPECT_EQ(t.detail, c.detail_out) << c.name;
  }
  // A folder of 100 characters shows whole.
  const std::string folder100 = "/" + std::string(99, 'g');
  EXPECT_NE(question_texts("k", "p", "A", folder100, "t", std::nullopt).summary.find(folder100), std::string::npos);
}

// Only the exact lower-case words "ended" and "killed" give a record. Other session events and
// other spellings must give none, so the table has both.
TEST(SessionHooks, SessionEndRecords) {
  records::SessionSummary s;
  s.key = "0123456789abcdef";
  s.provider_id = "gemini";
  s.cwd = "/w";
  s.mode = records::SessionMode::plan;
  s.started_by = "laptop";
  s.created_at = 1000;
  struct Case {
    std::string word;
    std::optional<std::string> decision;
  };
  for (const auto& c : std::vector<Case>{{"ended", "session-end"},
                                         {"killed", "session-killed"},
                                         {"start", std::nullopt},
                                         {"resume", std::nullopt},
                                         {"fork", std::nullopt},
                                         {"delete", std::nullopt},
                                         {"Ended", std::nullopt},
                                         {"KILLED", std::nullopt}}) {
    auto r = session_end_record(c.word, s, 1500);
    // Stops the test on a mismatch. Past the next line both optionals are known to be set, which
    // makes reading c.decision valid.
    ASSERT_EQ(r.has_value(), c.decision.has_value()) << c.word;
    if (!r) continue;
    EXPECT_EQ(r->decision, *c.decision);
    EXPECT_EQ(r->method, "SESSION");
    EXPECT_EQ(r->endpoint, "/v1/acp/sessions/0123456789abcdef");
    EXPECT_EQ(r->scope, "agents");
    EXPECT_EQ(r->caller_node, "laptop");
    EXPECT_EQ(r->status, 200);
    // The summary has no profile yet, and the account shows as a dash.
    EXPECT_EQ(r->result, "provider=gemini folder=/w mode=plan account=-");
    // The end at 1500 less created_at 1000 gives 500. With an end of 10, below, the difference
    // would be negative and the record must say 0.
    EXPECT_EQ(r->duration_ms, 500u);
  }
  // A clock set back: no negative duration.
  EXPECT_EQ(session_end_record("ended", s, 10)->duration_ms, 0u);
  // A long result is cut at a character boundary.
  s.profile = "acct";
  // The head is 23 bytes, so 376 letters x follow and fill 399 bytes. The two-byte é then takes
  // bytes 400 and 401, across the 400-byte limit.
  const std::string head = "provider=gemini folder=";
  s.cwd = std::string(400 - head.size() - 1, 'x') + "\u00e9" + std::string(50, 'y');
  auto cut = session_end_record("ended", s, 1500)->result;
  // The é must go as a whole, since keeping its first byte would leave broken UTF-8. That leaves
  // 399 bytes and the three dots.
  EXPECT_EQ(cut, head + std::string(400 - head.size() - 1, 'x') + "...");
}

}  // namespace
}  // namespace j8::daemon::core
