/*
 * Checks how the usage settings are read from disk, written back and changed by a request body.
 * Loading replaces or drops single values it cannot use, but a wrong type, a repeated key or
 * broken syntax gives the defaults. Merging is strict: it answers with either new settings or a
 * refusal text. The file tests each work in their own temporary folder and share no state.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/json/writer.hpp"
#include "j8/daemon/usage/settings.hpp"

namespace j8::daemon::usage {
namespace {

std::string view_text(const UsageSettings& s) { return json::write_compact(s.view()); }

// The temporary stream truncates the file and closes at the end of the statement, so the load that
// follows sees the whole new text.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(UsageSettingsFile, LoadKeepsWhatIsUsable) {
  fs::test::TempDir dir;
  const auto file = dir.path() / "usage.json";
  // Nothing has been written yet, so a missing file must give the defaults.
  EXPECT_EQ(view_text(UsageSettings::load(file)),
            R"({"threshold_pct":80,"will_run_out":true,"notify":true,"retention_days":92})");
  const std::string long_name(201, 'm');
  // Each bad value here costs only itself: 75 is not an allowed threshold and becomes 80, while
  // the 201-byte name, the negative price and the blank name are dropped, leaving "a".
  write(file, R"({"threshold_pct":75,"notify":false,"price_overrides":{"a":{"input":1,"output":2},")" + long_name +
                  R"(":{"input":1,"output":2},"neg":{"input":-1,"output":2},"  ":{"input":1,"output":1}}})");
  auto s = UsageSettings::load(file);
  EXPECT_EQ(s.threshold_pct, 80);
  EXPECT_FALSE(s.notify);
  ASSERT_EQ(s.price_overrides.size(), 1u);
  EXPECT_TRUE(s.price_overrides.contains("a"));
  // One wrong member spoils the whole file, overrides included.
  for (const char* bad : {R"({"notify":"yes","price_overrides":{"a":{"input":1,"output":2}}})",
                          R"({"notify":true,"notify":false})", R"({"threshold_pct":300})", "[1]", "{"}) {
    write(file, bad);
    auto d = UsageSettings::load(file);
    EXPECT_TRUE(d.notify) << bad;
    EXPECT_TRUE(d.price_overrides.empty()) << bad;
  }
}

TEST(UsageSettingsFile, SaveIsPrettyInKeyOrder) {
  fs::test::TempDir dir;
  UsageSettings s;
  // Inserted with zeta first, so the expected text shows that names are sorted on saving. Whole
  // prices gain ".0" and absent cache prices become null, which the load at the end must accept.
  s.price_overrides = {{"zeta", {1, 2, std::nullopt, 0.5}}, {"alpha", {3, 4, 0.25, std::nullopt}}};
  s.save(dir.path() / "usage.json");
  EXPECT_EQ(fs::test::read_file(dir.path() / "usage.json"),
            "{\n  \"threshold_pct\": 80,\n  \"will_run_out\": true,\n  \"notify\": true,\n  \"price_overrides\": {\n"
            "    \"alpha\": {\n      \"input\": 3.0,\n      \"output\": 4.0,\n      \"cache_read\": 0.25,\n"
            "      \"cache_write\": null\n    },\n    \"zeta\": {\n      \"input\": 1.0,\n      \"output\": 2.0,\n"
            "      \"cache_read\": null,\n      \"cache_write\": 0.5\n    }\n  }\n}\n");
  EXPECT_EQ(UsageSettings::load(dir.path() / "usage.json").price_overrides.size(), 2u);
}

TEST(UsageSettingsMerge, Table) {
  struct Case {
    const char* body;
    const char* want;  // the view after, or the refusal
  };
  const Case cases[] = {
      {"{}", R"({"threshold_pct":80,"will_run_out":true,"notify":true,"retention_days":92})"},
      {R"({"threshold_pct":90,"notify":false})", R"({"threshold_pct":90,"will_run_out":true,"notify":false,"retention_days":92})"},
      {R"({"retention_days":92})", R"({"threshold_pct":80,"will_run_out":true,"notify":true,"retention_days":92})"},
      {R"({"threshold_pct":80.0})", "threshold_pct must be 70, 80 or 90"},
      {R"({"threshold_pct":85})", "threshold_pct must be 70, 80 or 90"},
      {R"({"threshold_pct":-80})", "threshold_pct must be 70, 80 or 90"},
      {R"({"retention_days":30})", "retention_days is fixed at 92"},
      {R"({"notify":false,"bogus":1})", "unknown setting bogus"},
      {R"({"price_overrides":{}})", "unknown setting price_overrides"},
      {R"({"will_run_out":1})", "will_run_out must be true or false"},
      {R"({"notify":"no"})", "notify must be true or false"},
      {"[]", "the body must be a JSON object"},
      {"3", "the body must be a JSON object"},
  };
  // Being const, the same defaults serve each case: a merge returns its result and cannot carry a
  // change into the next row.
  const UsageSettings current;
  for (const auto& c : cases) {
    // The variant holds text only for a refusal. A body with one bad member is refused whole, so
    // the valid "notify" beside "bogus" yields no settings.
    auto r = current.merge(boost::json::parse(c.body));
    std::string got = std::holds_alternative<std::string>(r) ? std::get<std::string>(r)
                                                             : view_text(std::get<UsageSettings>(r));
    EXPECT_EQ(got, c.want) << c.body;
  }
}

}  // namespace
}  // namespace j8::daemon::usage
