// The conversation index on a real SQLite file: the open's schema and device
// check, whole-row upserts, instance sync, source deletes, unreadable rows,
// writes that land together, and the list's filters, order, limits and
// cursor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/sqlite/sqlite.hpp"
#include "j8/daemon/import/index.hpp"
#include "j8/daemon/import/scan.hpp"
#include "j8/daemon/import/thread.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace j8::daemon::imports;

// Gives each test an empty index of its own, opened for device "dev". The process id in the path
// keeps test processes that run at the same time apart. Tests of one process use the same path in
// turn, so it is cleared both before and after each of them.
class IndexStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("j8-import-index-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left, or the open would
    // find old rows.
    stdfs::remove_all(dir_);
    db_ = IndexDb::open(file(), "dev");
  }
  void TearDown() override {
    // The database is closed before its directory goes, so no open handle outlives the file.
    db_.reset();
    stdfs::remove_all(dir_);
  }
  stdfs::path file() const { return dir_ / "import" / "index.sqlite"; }
  // Builds a row of device "dev" and instance "k". The default source is claude_cli, so session
  // "a" gets the id "imp:dev:claude_cli:k:a", which some tests spell out. A null time stands for a
  // thread with no date.
  static ImportedThread thread(std::string session, std::optional<std::int64_t> updated, ThreadSource s = {}) {
    auto t = new_imported_thread("dev", s, "k", std::move(session), {});
    t.updated_at = updated;
    return t;
  }
  // Gives the session ids in the order the list returned them, so that one comparison checks the
  // filter and the order together.
  std::vector<std::string> sessions(const ThreadFilter& f) {
    std::vector<std::string> out;
    for (const auto& t : db_->list_threads(f).threads) out.push_back(t.native_session_id);
    return out;
  }
  stdfs::path dir_;
  std::unique_ptr<IndexDb> db_;
};

TEST_F(IndexStore, ReopeningKeepsOrEmptiesByTheSchemaAndDevice) {
  struct Case {
    // The schema text is put into the store by hand, and the device is the one the store is then
    // reopened for.
    std::string schema, device;
    bool kept;
  };
  // The stored schema is read as a number, not compared as text: "+1" still counts as 1, while
  // "1x", "-" and an empty text do not. A wrong schema or another device is enough on its own to
  // empty the index.
  for (const auto& c : std::vector<Case>{{"1", "dev", true}, {"+1", "dev", true}, {"1", "other", false},
                                         {"2", "dev", false}, {"1x", "dev", false}, {"", "dev", false},
                                         {"-", "dev", false}}) {
    // Row "a" may still be there from a case that kept it. The same id is replaced, so the count
    // stays at 1.
    db_->upsert_threads({thread("a", 5)});
    db_->kv_set("schema", c.schema);
    // Closed first on purpose: assigning the new handle directly would run the open while the old
    // one still held the file.
    db_.reset();
    db_ = IndexDb::open(file(), c.device);
    EXPECT_EQ(db_->all_threads().size(), c.kept ? 1u : 0u) << c.schema << " " << c.device;
    EXPECT_EQ(db_->kv_get("device"), c.device);
    // An emptied index is stamped with the current schema, so the next open keeps what is written
    // from here on.
    if (!c.kept) EXPECT_EQ(db_->kv_get("schema"), "1");
    db_.reset();
    // Goes back to device "dev" for the next case. After the "other" case this open empties the
    // index once more, which does no harm as each case writes its own row.
    db_ = IndexDb::open(file(), "dev");
  }
}

