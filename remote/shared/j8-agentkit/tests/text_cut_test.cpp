#include "remote/shared/j8-agentkit/src/records/text_cut.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/read_error.hpp"
#include "remote/shared/j8-agentkit/src/readers/claude_cli.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

// `line` read `piece` bytes at a time, the cut running after every read.
std::string cut_after_each(JsonTextCut& cut, std::string_view line, std::size_t piece) {
  std::string buffer;
  for (std::size_t at = 0; at < line.size(); at += piece) {
    buffer.append(line.substr(at, piece));
    buffer.resize(cut.shrink(buffer.data(), buffer.size()));
  }
  cut.reset();
  return buffer;
}
// `line` read in two pieces, the first `at` bytes long.
std::string cut_at(JsonTextCut& cut, std::string_view line, std::size_t at) {
  std::string buffer(line.substr(0, at));
  buffer.resize(cut.shrink(buffer.data(), buffer.size()));
  buffer.append(line.substr(at));
  cut.reset();
  return buffer;
}

bool reads(std::string_view line) {
  try {
    (void)read_transcript_line(line);
    return true;
  } catch (const json::ReadError&) {
    return false;
  }
}

ClaudeAccum folded(std::string_view line, bool keep_previews) {
  ClaudeAccum a;
  fold_claude_record(a, line, false, keep_previews);
  return a;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Characters of every kind a text holds (escapes, a surrogate pair, UTF-8 of
// two, three and four bytes), with a line break early and late.
const std::string kMixed = "ab\\n\\\"c\\u00e9d\\ud83d\\ude00 \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\\t\\\\/\\/ x";

std::string user_line(std::string_view content_json, std::string_view extra = "") {
  return std::string(R"({"type":"user","sessionId":"s1","cwd":"/w","timestamp":"2026-01-02T03:04:05.000Z",)") +
         std::string(extra) + R"("message":{"role":"user","model":"m","content":)" + std::string(content_json) + "}}";
}

// Long texts of transcript lines, each read in pieces cut at every place: the
// summary is the line's whole summary, and a line is cut short exactly when
// a text it has was free to cut.
TEST(JsonTextCut, SummariesOfCutLinesAreTheWholeLines) {
  const std::string mixed = repeated(kMixed, 120);  // about 4,000 bytes
  const std::string blank = repeated(" \\n\\u3000\xc2\xa0", 200);
  struct Case {
    std::string name, line;
    bool shorter;
  };
  const std::vector<Case> cases{
      {"a first prompt", user_line("\"" + mixed + "\""), true},
      {"a first prompt after white space", user_line("\"" + blank + mixed + "\""), true},
      {"a prompt of white space alone", user_line("\"" + blank + blank + "\""), false},
      {"the text blocks of an answer",
       R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":")" + mixed +
           R"("},{"type":"text","text":")" + mixed + "\"}]}}",
       true},
      {"blocks joined into a prompt",
       user_line(R"([{"type":"text","text":"short"},{"type":"text","text":")" + mixed + "\"}]"), true},
      {"a member not kept", user_line("\"hi\"", R"("toolUseResult":{"stdout":")" + mixed + "\"},"), true},
      {"a kept member whole", user_line("\"hi\"", R"("gitBranch":")" + mixed + "\",") , false},
      {"a kept member deeper down", user_line("\"hi\"", R"("x":{"model":")" + mixed + "\"},"), false},
      {"a name with an escape", user_line("\"hi\"", R"("cw\u0064":")" + mixed + "\",") , false},
      {"array elements", user_line("\"hi\"", R"("x":[")" + mixed + "\"],"), false},
      {"a title", R"({"type":"summary","summary":")" + mixed + "\"}", true},
      {"an escape that is not one", user_line("\"" + mixed + "\\x" + mixed + "\""), true},
      {"a lone trailing surrogate", user_line("\"" + mixed + "\\udc00" + mixed + "\""), true},
      {"a leading surrogate alone", user_line("\"" + mixed + "\\ud800\\u0041" + mixed + "\""), true},
      {"bad UTF-8", user_line("\"" + mixed + "\xc3(" + mixed + "\""), true},
      {"an overlong UTF-8 form", user_line("\"" + mixed + "\xe0\x80\xaf" + mixed + "\""), true},
      {"a control character", user_line("\"" + mixed + "\x01" + mixed + "\""), true},
      {"an unfinished string", user_line("\"" + mixed), true},
      {"a member twice after a cut one", user_line("\"" + mixed + "\"", R"("cwd":"/v",)"), true},
  };
  auto cut = claude_line_cut();
  for (const auto& c : cases) {
    const bool whole_reads = reads(c.line);
    for (bool previews : {false, true}) {
      const ClaudeAccum whole = folded(c.line, previews);
      // Every place in the texts' repeated pieces (45 and 8 bytes long).
      for (std::size_t at = 1; at < c.line.size(); at += at + 200 < c.line.size() ? 11 : 1) {
        std::string line = cut_at(cut, c.line, at);
        ASSERT_EQ(reads(line), whole_reads) << c.name << " cut at " << at;
        ASSERT_TRUE(folded(line, previews) == whole) << c.name << " cut at " << at;
      }
      for (std::size_t piece : {1, 3, 7, 64}) {
        std::string line = shrunk_in_pieces(cut, c.line, piece);
        ASSERT_TRUE(folded(line, previews) == whole) << c.name << " in pieces of " << piece;
        if (piece == 64) EXPECT_EQ(line.size() < c.line.size() - 1000, c.shorter) << c.name;
      }
    }
  }
}

