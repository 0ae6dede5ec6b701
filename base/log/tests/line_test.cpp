/*
 * Pins the exact text of log lines: timestamp, level column, target, message and fields. The tests
 * hand a fixed time to append_timestamp or format_line and compare whole strings, so no clock,
 * filter or sink takes part. A change of even one blank in the line format fails here.
 */
#include "base/log/line.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono;
using j8::log::Level;

namespace {

// sys_days counts whole days from 1970-01-01 in UTC, so no time zone enters the sum: that day plus
// 7 microseconds prints as 00:00:00.000007Z.
system_clock::time_point at(sys_days day, microseconds since_midnight) {
  return system_clock::time_point(day) + since_midnight;
}

TEST(Line, TimestampsInUtcWithMicroseconds) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  const Case cases[] = {
      {at(2026y / 12 / 16, hours(1) + minutes(27) + seconds(57) + microseconds(123456)),
       "2026-12-16T01:27:57.123456Z"},
      {at(2024y / 2 / 29, hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
       "2024-02-29T23:59:59.999999Z"},
      {at(1970y / 1 / 1, microseconds(7)), "1970-01-01T00:00:00.000007Z"},
      // Sub-microsecond parts are cut, not rounded into the next second.
      {at(2030y / 1 / 1, seconds(1)) + nanoseconds(999), "2030-01-01T00:00:01.000000Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    j8::log::append_timestamp(out, c.t);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Line, ExactFormWithFields) {
  const auto t = at(2026y / 12 / 16, hours(1) + minutes(27) + seconds(57) + microseconds(123456));
  // A named variable, because a text field keeps only a pointer to its value; a temporary string
  // would be gone before format_line reads it in a later statement.
  const std::string text = "text";
  const int n = 5;
  const j8::log::Field fields[] = {j8::log::field("key", text), j8::log::field("n", n)};
  EXPECT_EQ(j8::log::format_line(t, Level::info, "j8::daemon", "message", fields, 2),
            "2026-12-16T01:27:57.123456Z  INFO j8::daemon: message key=\"text\" n=5\n");
}

// INFO and WARN get one more blank in front, so the target starts at the same column for each
// level.
TEST(Line, LevelsInFiveColumns) {
  const auto t = at(2026y / 1 / 2, seconds(3));
  struct Case {
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {Level::trace, "2026-01-02T00:00:03.000000Z TRACE t: m\n"},
      {Level::debug, "2026-01-02T00:00:03.000000Z DEBUG t: m\n"},
      {Level::info, "2026-01-02T00:00:03.000000Z  INFO t: m\n"},
      {Level::warn, "2026-01-02T00:00:03.000000Z  WARN t: m\n"},
      {Level::error, "2026-01-02T00:00:03.000000Z ERROR t: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(j8::log::format_line(t, c.level, "t", "m", nullptr, 0), c.line);
}

TEST(Line, FieldValuesInDebugForm) {
  const auto t = at(2026y / 1 / 1, seconds(0));
  const std::string quote = "say \"hi\"\\ \n\t\x01 ünï";
  const std::filesystem::path path = "/tmp/a b";
  // Pointers are not stored by value, so the field refers to this variable itself and not just to
  // its characters.
  const char* literal = "lit";
  const std::string_view view = "v";
  const std::string addr = "127.0.0.1:7313";
  // The temporaries true, 0.5 and -3 may end with this statement, since scalars are copied into
  // the field.
  const j8::log::Field fields[] = {
      j8::log::field("q", quote),    j8::log::field("p", path),       j8::log::field("l", literal),
      j8::log::field("v", view),     j8::log::field("b", true),       j8::log::field("f", 0.5),
      j8::log::field("neg", -3),     j8::log::display_field("addr", addr),
  };
  const std::string line = j8::log::format_line(t, Level::warn, "t", "m", fields, std::size(fields));
  EXPECT_EQ(line,
            "2026-01-01T00:00:00.000000Z  WARN t: m q=\"say \\\"hi\\\"\\\\ \\n\\t\\u{1} ünï\" p=\"/tmp/a b\" "
            "l=\"lit\" v=\"v\" b=true f=0.5 neg=-3 addr=127.0.0.1:7313\n");
}

}  // namespace
