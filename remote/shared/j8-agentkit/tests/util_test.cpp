/*
 * Pins down the small text helpers the kit uses for versions, home folders, timestamps, path keys
 * and model names, mostly by tables of input and expected result. Each loop passes one row to the
 * helper, and SCOPED_TRACE names that row when a check fails. EXPECT lets the remaining rows run,
 * while ASSERT ends the test where going on would read a value that is not there. The home folder
 * is an argument, so the expected paths do not depend on the machine.
 */
#include "remote/shared/j8-agentkit/src/util.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace j8::agentkit {
namespace {

// One row of the version table. Empty parts mean that no version is found; matched is the piece of
// the text taken as the version, without a leading v but with its suffix.
struct VersionCase {
  std::string_view text;
  std::optional<std::vector<std::uint64_t>> parts;
  std::string_view matched;
  std::optional<std::string_view> suffix;
};

// The first dotted number wins, so "tool 7 built from 1.4 and 2.0" gives 1.4. A lone number, an
// empty part or a letter other than v right before the digits gives none, and so does a part of 19
// digits, although it would fit 64 bits. A suffix ends before a trailing dot, and a bare plus sign
// is not part of the match.
TEST(ParseVersion, Table) {
  const VersionCase cases[] = {
      {"v1.2.3", std::vector<std::uint64_t>{1, 2, 3}, "1.2.3", std::nullopt},
      {"version 2.1.0", std::vector<std::uint64_t>{2, 1, 0}, "2.1.0", std::nullopt},
      {"codex-cli 0.169.0", std::vector<std::uint64_t>{0, 169, 0}, "0.169.0", std::nullopt},
      {"2.1.328 (Claude Code)", std::vector<std::uint64_t>{2, 1, 328}, "2.1.328", std::nullopt},
      {"x1.2", std::nullopt, "", std::nullopt},
      {"42", std::nullopt, "", std::nullopt},
      {"1..2", std::nullopt, "", std::nullopt},
      {"1234567890123456789.2", std::nullopt, "", std::nullopt},
      {"2026.10.14-941492e", std::vector<std::uint64_t>{2026, 10, 14}, "2026.10.14-941492e", "941492e"},
      {"1.2.3-beta.", std::vector<std::uint64_t>{1, 2, 3}, "1.2.3-beta", "beta"},
      {"1.2.3+", std::vector<std::uint64_t>{1, 2, 3}, "1.2.3", std::nullopt},
      {"tool 7 built from 1.4 and 2.0", std::vector<std::uint64_t>{1, 4}, "1.4", std::nullopt},
      {"V3.0", std::vector<std::uint64_t>{3, 0}, "3.0", std::nullopt},
      {"", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_version(c.text);
    ASSERT_EQ(v.has_value(), c.parts.has_value());
    // Both sides are empty here, as the assertion above holds, so past this line c.parts can be
    // dereferenced.
    if (!v) continue;
    EXPECT_EQ(v->parts, *c.parts);
    EXPECT_EQ(v->text, c.matched);
    EXPECT_EQ(v->suffix, c.suffix ? std::optional<std::string>(*c.suffix) : std::nullopt);
  }
}

TEST(VersionAtLeast, Table) {
  struct Case {
    std::string_view installed, minimum;
    bool expected;
  } cases[] = {
      {"2.1", "2.1.0", true},   {"2.1.0", "2.1", true},      {"2.0.99", "2.1.0", false},
      {"2.1.0", "nothing", false}, {"v2.1.0", " 2.1.0 ", true}, {"2.1.0-beta", "2.1.0", true},
      {"10.0", "9.99", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " >= " + std::string(c.minimum));
    auto v = parse_version(c.installed);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at_least(c.minimum), c.expected);
  }
}

// Surrounding blanks and quotes are stripped first. Only a home mark that stands alone or is
// followed by a slash is replaced, so ~bob/x and $HOME\x stay as they are. In "~//abs" the rest
// after the first slash is itself absolute, and it replaces the home.
TEST(ExpandHome, Table) {
  const std::filesystem::path home = "/home/u";
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"~", "/home/u"},
      {"$HOME", "/home/u"},
      {"${HOME}", "/home/u"},
      {"%USERPROFILE%", "/home/u"},
      {"~/x", "/home/u/x"},
      {"\"~/x\"", "/home/u/x"},
      {"'~/x'", "/home/u/x"},
      {"$HOME/.codex-work", "/home/u/.codex-work"},
      {"${HOME}/a/b", "/home/u/a/b"},
      {"~bob/x", "~bob/x"},
      {"$HOME\\x", "$HOME\\x"},
      {"~//abs", "/abs"},
      {"  /opt/x  ", "/opt/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_home(c.text, home).string(), c.expected);
  }
}