TEST_F(IndexStore, UpsertsReplaceWholeRowsAndSyncDropsOnlyItsInstances) {
  auto a = thread("a", 5);
  // The same id is written twice, archived and then not. If the second write left the old archived
  // mark in place, the filter below would hide the row.
  a.archived = true;
  db_->upsert_threads({a});
  a.archived = false;
  db_->upsert_threads({a});
  EXPECT_EQ(sessions({.include_archived = false}), (std::vector<std::string>{"a"}));

  ThreadSource codex{SourceKind::codex, {}};
  auto c1 = thread("c1", 1, codex), c2 = thread("c2", 2, codex);
  // Same source as c1 and c2 but under instance "other", so a sync of the pair (codex, k) must not
  // touch it.
  auto elsewhere = new_imported_thread("dev", codex, "other", "c3", {});
  db_->upsert_threads({c1, c2, elsewhere});
  // The pass gives c1 only. Of the two rows stored under (codex, k), c2 is therefore stale, and
  // the result counts that one deletion.
  EXPECT_EQ(db_->sync_instances({{"codex", "k"}}, {c1}), 1u);
  EXPECT_EQ(db_->threads_by_source("codex").size(), 2u);  // c1 and the other instance's c3

  db_->upsert_threads({thread("g", 1, {SourceKind::acp, "gemini"}), thread("o", 1, {SourceKind::acp, "opencode"})});
  // "acp:" takes the rows of both agents, whose sources are "acp:gemini" and "acp:opencode".
  // "codex" then takes c1 and c3, as a source delete does not look at the instance.
  EXPECT_EQ(db_->delete_source("acp:"), 2u);
  EXPECT_EQ(db_->delete_source("codex"), 2u);
  EXPECT_EQ(db_->all_threads().size(), 1u);

  // A row whose JSON no longer reads is passed over, not fatal.
  db_->db().exec("UPDATE threads SET json = '{' WHERE id = 'imp:dev:claude_cli:k:a'");
  // Reads that need the record leave the damaged row out, while the total and the counts still
  // include it. A list can therefore hold fewer threads than its total says.
  EXPECT_TRUE(db_->all_threads().empty());
  EXPECT_FALSE(db_->get_thread("imp:dev:claude_cli:k:a"));
  EXPECT_EQ(db_->list_threads({}).total, 1u);
  EXPECT_EQ(db_->counts().threads, 1u);
}

// A pass tells the sync which rows its chunks already committed as they
// stand: those are not written again, yet count as the pass's own.
TEST_F(IndexStore, ASyncPassesOverRowsStoredAsTheyAreAndKeepsThem) {
  ThreadSource codex{SourceKind::codex, {}};
  auto c1 = thread("c1", 1, codex), c2 = thread("c2", 2, codex), gone = thread("c3", 3, codex);
  db_->upsert_threads({c1, c2, gone});
  // Marks the title column behind the index's back. A row that is written again loses the mark,
  // and a row passed over keeps it.
  db_->db().exec("UPDATE threads SET title = 'as stored'");
  std::vector<std::string> asked;
  // Notes which threads the sync asks about and claims that only c1 is already stored as it
  // stands.
  auto stored = [&](const ImportedThread& t) {
    asked.push_back(t.native_session_id);
    return t.native_session_id == "c1";
  };
  // c3 is not in the pass, so it is the one deletion. c1 is not written, but being in the pass
  // still protects it from the delete.
  EXPECT_EQ(db_->sync_instances({{"codex", "k"}}, {c1, c2}, stored), 1u);
  // c3 is never asked about: the question is put for threads the pass gives, not for rows found in
  // the table.
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c2"}));
  std::map<std::string, std::string> titles;
  // The records have no title, so a rewritten row holds null there, shown as "-".
  auto q = db_->db().query("SELECT id, coalesce(title, '-') FROM threads");
  while (q.step()) titles[q.text(0)] = q.text(1);
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{c1.id, "as stored"}, {c2.id, "-"}}));

  // The keys come from the columns, also for a row whose JSON does not read.
  db_->db().exec("UPDATE threads SET json = '{'");
  std::vector<std::string> keys;
  for (const auto& k : db_->thread_keys()) keys.push_back(k.id + " " + k.source + " " + k.instance_key);
  // Sorted here so that the check does not depend on the order in which the keys come.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{c1.id + " codex k", c2.id + " codex k"}));
}