// What a cut keeps of a value: up to its first visible character, then as
// many more as asked, on to the next visible one; a string that has no
// such character, or ends first, whole.
TEST(JsonTextCut, ValuesKeepTheirHeads) {
  struct Case {
    std::string line, cut;
  };
  const std::vector<Case> cases{
      {R"({"a":"  xyzw.........","k":"xyzw....."})", R"({"a":"  xyzw","k":"xyzw....."})"},
      {R"({"a":"x  y z","b":"x   "})", R"({"a":"x  y","b":"x   "})"},
      {R"({"a":"\u00e9\n\t\"..."})", R"({"a":"\u00e9\n\t\""})"},
      {R"({"a":"ab"})", R"({"a":"ab"})"},
      {R"({"a" : "abcdef", "b":["abcdef"], "abcdef":1})", R"({"a" : "abcd", "b":["abcdef"], "abcdef":1})"},
      {R"({"a":{"k":"abcdef"},"c":"abcdef\u12)", R"({"a":{"k":"abcdef"},"c":"abcd\u12)"},
      {R"({"a":"abcd\u12G4ef"})", R"({"a":"abcd\u12G4ef"})"},
  };
  JsonTextCut cut({"k"}, 3);
  for (const auto& c : cases) {
    for (std::size_t piece : {1, 2, 5, 1000}) {
      EXPECT_EQ(cut_after_each(cut, c.line, piece), c.cut) << c.line << " in pieces of " << piece;
    }
  }
}

// Transcript lines of megabytes read through a cut: one whose long texts
// may be cut needs no buffer of its size, one with a kept member of
// megabytes comes whole, the offsets count every byte, and the lines
// around them are as written.
TEST(JsonTextCut, ReadersCutLongLinesAndCountTheirBytes) {
  testing::TempDir t;
  const std::string big = repeated(kMixed, 80000);  // about 2.6 MB
  const std::string first = user_line("\"hello\"");
  const std::string long_line = user_line(R"([{"type":"text","text":")" + big + "\"}]", R"("toolUseResult":")" + big + "\",");
  const std::string kept_long = user_line("\"hi\"", R"("gitBranch":")" + big + "\",");
  const std::string last = user_line("\"bye\"");
  testing::write_file(t / "t.jsonl", first + "\n" + long_line + "\r\n" + kept_long + "\n" + last + "\n");
  SafeReadSettings s;
  auto file = safe_open_lines(s, t / "t.jsonl");
  auto cut = claude_line_cut();
  LineReader r(file, 0, &cut);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  while (auto line = r.next_line_view()) got.emplace_back(std::string(line->first), line->second);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].first, first);
  // What the last read brought is left whole: less than a buffer.
  EXPECT_LT(got[1].first.size(), 600u * 1024);
  EXPECT_EQ(got[2].first, kept_long);
  EXPECT_EQ(got[3].first, last);
  const std::uint64_t ends[] = {first.size() + 1, first.size() + long_line.size() + 3,
                                first.size() + long_line.size() + kept_long.size() + 4,
                                first.size() + long_line.size() + kept_long.size() + last.size() + 5};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].second, ends[i]) << "line " << i;
  for (bool previews : {false, true}) {
    EXPECT_TRUE(folded(got[1].first, previews) == folded(long_line, previews));
  }
  EXPECT_TRUE(folded(got[1].first, true).first_prompt);
}

}  // namespace
}  // namespace j8::agentkit