// The home must match whole path components: /home/user2/x begins with the letters of /home/u but
// lies outside it.
TEST(TildePath, Table) {
  const std::filesystem::path home = "/home/u";
  struct Case {
    std::string_view path, expected;
  } cases[] = {
      {"/home/u", "~"},
      {"/home/u/", "~"},
      {"/home/u/.npm-global/bin/codex", "~/.npm-global/bin/codex"},
      {"/home/user2/x", "/home/user2/x"},
      {"/usr/bin/gh", "/usr/bin/gh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tilde_path(c.path, home), c.expected);
  }
}

TEST(Texts, TruncateAndFirstLine) {
  // The limit counts characters, not bytes: two characters of two bytes each keep four of the six
  // bytes.
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  // Lines of white space are skipped and the line found is trimmed before it is cut to five
  // characters.
  EXPECT_EQ(first_nonempty_line("\n  \n  hello world \nnext", 5), "hello");
  EXPECT_EQ(first_nonempty_line(" \n\t\n", 5), std::nullopt);
}

// A time without a zone is read as UTC, and an offset is subtracted: -0130 adds 90 minutes,
// 5400000 ms. Digits past the milliseconds are dropped. Days are not checked against the month, so
// February 30 runs on to March 2, 60 days after the epoch. Second 60 is accepted, hour 24 and
// month 13 are not.
TEST(ParseRfc3339, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01 00:00:01.5", 1500},
      {"1970-01-01T00:00:00+01:00", -3600000},
      {"1970-01-01T00:00:00-0130", 5400000},
      {"1970-01-01T00:00:00.1234Z", 123},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T00:00:00.", std::nullopt},
      {"1970-02-30T00:00:00Z", 60 * 86400000LL},
      {"1969-12-31T23:59:59Z", -1000},
      {"2025-06-01t12:00:00z", 1748779200000},
      {"1970-01-01T00:00:60Z", 60000},
      {"1970-01-01T00:00:00Zx", std::nullopt},
      {"1970-01-01T24:00:00Z", std::nullopt},
      {"1970-13-01T00:00:00Z", std::nullopt},
      {"1970-01-01X00:00:00Z", std::nullopt},
      {"short", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms);
  }
}

// Small numbers are seconds and large ones already milliseconds, so 1700000000 and 1700000000000
// mean the same instant. Fractions are cut toward zero before scaling: -2.5 gives -2000. A number
// too large for the result is held at the greatest 64-bit signed value, while a string of digits
// that overflows gives nothing.
TEST(RecordTimestamp, Table) {
  struct Case {
    std::string_view json;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1700000000", 1700000000000},
      {"1700000000000", 1700000000000},
      {"\"1700000000\"", 1700000000000},
      {"\"+5\"", 5000},
      {"\"-\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"12a\"", std::nullopt},
      {"\"99999999999999999999\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"1.9", 1000},
      {"-2.5", -2000},
      {"18446744073709551615", 9223372036854775807},
      {"\"1970-01-01T00:00:01Z\"", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(record_timestamp_ms(boost::json::parse(c.json)), c.ms);
  }
}

TEST(PathKeys, Table) {
  EXPECT_EQ(normalize_lexically("/a/./b/../c").string(), "/a/c");
  // A parent step that climbs above a relative start is kept, whereas at the root it has nowhere
  // to go and vanishes.
  EXPECT_EQ(normalize_lexically("a/../../b").string(), "../b");
  EXPECT_EQ(normalize_lexically("/..").string(), "/");
  // Trailing slashes are dropped except for the root itself, and lowering reaches beyond ASCII, as
  // the accented capital shows.
  struct Case {
    std::string_view path;
    bool lower;
    std::string_view key;
  } keys[] = {
      {"/", false, "/"},
      {"/Work/", false, "/Work"},
      {"C:\\Work\\", true, "c:/work"},
      {"/\xc3\x89t\xc3\xa9", true, "/\xc3\xa9t\xc3\xa9"},
      {"/Work//", false, "/Work"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_path_key(c.path, c.lower), c.key);
  }
  // A folder contains itself and ends at a component boundary, so C:/workshop is not in C:/work.
  // The root contains /any/thing though its key already ends in a slash.
  struct Within {
    std::string_view path, folder;
    bool lower, expected;
  } within[] = {
      {"C:/work/a", "C:/work", true, true},  {"C:/workshop", "C:/work", true, false},
      {"/any/thing", "/", false, true},      {"/Work/a", "/work", false, false},
      {"/Work/a", "/work", true, true},      {"/work", "/work/", false, true},
  };
  for (const auto& c : within) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.folder));
    EXPECT_EQ(path_within_folder(c.path, c.folder, c.lower), c.expected);
  }
}

TEST(ClaudeModels, AliasesInOrderWithOneDefault) {
  auto models = claude_model_aliases();
  // The size is asserted first because models[3] is read below.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].id, "default");
  EXPECT_TRUE(models[0].is_default);
  EXPECT_EQ(models[3].label, "Haiku");
}

}  // namespace
}  // namespace j8::agentkit