// The sync deletes exactly the rows of its pairs that the pass did not
// give, whether or not the pass gives as many threads as were stored.
TEST_F(IndexStore, ASyncDeletesJustTheStaleRowsOfItsPairs) {
  ThreadSource codex{SourceKind::codex, {}};
  using Rows = std::vector<std::pair<std::string, std::string>>;  // (session, instance)
  struct Case {
    std::string name;
    Rows stored, pass;
    std::vector<std::string> pairs;  // instances
    // Counts rows removed, not rows written: a new thread in the pass adds nothing to it.
    std::size_t deleted;
    std::vector<std::string> kept;  // "session@instance", sorted
  };
  // Comparing the number of threads would not find stale rows. In "both pairs" three rows are
  // stored and three given, yet z@j has to go because w@j took its place in the count. A thread or
  // pair given twice must not hide a stale row or count it twice. The pairs limit the deletes, not
  // the writes: y@j is stored although only "k" is listed.
  const std::vector<Case> cases{
      {"nothing stale", {{"a", "k"}, {"b", "k"}}, {{"a", "k"}, {"b", "k"}}, {"k"}, 0, {"a@k", "b@k"}},
      {"one stale, as many given", {{"a", "k"}, {"b", "k"}}, {{"a", "k"}, {"c", "k"}}, {"k"}, 1, {"a@k", "c@k"}},
      {"a thread given twice", {{"a", "k"}, {"b", "k"}}, {{"a", "k"}, {"a", "k"}}, {"k"}, 1, {"a@k"}},
      {"a pair listed twice", {{"a", "k"}, {"b", "k"}}, {{"a", "k"}}, {"k", "k"}, 1, {"a@k"}},
      {"another instance kept", {{"a", "k"}, {"x", "j"}}, {{"a", "k"}}, {"k"}, 0, {"a@k", "x@j"}},
      {"a thread of an unlisted pair", {{"a", "k"}, {"b", "k"}}, {{"a", "k"}, {"y", "j"}}, {"k"}, 1,
       {"a@k", "y@j"}},
      {"both pairs", {{"a", "k"}, {"x", "j"}, {"z", "j"}}, {{"a", "k"}, {"w", "j"}, {"x", "j"}}, {"k", "j"}, 1,
       {"a@k", "w@j", "x@j"}},
      {"all gone", {{"a", "k"}, {"b", "k"}}, {}, {"k"}, 2, {}},
  };
  // Repeats are kept as given, so the case with a thread given twice really hands the sync two
  // equal ids.
  auto threads_of = [&](const Rows& rows) {
    std::vector<ImportedThread> out;
    for (const auto& [session, instance] : rows) {
      out.push_back(new_imported_thread("dev", codex, instance, session, {}));
    }
    return out;
  };
  for (const auto& c : cases) {
    // The cases share one database, so each starts from an empty table.
    db_->db().exec("DELETE FROM threads");
    db_->upsert_threads(threads_of(c.stored));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : c.pairs) pairs.emplace_back("codex", p);
    EXPECT_EQ(db_->sync_instances(pairs, threads_of(c.pass)), c.deleted) << c.name;
    std::vector<std::string> kept;
    for (const auto& t : db_->all_threads()) kept.push_back(t.native_session_id + "@" + t.instance_key);
    std::sort(kept.begin(), kept.end());
    // The case is const, so a copy is sorted. Both sides are in order before they are compared.
    auto want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want) << c.name;
  }
}

