/*
 * Exercises the usage tracker against a real database in a temporary folder: creation, wiping,
 * alerts, clearing, price overrides and running with no database. Several tests go around the
 * tracker with the sqlite3 program, either to see what reached the disk or to plant rows the
 * tracker must cope with. Reopening the same folder shows what persists. The sqlite3 program must
 * be installed for these tests to pass.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/usage/store.hpp"

namespace j8::daemon::usage {
namespace {

// The stock sqlite3 program reads what the store wrote.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  auto r = process::run_capture({"sqlite3", db.string(), sql});
  // Throwing fails the test with sqlite3's own message; otherwise a failed setup statement would
  // go unnoticed.
  if (!r.status.success()) throw std::runtime_error("sqlite3: " + r.err);
  return r.out;
}

// Only the id and text vary. The "at" text is the same for each alert, so the order and age seen
// in the tests come from the milliseconds given to record_alert.
UsageAlert alert(std::string id, std::string text) {
  UsageAlert a;
  a.id = std::move(id);
  a.account_id = "claude-default";
  a.window_id = "five_hour";
  a.kind = AlertKind::approaching;
  a.at = "2023-11-14T22:13:20Z";
  a.used_pct = 80;
  a.text = std::move(text);
  return a;
}

TEST(UsageStore, FirstOpenCreatesTheTablesAndStampsTheMachine) {
  fs::test::TempDir dir;
  auto t = UsageTracker::open(dir.path(), "laptop", nullptr);
  ASSERT_TRUE(t->has_store());
  const auto db = dir.path() / "usage.sqlite";
  // sqlite3 prints columns separated by "|" and one row per line. The cast makes the values print
  // as text even if they are stored as blobs.
  EXPECT_EQ(sqlite(db, "SELECT k, CAST(v AS TEXT) FROM kv ORDER BY k"), "device|laptop\nschema|1\n");
  EXPECT_EQ(sqlite(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "alerts\nfiles\nhomes\nkv\nlimits\nmemory\nobs\nrec\n");
  struct stat st{};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UsageStore, WipesAnotherMachinesOrVersionsStore) {
  struct Case {
    const char* device;
    const char* schema;  // nullptr: no row
    bool kept;
  };
  // The schema is compared as a whole number, not as text: "+1" and "01" count as 1 and keep the
  // store, while "1.0", an empty value and a missing row wipe it.
  const Case cases[] = {
      {"laptop", "1", true},   {"laptop", "+1", true},  {"laptop", "01", true},  {"laptop", "2", false},
      {"laptop", "1.0", false}, {"laptop", "", false},   {"laptop", nullptr, false}, {"desktop", "1", false},
  };
  for (const auto& c : cases) {
    fs::test::TempDir dir;
    const auto db = dir.path() / "usage.sqlite";
    UsageTracker::open(dir.path(), c.device, nullptr);
    // The planted home is the marker: it is still there after the reopening if the store was kept,
    // and gone if it was wiped. The schema row is deleted first so that the case's own value, or
    // none, takes its place.
    sqlite(db, "INSERT INTO homes(key, provider, real, display, is_default) VALUES ('claude:home:/h','claude','/h','~',1);"
               "DELETE FROM kv WHERE k='schema';" +
                   (c.schema ? std::string("INSERT INTO kv VALUES ('schema', CAST('") + c.schema + "' AS BLOB));"
                             : std::string()));
    auto t = UsageTracker::open(dir.path(), "laptop", nullptr);
    auto homes = t->homes();
    ASSERT_TRUE(homes);
    EXPECT_EQ(homes->size(), c.kept ? 1u : 0u) << c.device << " " << (c.schema ? c.schema : "(none)");
    // Holds for kept and wiped stores alike: one made by "desktop" must carry the new machine's
    // name after the wipe.
    EXPECT_EQ(sqlite(db, "SELECT CAST(v AS TEXT) FROM kv WHERE k='device'"), "laptop\n");
  }
}

TEST(UsageStore, AlertsAreStoredOnceAndReadNewestFirst) {
  fs::test::TempDir dir;
  int told = 0;
  auto t = UsageTracker::open(dir.path(), "laptop", [&](std::string_view title, std::string_view) {
    EXPECT_EQ(title, "J8 usage");
    ++told;
  });
  // Fixes "now" so that the age limit on listed alerts gives the same result whenever the test
  // runs.
  t->set_fixed_clock(1'700'000'000'000);
  EXPECT_EQ(t->now_ms(), 1'700'000'000'000);
  t->record_alert(alert("a1", "first"), 1'700'000'000'000 - 1000, true);
  // A repeated id changes nothing: the first text stays and nobody is told again, so a1 and a2
  // make two notifications.
  t->record_alert(alert("a1", "again"), 1'700'000'000'000, true);
  t->record_alert(alert("a2", "second"), 1'700'000'000'000, true);
  // Eight days old: never listed.
  t->record_alert(alert("old", "old"), 1'700'000'000'000 - 8 * 86'400'000LL, false);
  EXPECT_EQ(told, 2);
  auto list = t->recent_alerts(std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a2");
  EXPECT_EQ(list[1].text, "first");
  // Asking from time 0 does not bring back the eight-day-old alert; the age limit still applies.
  EXPECT_EQ(t->recent_alerts(0).size(), 2u);
  // The lower bound is inclusive: a2 lies exactly on it and is listed, a1 is one second earlier
  // and is not.
  EXPECT_EQ(t->recent_alerts(1'700'000'000'000).size(), 1u);
  // A row that does not read is passed over, not removed.
  sqlite(dir.path() / "usage.sqlite", "INSERT INTO alerts VALUES ('bad', 1700000000000, 'x', '{\"id\":1}')");
  EXPECT_EQ(t->recent_alerts(std::nullopt).size(), 2u);
}

TEST(UsageStore, ClearHistoryKeepsTheStampAndTheSettings) {
  fs::test::TempDir dir;
  const auto db = dir.path() / "usage.sqlite";
  auto t = UsageTracker::open(dir.path(), "laptop", nullptr);
  t->set_price_override("gpt-5", Override{1, 2, std::nullopt, std::nullopt});
  t->record_alert(alert("a1", "x"), t->now_ms(), false);
  sqlite(db, "INSERT INTO limits VALUES ('acct', '{\"windows\":[]}', 1)");
  // A fresh tracker reads the planted row as a saved limit, so the empty answer after clearing is
  // not due to an unreadable row.
  ASSERT_EQ(UsageTracker::open(dir.path(), "laptop", nullptr)->saved_limits().size(), 1u);
  EXPECT_TRUE(t->clear_history());
  // The two rows left in kv are the device and schema stamps; without them the next opening would
  // wipe the store.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM alerts; SELECT count(*) FROM limits; SELECT count(*) FROM kv"),
            "0\n0\n2\n");
  EXPECT_TRUE(t->saved_limits().empty());
  EXPECT_EQ(t->settings().price_overrides.size(), 1u);
}

TEST(UsageStore, WithoutADatabaseEveryAnswerIsEmpty) {
  fs::test::TempDir dir;
  // A folder where the database file should be.
  std::filesystem::create_directory(dir.path() / "usage.sqlite");
  auto t = UsageTracker::open(dir.path(), "laptop", nullptr);
  EXPECT_FALSE(t->has_store());
  // No value at all, which differs from the empty list that a working store without homes gives.
  EXPECT_FALSE(t->homes());
  EXPECT_TRUE(t->recent_alerts(std::nullopt).empty());
  EXPECT_FALSE(t->clear_history());
  t->record_alert(alert("a", "x"), 1, true);
}

TEST(UsageStore, PriceOverridesPersistAndRefuseWhatCannotBeKept) {
  fs::test::TempDir dir;
  auto t = UsageTracker::open(dir.path(), "laptop", nullptr);
  EXPECT_TRUE(t->set_price_override(" Acme/Model-A[1m] ", Override{3, 15, std::nullopt, std::nullopt}));
  // The name is reduced to a key: outer spaces, the "Acme/" prefix and the "[1m]" suffix go, and
  // the rest is lowercased.
  EXPECT_TRUE(t->prices()->overrides.contains("model-a"));
  // Passing no override means removal, and false says there was nothing to remove.
  EXPECT_FALSE(t->set_price_override("never-set", std::nullopt));
  auto refusal = [&](std::string name) {
    try {
      t->set_price_override(name, Override{1, 1, std::nullopt, std::nullopt});
    } catch (const ApiError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // Once the suffix is taken off, no name is left.
  EXPECT_EQ(refusal("[1m]"), "that is not a model name");
  // 100 characters of two bytes each: within the route's 200 characters,
  // but a key the file's reader would drop.
  std::string wide;
  // 101 characters of two bytes make 202 bytes, so a limit counted in characters would let this
  // name through.
  for (int i = 0; i < 101; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(refusal(wide), "the model name must be at most 200 bytes long");
  // m1 to m499 join model-a to make exactly 500, the most allowed.
  for (int i = 1; i < 500; ++i) t->set_price_override("m" + std::to_string(i), Override{1, 1, std::nullopt, std::nullopt});
  EXPECT_EQ(refusal("one-more"), "at most 500 price overrides");
  // Replacing an existing name adds no entry, so it works even when the table is full.
  EXPECT_EQ(refusal("m7"), "accepted");
  EXPECT_EQ(UsageTracker::open(dir.path(), "laptop", nullptr)->settings().price_overrides.size(), 500u);
}

}  // namespace
}  // namespace j8::daemon::usage
