/*
 * Checks that a change note's id is derived from its text alone and that the feed adds each text
 * once and stays bounded. Ids are compared with known SHA-256 digests and with one that Python
 * computes at run time.
 */
#include <gtest/gtest.h>

#include "base/records/change_notes.hpp"
#include "base/records/tests/helpers.hpp"

namespace j8::records {
namespace {

using namespace std::chrono;

TEST(ChangeNotes, Ids) {
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(change_note_id("abc"), "ba7816bf8f01cfea");
  // SHA-256("") begins e3b0c44298fc1c14.
  EXPECT_EQ(change_note_id(""), "e3b0c44298fc1c14");
  // Checked against Python: a text whose digest begins with a zero byte.
  const std::string py = testing::run_filter(
      "/usr/bin/python3 -c 'import hashlib\n"
      "for i in range(100000):\n"
      "  t=\"change %d\" % i\n"
      "  d=hashlib.sha256(t.encode()).digest()\n"
      "  if d[0]==0:\n"
      "    print(t); print(\"%x\" % int.from_bytes(d[:8],\"big\")); break'",
      "");
  auto nl = py.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string text = py.substr(0, nl);
  // The output is the text, a newline, the id and a newline, so the length leaves out the final
  // newline.
  const std::string id = py.substr(nl + 1, py.size() - nl - 2);
  EXPECT_EQ(change_note_id(text), id);
  // The id is a number in hex without padding, so a leading zero byte shortens it from 16 digits
  // to at most 14.
  EXPECT_LE(id.size(), 14u);
}

TEST(ChangeNotes, Feed) {
  // The 999 ms must be cut off, not rounded up to second 31.
  const auto t0 = sys_days{2024y / 5 / 1} + 12h + 30s + 999ms;
  EXPECT_EQ(rfc3339_seconds(t0), "2024-05-01T12:00:30Z");
  ChangeFeed feed;
  std::vector<std::string> none;
  feed.add_changes(none, t0);
  EXPECT_TRUE(feed.notes().empty());
  std::vector<std::string> first{"claude signed out", "codex updated", "claude signed out"};
  feed.add_changes(first, t0);
  ASSERT_EQ(feed.notes().size(), 2u);
  EXPECT_EQ(json::to_json(feed.notes()[0]),
            R"({"id":")" + change_note_id("claude signed out") + R"(","text":"claude signed out","ts":"2024-05-01T12:00:30Z"})");
  // The same text later adds nothing.
  feed.add_changes(std::vector<std::string>{"codex updated"}, t0 + 1h);
  EXPECT_EQ(feed.notes().size(), 2u);
  EXPECT_EQ(feed.notes()[1].ts, "2024-05-01T12:00:30Z");

  ChangeFeed many;
  std::vector<std::string> texts;
  // Sixty texts against a limit of 50 drop the oldest ten, "change 0" to "change 9".
  for (int i = 0; i < 60; ++i) texts.push_back("change " + std::to_string(i));
  many.add_changes(texts, t0);
  ASSERT_EQ(many.notes().size(), 50u);
  EXPECT_EQ(many.notes().front().text, "change 10");
  EXPECT_EQ(many.notes().back().text, "change 59");
}

}  // namespace
}  // namespace j8::records