// A pass drops the rows of sources switched off and of login homes no
// longer found, every row of such a source and home, and no other.
TEST_F(IndexStore, OrphanedRowsGoByTheirSourceAndHome) {
  using j8::records::ImportSettings;
  struct Row {
    ThreadSource source;
    std::string instance;
  };
  // claude_cli and claude_desktop both have rows under home /a. Switching one of them off must
  // leave the other's rows, while losing the home takes the rows of both.
  const std::vector<Row> rows{{{SourceKind::claude_cli, {}}, "claude:home:/a"},
                              {{SourceKind::claude_cli, {}}, "claude:home:/b"},
                              {{SourceKind::claude_desktop, {}}, "claude:home:/a"},
                              {{SourceKind::codex, {}}, "codex:home:/c"},
                              {{SourceKind::muse, {}}, "muse:home:/m"},
                              {{SourceKind::acp, "gemini"}, "acp:gemini:default"},
                              {{SourceKind::acp, "opencode"}, "acp:opencode:default"}};
  // Settings as constructed have every source switched on, which the first case relies on.
  auto all_on = [] { return ImportSettings{}; };
  struct Case {
    std::string name;
    ImportSettings settings;
    std::set<std::string> homes;
    std::vector<std::string> kept;  // "source instance"
  };
  // Applies one change to fresh settings, so no case sees the switches of another.
  auto with = [&](auto change) {
    ImportSettings s = all_on();
    change(s);
    return s;
  };
  // Holds only Claude and Codex homes. The Muse and ACP instances are missing here, and their rows
  // must still stay.
  const std::set<std::string> every_home{"claude:home:/a", "claude:home:/b", "codex:home:/c"};
  // Listed by source and then instance, as the query below sorts its groups, because the two are
  // compared without another sort.
  const std::vector<std::string> everything{"acp:gemini acp:gemini:default", "acp:opencode acp:opencode:default",
                                            "claude_cli claude:home:/a",     "claude_cli claude:home:/b",
                                            "claude_desktop claude:home:/a", "codex codex:home:/c",
                                            "muse muse:home:/m"};
  // Leaves the given keys out and keeps the order of the rest, so its result can also be compared
  // directly.
  auto without = [&](std::set<std::string> gone) {
    std::vector<std::string> out;
    for (const auto& k : everything) {
      if (!gone.count(k)) out.push_back(k);
    }
    return out;
  };
  const std::vector<Case> cases{
      {"all on, every home", all_on(), every_home, everything},
      // Muse and ACP rows have no login home to lose.
      {"no homes", all_on(), {}, without({"claude_cli claude:home:/a", "claude_cli claude:home:/b",
                                           "claude_desktop claude:home:/a", "codex codex:home:/c"})},
      {"a home gone", all_on(), {"claude:home:/a", "codex:home:/c"}, without({"claude_cli claude:home:/b"})},
      {"Claude Code off", with([](ImportSettings& s) { s.sources.claude_cli = false; }), every_home,
       without({"claude_cli claude:home:/a", "claude_cli claude:home:/b"})},
      {"desktop off", with([](ImportSettings& s) { s.sources.claude_desktop = false; }), every_home,
       without({"claude_desktop claude:home:/a"})},
      {"Codex off", with([](ImportSettings& s) { s.sources.codex = false; }), every_home,
       without({"codex codex:home:/c"})},
      {"Muse off", with([](ImportSettings& s) { s.sources.muse = false; }), every_home,
       without({"muse muse:home:/m"})},
      {"ACP off", with([](ImportSettings& s) { s.sources.acp = false; }), every_home,
       without({"acp:gemini acp:gemini:default", "acp:opencode acp:opencode:default"})},
      {"one ACP agent off", with([](ImportSettings& s) { s.acp_agents = {{"gemini", false}, {"opencode", true}}; }),
       every_home, without({"acp:gemini acp:gemini:default"})},
  };
  for (const auto& c : cases) {
    // Each case starts from the full set of rows, not from what the last one left.
    db_->db().exec("DELETE FROM threads");
    // Two rows of each source and instance: all of them go together.
    std::vector<ImportedThread> threads;
    for (const auto& r : rows) {
      for (const char* session : {"s1", "s2"}) {
        threads.push_back(new_imported_thread("dev", r.source, r.instance, session, {}));
      }
    }
    db_->upsert_threads(threads);
    std::size_t deleted = db_->delete_orphans(c.settings, c.homes);
    std::vector<std::string> kept;
    auto q = db_->db().query("SELECT source, instance_key, count(*) FROM threads GROUP BY 1, 2 ORDER BY 1, 2");
    while (q.step()) {
      // A group that survives must still have both sessions. Without this check, a delete that
      // took only one of the two would go unseen, as the key would still be listed.
      EXPECT_EQ(q.int64(2), 2) << c.name;
      kept.push_back(q.text(0) + " " + q.text(1));
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    // Two rows go for each key that is dropped. With no homes, three of the seven keys stay, so 2
    // * (7 - 3) = 8 rows are deleted.
    EXPECT_EQ(deleted, 2 * (everything.size() - c.kept.size())) << c.name;
  }
}

TEST_F(IndexStore, TheListsFiltersOrderLimitsAndCursor) {
  // t1 and t2 share a time, so only their ids can order them.
  auto t1 = thread("t1", 100), t2 = thread("t2", 100), t3 = thread("t3", 50), none = thread("none", std::nullopt);
  t1.title = "Budget 50%_x done";
  t2.title = "Budget 50 and more";
  // Folders picked for the hidden path "/w/my_app". "/w/myXapp" would match it if "_" stood for
  // any character, and "/w/My_App" would if letter case were ignored.
  t1.cwd = "/w/my_app";
  t2.cwd = "/w/myXapp";
  t3.cwd = "/w/my_app/sub";
  none.cwd = "/w/My_App";
  // This row and the SDK one below are the newest of all. They would head the default list, so
  // their absence there shows that it leaves out subagents and SDK threads.
  auto sub = thread("sub", 200);
  sub.parent_id = t1.id;
  auto sdk = thread("sdk", 200);
  sdk.origin = ThreadOrigin::sdk;
  db_->upsert_threads({t1, t2, t3, none, sub, sdk});

  // Newest first, equal times by descending id, no date last.
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"t2", "t1", "t3", "none"}));
  // The cursor names the last row already seen, by time and id. With the time alone, the next page
  // would either repeat t2 or skip t1, as both are at 100.
  ThreadFilter page{.limit = 1};
  page.cursor = ThreadCursor{100, t2.id};
  EXPECT_EQ(sessions(page), (std::vector<std::string>{"t1"}));
  // A limit of 0 is raised to 1 and does not give an empty page.
  EXPECT_EQ(db_->list_threads({.limit = 0}).threads.size(), 1u);
  EXPECT_EQ(db_->list_threads({.limit = 1000}).total, 4u);

  ThreadFilter q;
  // The blanks around the text are trimmed. The title has only one space before "50", so the text
  // with its two leading blanks would not be found in it.
  q.search = "  50%_x ";
  EXPECT_EQ(sessions(q), (std::vector<std::string>{"t1"}));
  // Letter case does not count in a search, unlike in hidden paths.
  q.search = "BUDGET";
  EXPECT_EQ(db_->list_threads(q).total, 2u);
  // A search of blanks alone is no search, so the four default rows come back.
  q.search = "   ";
  EXPECT_EQ(db_->list_threads(q).total, 4u);

  // A hidden folder hides itself and what lies below it: exactly, letter
  // case counting, "_" a character.
  ThreadFilter h;
  h.hidden_paths = {"/w/my_app"};
  // t1 lies in the hidden folder and t3 below it, and both go.
  EXPECT_EQ(sessions(h), (std::vector<std::string>{"t2", "none"}));

  ThreadFilter children;
  // Asking for a parent's children brings back the subagent that the default list leaves out.
  children.parent = t1.id;
  EXPECT_EQ(sessions(children), (std::vector<std::string>{"sub"}));
  auto detail = db_->thread_detail(t1.id);
  ASSERT_TRUE(detail.thread);
  EXPECT_EQ(detail.children.size(), 1u);
  // An id that is not stored gives a detail without a thread, not an error.
  EXPECT_FALSE(db_->thread_detail("nope").thread);

  auto c = db_->counts();
  // The counts cover the whole table, not just what the default list shows: four listed rows, the
  // subagent and the SDK thread.
  EXPECT_EQ(c.threads, 6u);
  EXPECT_EQ(c.subagents, 1u);
  EXPECT_EQ(c.sdk, 1u);
  // Subagents are not conversations but SDK threads are, so 6 - 1 = 5.
  EXPECT_EQ(c.conversations, 5u);
}

TEST(ImportedThreads, TitlesRankAndTheRecordReadsBack) {
  auto t = new_imported_thread("d", {SourceKind::acp, "gemini"}, "i", "s", {});
  // The id joins device, source, instance and session with colons. An ACP source brings a colon of
  // its own, so the number of parts differs between sources.
  EXPECT_EQ(t.id, "imp:d:acp:gemini:i:s");
  EXPECT_EQ(t.resume.value, "not resolved");
  // A blank title is not taken, so the thread still has none and the next offer can set it.
  offer_title(t, "   ", TitleSource::first_prompt);
  EXPECT_FALSE(t.title);
  // The title is cut to 200 characters when it is offered.
  offer_title(t, std::string(250, 'x'), TitleSource::first_prompt);
  EXPECT_EQ(t.title->size(), 200u);
  offer_title(t, "Mine", TitleSource::custom);
  // An agent's title ranks below a custom one and is dropped. An offer of equal rank does replace,
  // so the later custom title wins.
  offer_title(t, "Agent's", TitleSource::agent);
  EXPECT_EQ(t.title, "Mine");
  offer_title(t, "Mine again", TitleSource::custom);
  EXPECT_EQ(t.title, "Mine again");
  t.live_pid = 42;
  t.source_ref = {false, "/x", 1, 2, 3, 4};
  EXPECT_EQ(thread_from_json(thread_json(t)), t);
  // Each text is valid JSON but no valid reference: a negative size, a size with a fraction, and
  // an rpc reference without its other fields. Reading has to refuse them and not round or fill
  // in.
  for (auto bad : {R"({"kind":"file","path":"/x","size":-1,"mtime_ms":0,"dev":0,"ino":0})",
                   R"({"kind":"file","path":"/x","size":1.5,"mtime_ms":0,"dev":0,"ino":0})",
                   R"({"kind":"rpc"})"}) {
    // Starts from a record that reads back, so the broken reference is the only cause of the
    // throw.
    auto v = thread_to_value(t);
    v.as_object()["sourceRef"] = boost::json::parse(bad);
    EXPECT_THROW(thread_from_value(v), std::exception) << bad;
  }
}

// A pass's write steps share one commit; a step that fails takes back its
// own writes, and the steps before it stay written.
TEST_F(IndexStore, WriteStepsShareOneCommit) {
  db_->upsert_threads({thread("old", 1)});
  EXPECT_THROW(db_->in_one_commit([&] {
    // This step both deletes "old" and writes "new", so the list afterwards shows whether it stood
    // as a whole.
    db_->sync_instances({{"claude_cli", "k"}}, {thread("new", 2)});
    // Fails at its second row: its first row goes back with it.
    int asked = 0;
    db_->upsert_threads({thread("x", 3), thread("y", 4)}, [&](const ImportedThread&) {
      // The error comes out of the callback in the middle of the upsert and leaves through
      // in_one_commit to the caller. The kv_set after it is never reached.
      if (++asked == 2) throw std::runtime_error("disk full");
      return false;
    });
    db_->kv_set("scan_state", "{}");
  }),
               std::runtime_error);
  // "old" is gone and "new" is there, so the sync was committed in spite of the throw. "x" is
  // missing because its own step failed.
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"new"}));
  EXPECT_FALSE(db_->kv_get("scan_state"));

  db_->in_one_commit([&] {
    db_->upsert_threads({thread("z", 5)});
    db_->replace_projects({});
    db_->kv_set("scan_state", "{}");
  });
  EXPECT_EQ(db_->kv_get("scan_state"), "{}");
  // Nothing is left open: a later write commits on its own, and all of it
  // is in the file.
  db_->upsert_threads({thread("w", 6)});
  // Reopening shows what reached the file, not just what the open connection could see.
  db_.reset();
  db_ = IndexDb::open(file(), "dev");
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"w", "z", "new"}));
  EXPECT_EQ(db_->kv_get("scan_state"), "{}");
}

// Memory given back between passes leaves the rows readable, the file
// mapped again for the next search, and writes committing as before.
TEST_F(IndexStore, GivingMemoryBackKeepsReadsAndWrites) {
  db_->upsert_threads({thread("a", 1), thread("b", 2)});
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"b", "a"}));
  db_->release_memory();
  // The first list after the give-back has to work without a reopen.
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"b", "a"}));
  std::int64_t mapped = 0;
  {
    // The query lives in a block of its own, so its statement is finished before the write and the
    // reopen below.
    auto q = db_->db().query("PRAGMA mmap_size");
    ASSERT_TRUE(q.step());
    mapped = q.int64(0);
  }
  EXPECT_GT(mapped, 0) << "the mapping is back on after the give-back";
  db_->upsert_threads({thread("c", 3)});
  db_.reset();
  db_ = IndexDb::open(file(), "dev");
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"c", "b", "a"}));
}

// During a pass the index reads through a small page cache, not a mapping
// of the file; the give-back after it puts both back, and rows read and
// write alike all along.
TEST_F(IndexStore, APassHoldsLittleUntilTheGiveBack) {
  // Reads one numeric setting of the index's own connection. These settings belong to a
  // connection, so another one would not show the change.
  auto pragma = [&](const char* name) {
    auto q = db_->db().query(std::string("PRAGMA ") + name);
    EXPECT_TRUE(q.step()) << name;
    return q.int64(0);
  };
  // Taken before the pass begins, to be compared with the value after the give-back.
  const std::int64_t cache = pragma("cache_size");
  db_->upsert_threads({thread("a", 1)});
  db_->hold_little();
  EXPECT_EQ(pragma("mmap_size"), 0);
  // SQLite reads a negative cache size as KiB and not as pages, so this is 2 MiB.
  EXPECT_EQ(pragma("cache_size"), -2048);
  db_->upsert_threads({thread("b", 2)});
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"b", "a"}));
  // At 3 MiB the value is larger than the 2 MiB cache, so it cannot be held there whole and still
  // has to come back complete.
  db_->kv_set("scan_state", std::string(3 << 20, 'x'));
  EXPECT_EQ(db_->kv_get("scan_state"), std::string(3 << 20, 'x'));
  db_->release_memory();
  EXPECT_GT(pragma("mmap_size"), 0);
  EXPECT_EQ(pragma("cache_size"), cache);
  EXPECT_EQ(sessions({}), (std::vector<std::string>{"b", "a"}));
}

// Many rows have their texts written side by side: each row still gets its
// own, and the ones known as stored are passed over.
TEST_F(IndexStore, ManyRowsAreWrittenEachWithItsOwnText) {
  std::vector<ImportedThread> rows;
  // Title and time differ in every row, so a text that landed in a neighbour's row would show in
  // the comparison.
  for (int i = 0; i < 1000; ++i) {
    auto t = thread("s" + std::to_string(i), i);
    t.title = "title " + std::to_string(i);
    rows.push_back(t);
  }
  // s500 is claimed to be stored although it is not. Its absence afterwards proves that the answer
  // was trusted and the row not written.
  db_->upsert_threads(rows, [](const ImportedThread& t) { return t.native_session_id == "s500"; });
  auto stored = db_->all_threads();
  ASSERT_EQ(stored.size(), 999u);
  std::map<std::string, ImportedThread> by_id;
  // The key is copied from the id before the thread is moved, as the pair builds its first member
  // first.
  for (auto& t : stored) by_id.emplace(t.id, std::move(t));
  for (const auto& t : rows) {
    if (t.native_session_id == "s500") {
      EXPECT_FALSE(by_id.count(t.id));
    } else {
      EXPECT_EQ(by_id.at(t.id), t) << t.native_session_id;
    }
  }
}

// The row's text is written straight out; it must be the record's own JSON.
TEST(ImportedThreads, TheRowTextIsTheRecordSerialised) {
  std::string ascii;
  // Takes in the control characters, the quote and the backslash, which JSON has to escape. Zero
  // is left to the preview below.
  for (int c = 1; c < 128; ++c) ascii += static_cast<char>(c);
  std::vector<ImportedThread> table;
  table.push_back(new_imported_thread("d", {SourceKind::claude_cli, {}}, "i", "s", {}));
  // The quote, backslash, newline and tab also end up in the id, which is built from these parts.
  auto full = new_imported_thread("dev \"1\"", {SourceKind::acp, "gem\\ini"}, "k\n", "s\t", {false, "/p\x01", 1, -2, 3, 4});
  full.cwd = "/w/caf\xc3\xa9";
  full.project_id = "p";
  full.title = ascii;
  full.title_source = TitleSource::agent;
  full.model = "m";
  // The extreme values check that no digit or sign is lost in writing or reading the numbers.
  full.created_at = INT64_MIN;
  full.updated_at = INT64_MAX;
  full.message_count = UINT64_MAX;
  // An empty branch must stay apart from an absent one when read back.
  full.git_branch = "";
  full.archived = true;
  full.parent_id = "par";
  full.agent_label = "\x7f\xe2\x80\xae";
  full.live_pid = UINT32_MAX;
  full.resume = {ResumeKind::acp_resume, "r"};
  // The length is given because a plain literal would end at the zero byte.
  full.preview = std::string("a\0b", 3);
  full.duplicate_of = "dup";
  full.cli_version = "1.0";
  table.push_back(full);
  for (auto kind : {ResumeKind::claude_resume, ResumeKind::codex_thread, ResumeKind::acp_load, ResumeKind::muse_resume,
                    ResumeKind::none}) {
    auto t = full;
    t.resume = {kind, "v"};
    t.source_ref = {true, "session/list", 0, 0, 0, 0};
    t.source = {SourceKind::codex, {}};
    t.title_source = TitleSource::first_prompt;
    table.push_back(t);
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The fast writer is held to the serialiser's output byte for byte, so a field added to one
    // must be added to the other in the same place.
    EXPECT_EQ(thread_json(table[i]), boost::json::serialize(thread_to_value(table[i]))) << i;
    EXPECT_EQ(thread_from_json(thread_json(table[i])), table[i]) << i;
  }
  // Bytes that are no UTF-8 go out as they came, as the serialiser writes them.
  auto odd = full;
  // Replaces the ASCII title with an empty one, to be filled with each byte from 128 to 255. Only
  // the written text is compared here, not reading it back.
  odd.title.emplace();
  for (int c = 128; c < 256; ++c) odd.title->push_back(static_cast<char>(c));
  EXPECT_EQ(thread_json(odd), boost::json::serialize(thread_to_value(odd)));
}

TEST(ClaudeLines, FoldingCountsWhatAPersonSaid) {
  ClaudeAccum a;
  fold_claude_record(a, R"({"type":"user","sessionId":" s1 ","message":{"content":"<local-command-stdout>x</local-command-stdout>"}})", false, true);
  fold_claude_record(a, R"({"type":"user","isSidechain":true,"message":{"content":"aside"}})", false, true);
  fold_claude_record(a, R"({"type":"user","message":{"content":[{"type":"text","text":"Real prompt"}]}})", false, true);
  fold_claude_record(a, R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":""}]}})", false, true);
  fold_claude_record(a, R"({"type":"summary","summary":"  Sum  "})", false, true);
  fold_claude_record(a, R"({"type":"user","cwd":5})", false, true);
  // The id is trimmed, and the later records that carry none leave it alone.
  EXPECT_EQ(a.session_id, "s1");
  EXPECT_EQ(a.user_messages, 2u);
  EXPECT_EQ(a.assistant_messages, 0u);
  // The command output and the sidechain text come earlier, but neither is taken for the first
  // prompt.
  EXPECT_EQ(a.first_prompt, "Real prompt");
  EXPECT_EQ(a.summary_title, "Sum");
  // "<synthetic>" is not kept as a model name.
  EXPECT_FALSE(a.model);
  EXPECT_EQ(a.bad_lines, 1u);
  // The line with a number for cwd counts as bad and as a record too, so all six lines are in this
  // total.
  EXPECT_EQ(a.records, 6u);

  // Once the first prompt is known, a message counts when its text holds
  // more than white space, however that is written.
  struct Case {
    // Raw JSON put straight into the line, so each escape reaches the fold as written. A no-break
    // space written as an escape is still blank, an escaped backslash is text, and the text of an
    // image block does not count.
    std::string content;
    bool counts;
  } cases[] = {
      {R"("\n\t \r")", false},
      {R"("\u0020\u00a0\u3000")", false},
      {R"("\\")", true},
      {R"("\"")", true},
      {R"("\u00e9")", true},
      {R"("  é  ")", true},
      {R"(" x ")", true},
      {R"([{"type":"text","text":"\n"},{"type":"image","text":"x"}])", false},
      {R"([{"type":"text","text":"\n"},{"type":"output_text","text":"\nok"}])", true},
  };
  for (const auto& c : cases) {
    for (const std::string type : {"user", "assistant"}) {
      ClaudeAccum b;
      // Sets the prompt beforehand, so the fold need not look for one and only has to decide
      // whether the message counts.
      b.first_prompt = "known";
      fold_claude_record(b, R"({"type":")" + type + R"(","message":{"content":)" + c.content + "}}", false, true);
      // Adding the two counters lets one check serve both types.
      EXPECT_EQ(b.user_messages + b.assistant_messages, c.counts ? 1u : 0u) << type << " " << c.content;
      EXPECT_EQ(b.first_prompt, "known");
    }
  }
}

// The first prompt's text as the person wrote it, its JSON escapes read,
// a plain text taken from the line itself and blocks joined, whichever of
// them held escapes.
TEST(ClaudeLines, FirstPromptReadsEveryWritingOfItsText) {
  // 2 MiB, far above either cut, to show that a long text is shortened whether it is plain,
  // escaped or in blocks.
  const std::string big(2 * 1024 * 1024, 'a');
  struct Case {
    std::string content;
    // When true, the prompt keeps its line breaks and is cut at 400 characters. When false, only
    // its first line with text is kept, cut at 100.
    bool keep_previews;
    // Blocks are trimmed one by one and joined with a newline, so " one " and "two" give
    // "one\ntwo". Blank blocks and images add no empty line.
    std::string prompt;
  } cases[] = {
      {R"("  plain prompt  ")", true, "plain prompt"},
      {R"("tab\tand \"quote\" \u00e9")", true, "tab\tand \"quote\" \xC3\xA9"},
      {R"([{"type":"text","text":"  only  "}])", true, "only"},
      {R"([{"type":"text","text":"one\\two"}])", true, "one\\two"},
      {R"([{"type":"text","text":" one "},{"type":"text","text":"two"}])", true, "one\ntwo"},
      {R"([{"type":"text","text":"a\"b"},{"type":"text","text":"c"}])", true, "a\"b\nc"},
      {R"([{"type":"text","text":"p"},{"type":"text","text":"q\nr"}])", true, "p\nq\nr"},
      {R"([{"type":"text","text":"x\"1"},{"type":"input_text","text":"y\"2"},{"type":"output_text","text":"z\"3"}])",
       true, "x\"1\ny\"2\nz\"3"},
      {R"([{"type":"text","text":" \n "},{"type":"image","text":"no"},{"type":"text","text":"\u0041fter"}])", true,
       "After"},
      {R"("\n\n  first line  \nsecond")", false, "first line"},
      {"\"" + big + "\"", true, std::string(400, 'a')},
      {"\"  " + big + "\\n\"", false, std::string(100, 'a')},
      {R"([{"type":"text","text":")" + big + R"("},{"type":"text","text":"b"}])", true, std::string(400, 'a')},
  };
  for (const auto& c : cases) {
    ClaudeAccum a;
    fold_claude_record(a, R"({"type":"user","message":{"content":)" + c.content + "}}", false, c.keep_previews);
    // Only the start of the content is printed, as a failure would otherwise put 2 MiB into the
    // log.
    EXPECT_EQ(a.user_messages, 1u) << c.content.substr(0, 80);
    EXPECT_EQ(a.first_prompt, c.prompt) << c.content.substr(0, 80);
  }
}

}  // namespace
