#include "j8/daemon/import/index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include <boost/json.hpp>

#include "base/async/for_blocks.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/record.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::imports {

namespace {

// 16 KiB pages (taken by a new file only): a row is about 1.7 KB, and 4 KiB
// pages held two, so that a first pass wrote and synced twice the pages.
// Reads map the file (writes still go through the file): a search reads
// every row, and copying the pages out of the page cache took half of it.
constexpr const char* kMapFile = "PRAGMA mmap_size=268435456";
constexpr const char* kCache = "PRAGMA cache_size=-16384";
// A pass's writes and its reads of every row, through a page cache of 2 MiB
// and no mapping: the 16 MiB cache and the mapped file (all of it, read back
// at the pass's end) added 30 MB to its peak, at no gain in its time.
constexpr const char* kPassCache = "PRAGMA cache_size=-2048";
constexpr const char* kSetUp = R"(PRAGMA page_size=16384;
PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;
CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB);
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY, source TEXT NOT NULL, instance_key TEXT NOT NULL, updated_at INTEGER NOT NULL,
  parent_id TEXT, duplicate_of TEXT, origin TEXT NOT NULL, archived INTEGER NOT NULL, project_id TEXT,
  cwd TEXT, title TEXT, preview TEXT, live INTEGER NOT NULL, json TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS threads_updated ON threads(updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS threads_source ON threads(source, instance_key);
-- The summary's counts read this index alone, not every row: a scan of the
-- rows left the whole file mapped and resident after each summary. Its
-- first column serves the lookups by parent the older index was for.
DROP INDEX IF EXISTS threads_parent;
CREATE INDEX IF NOT EXISTS threads_counts ON threads(parent_id, duplicate_of, origin, live);
CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, last_active INTEGER NOT NULL, path TEXT NOT NULL,
  json TEXT NOT NULL);
)";

constexpr const char* kUpsert =
    "INSERT INTO threads(id, source, instance_key, updated_at, parent_id, duplicate_of, origin, archived, "
    "project_id, cwd, title, preview, live, json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14) ON CONFLICT(id) DO UPDATE SET source = excluded.source, instance_key = excluded.instance_key, "
    "updated_at = excluded.updated_at, parent_id = excluded.parent_id, duplicate_of = excluded.duplicate_of, "
    "origin = excluded.origin, archived = excluded.archived, project_id = excluded.project_id, cwd = "
    "excluded.cwd, title = excluded.title, preview = excluded.preview, live = excluded.live, json = excluded.json";

bool is_schema_one(const std::optional<std::string>& v) {
  if (!v || v->empty() || !text::is_valid_utf8(*v)) return false;
  std::size_t start = ((*v)[0] == '+' || (*v)[0] == '-') ? 1 : 0;
  if (start == v->size()) return false;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data() + start, v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return false;
  return ((*v)[0] == '-' ? -n : n) == 1;
}

// The rows' JSON texts. A pass's end writes every row, and their texts took
// a third of that on one thread: many rows are written out in blocks by a
// few borrowed helpers beside the caller, which stores them after.
std::vector<std::string> row_texts(const std::vector<const ImportedThread*>& rows) {
  std::vector<std::string> texts(rows.size());
  async::for_blocks(rows.size(), 128, 6, [&](std::size_t i) { texts[i] = thread_json(*rows[i]); });
  return texts;
}

// Ends an open transaction on every way out but commit. Inside another
// one it is a savepoint, so the outer one commits (and syncs) once for all.
class Transaction {
 public:
  explicit Transaction(sql::Db& db) : db_(db), nested_(!db.autocommit()) {
    db_.exec(nested_ ? "SAVEPOINT nested" : "BEGIN DEFERRED");
  }
  ~Transaction() {
    if (done_ || db_.autocommit()) return;
    if (!nested_) {
      db_.rollback_quietly();
      return;
    }
    try {
      db_.exec("ROLLBACK TO nested; RELEASE nested");
    } catch (const std::exception&) {
      db_.rollback_quietly();
    }
  }
  void commit() {
    db_.exec(nested_ ? "RELEASE nested" : "COMMIT");
    done_ = true;
  }

 private:
  sql::Db& db_;
  bool nested_;
  bool done_ = false;
};

template <class T, class Parse>
void read_rows(sql::Query& q, std::vector<T>& out, Parse parse) {
  try {
    while (q.step()) {
      try {
        out.push_back(parse(q.text(0)));
      } catch (const std::exception&) {
        // An unreadable row is passed over; a later write replaces it.
      }
    }
  } catch (const sql::SqlError&) {
    // The rows read so far stand.
  }
}

ImportedProject parse_project(const std::string& text) { return j8::json::from_json<ImportedProject>(text); }

struct Sql {
  std::vector<std::string> conditions;
  std::vector<std::variant<std::string, std::int64_t>> params;
  std::string add(std::variant<std::string, std::int64_t> v) {
    params.push_back(std::move(v));
    return "?" + std::to_string(params.size());
  }
  std::string where() const {
    if (conditions.empty()) return "";
    std::string s = "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) s += (i ? " AND " : "") + conditions[i];
    return s;
  }
  void bind(sql::Query& q) const {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto* s = std::get_if<std::string>(&params[i])) {
        q.bind(static_cast<int>(i + 1), *s);
      } else {
        q.bind(static_cast<int>(i + 1), std::get<std::int64_t>(params[i]));
      }
    }
  }
};

Sql filter_sql(const ThreadFilter& f) {
  Sql s;
  if (f.parent) {
    s.conditions.push_back("parent_id = " + s.add(*f.parent));
  } else if (!f.include_subagents) {
    s.conditions.emplace_back("parent_id IS NULL");
  }
  if (!f.include_duplicates) s.conditions.emplace_back("duplicate_of IS NULL");
  if (!f.include_sdk) s.conditions.emplace_back("origin <> 'sdk'");
  if (!f.include_archived) s.conditions.emplace_back("archived = 0");
  if (!f.sources.empty()) {
    std::string any = "(";
    for (std::size_t i = 0; i < f.sources.size(); ++i) {
      if (i) any += " OR ";
      if (f.sources[i] == "acp") {
        any += "substr(source, 1, 4) = 'acp:'";
      } else if (f.sources[i] == "codex") {
        any += "source = 'codex'";
      } else {
        any += "source = " + s.add(f.sources[i]);
      }
    }
    s.conditions.push_back(any + ")");
  }
  if (f.project) s.conditions.push_back("project_id = " + s.add(*f.project));
  if (f.since) s.conditions.push_back("updated_at >= " + s.add(*f.since));
  if (f.until) s.conditions.push_back("updated_at <= " + s.add(*f.until));
  if (f.search) {
    std::string_view t = *f.search;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (!t.empty()) {
      std::string p = s.add("%" + like_escape(t) + "%");
      s.conditions.push_back("(title LIKE " + p + " ESCAPE '\\' OR preview LIKE " + p + " ESCAPE '\\')");
    }
  }
  for (const auto& h : f.hidden_paths) {
    // The prefix is escaped and compared case-sensitively: a "_" or "%" in
    // a hidden folder's name is a character, and "My_App" hides neither
    // "myXapp" nor "my_app".
    std::string trimmed = h;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    std::string a = s.add(h);
    std::string prefix = trimmed + "/";
    std::string b = s.add(prefix);
    std::string n = s.add(static_cast<std::int64_t>(prefix.size()));
    s.conditions.push_back("NOT (cwd IS NOT NULL AND (cwd = " + a + " OR substr(cwd, 1, " + n + ") = " + b + "))");
  }
  return s;
}

std::uint64_t count_of(sql::Db& db, const char* sql) {
  auto q = db.query(sql);
  q.step();
  return static_cast<std::uint64_t>(q.int64(0));
}

}  // namespace

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

IndexDb::IndexDb(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}
IndexDb::~IndexDb() = default;

std::unique_ptr<IndexDb> IndexDb::open(const std::filesystem::path& file, const std::string& device) {
  fs::ensure_private_dir(file.parent_path());
  if (file.native().find('\0') != std::string::npos || !text::is_valid_utf8(file.native())) {
    throw j8::Error("the import index path is not valid text");
  }
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw j8::Error("cannot create " + file.string() + ": " + std::strerror(errno));
  ::close(fd);
  std::unique_ptr<IndexDb> index(new IndexDb(sql::Db::open(file)));
  index->db_->exec(kSetUp);
  index->db_->exec(kCache);
  index->db_->exec(kMapFile);
  if (!is_schema_one(index->kv_get("schema")) || index->kv_get("device") != device) {
    index->db_->exec("DELETE FROM threads; DELETE FROM projects; DELETE FROM kv;");
    index->kv_set("schema", "1");
    index->kv_set("device", device);
  }
  return index;
}

void IndexDb::upsert_threads(const std::vector<ImportedThread>& threads, const StoredAsIs& stored) {
  std::vector<const ImportedThread*> rows;
  rows.reserve(threads.size());
  for (const auto& t : threads) {
    if (!stored || !stored(t)) rows.push_back(&t);
  }
  std::vector<std::string> texts = row_texts(rows);
  Transaction tx(*db_);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ImportedThread& t = *rows[i];
    auto q = db_->query(kUpsert);
    q.bind(1, t.id)
        .bind(2, thread_source_key(t.source))
        .bind(3, t.instance_key)
        .bind(4, sort_time(t))
        .bind(5, t.parent_id)
        .bind(6, t.duplicate_of)
        .bind(7, std::string(origin_name(t.origin)))
        .bind(8, std::int64_t{t.archived ? 1 : 0})
        .bind(9, t.project_id)
        .bind(10, t.cwd)
        .bind(11, t.title)
        .bind(12, t.preview)
        .bind(13, std::int64_t{t.live_pid ? 1 : 0})
        .bind(14, texts[i]);
    q.run();
  }
  tx.commit();
}

std::size_t IndexDb::sync_instances(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    const std::vector<ImportedThread>& threads, const StoredAsIs& stored) {
  upsert_threads(threads, stored);
  // Once written, a pair's rows are this pass's threads of it and the stale
  // ones: where their count (read from an index) is the threads', none is
  // stale, and the rows' ids need not be read and looked up (a tenth of a
  // first pass's commit).
  std::set<std::pair<std::string, std::string>> unique(pairs.begin(), pairs.end());
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> mine;
  for (const auto& [source, instance] : unique) {
    mine.emplace(std::pair<std::string_view, std::string_view>(source, instance), 0);
  }
  std::unordered_set<std::string_view> ids;  // this pass's, each once
  for (const auto& t : threads) {
    if (!ids.insert(t.id).second) continue;
    const std::string source = thread_source_key(t.source);
    if (auto it = mine.find({source, t.instance_key}); it != mine.end()) ++it->second;
  }
  std::vector<std::string> stale;
  for (const auto& [source, instance] : unique) {
    auto count = db_->query("SELECT count(*) FROM threads WHERE source = ?1 AND instance_key = ?2");
    count.bind(1, source).bind(2, instance);
    count.step();
    if (static_cast<std::uint64_t>(count.int64(0)) == mine.at({source, instance})) continue;
    auto q = db_->query("SELECT id FROM threads WHERE source = ?1 AND instance_key = ?2");
    q.bind(1, source).bind(2, instance);
    while (q.step()) {
      if (q.is_null(0)) continue;
      try {
        std::string id = q.text(0);
        if (!ids.count(id)) stale.push_back(std::move(id));
      } catch (const sql::SqlError&) {
      }
    }
  }
  Transaction tx(*db_);
  for (const auto& id : stale) db_->query("DELETE FROM threads WHERE id = ?1").bind(1, id).run();
  tx.commit();
  return stale.size();
}

std::size_t IndexDb::delete_source(const std::string& key) {
  if (!key.empty() && key.back() == ':') {
    auto q = db_->query("DELETE FROM threads WHERE substr(source, 1, ?2) = ?1");
    return static_cast<std::size_t>(q.bind(1, key).bind(2, static_cast<std::int64_t>(key.size())).run());
  }
  return static_cast<std::size_t>(db_->query("DELETE FROM threads WHERE source = ?1").bind(1, key).run());
}

void IndexDb::replace_projects(const std::vector<ImportedProject>& projects) {
  Transaction tx(*db_);
  db_->exec("DELETE FROM projects");
  for (const auto& p : projects) {
    auto q = db_->query("INSERT OR REPLACE INTO projects(id, last_active, path, json) VALUES (?1, ?2, ?3, ?4)");
    q.bind(1, p.id).bind(2, p.last_active.value_or(0)).bind(3, p.path).bind(4, j8::json::to_json(p)).run();
  }
  tx.commit();
}

void IndexDb::clear_previews() {
  auto threads = all_threads();
  for (auto& t : threads) t.preview.reset();
  upsert_threads(threads);
}

std::vector<ImportedThread> IndexDb::read_threads(const char* sql, const std::optional<std::string>& arg) {
  std::vector<ImportedThread> out;
  auto q = db_->query(sql);
  if (arg) q.bind(1, *arg);
  read_rows(q, out, [](const std::string& s) { return thread_from_json(s); });
  return out;
}

std::vector<ImportedThread> IndexDb::all_threads() { return read_threads("SELECT json FROM threads", std::nullopt); }

std::vector<StoredKey> IndexDb::thread_keys() {
  std::vector<StoredKey> out;
  auto q = db_->query("SELECT id, source, instance_key FROM threads");
  while (q.step()) {
    auto id = q.opt_text(0), source = q.opt_text(1), instance = q.opt_text(2);
    if (id && source && instance) out.push_back({std::move(*id), std::move(*source), std::move(*instance)});
  }
  return out;
}

std::size_t IndexDb::delete_orphans(const records::ImportSettings& settings, const std::set<std::string>& home_keys) {
  // A row's source and instance key alone tell whether it goes: each pair
  // stored is judged once, read from their index, and not every row (a
  // tenth of a first pass's commit).
  std::vector<std::pair<std::string, std::string>> orphans;
  {
    auto q = db_->query("SELECT DISTINCT source, instance_key FROM threads");
    while (q.step()) {
      auto source = q.opt_text(0), instance = q.opt_text(1);
      if (!source || !instance) continue;
      bool off = false, of_a_home = false;
      if (*source == "claude_cli") {
        off = !settings.sources.claude_cli;
        of_a_home = true;
      } else if (*source == "claude_desktop") {
        off = !settings.sources.claude_desktop;
        of_a_home = true;
      } else if (*source == "codex") {
        off = !settings.sources.codex;
        of_a_home = true;
      } else if (*source == "muse") {
        off = !settings.sources.muse;
      } else if (source->starts_with("acp:")) {
        auto on = settings.acp_agents.find(source->substr(4));
        off = !settings.sources.acp || (on != settings.acp_agents.end() && !on->second);
      }
      if (off || (of_a_home && !home_keys.count(*instance))) {
        orphans.emplace_back(std::move(*source), std::move(*instance));
      }
    }
  }
  std::size_t deleted = 0;
  for (const auto& [source, instance] : orphans) {
    auto q = db_->query("DELETE FROM threads WHERE source = ?1 AND instance_key = ?2");
    deleted += static_cast<std::size_t>(q.bind(1, source).bind(2, instance).run());
  }
  return deleted;
}

std::vector<ImportedThread> IndexDb::threads_by_source(const std::string& key) {
  return read_threads("SELECT json FROM threads WHERE source = ?1", key);
}

std::optional<ImportedThread> IndexDb::get_thread(const std::string& id) {
  try {
    auto found = read_threads("SELECT json FROM threads WHERE id = ?1", id);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ImportedProject> IndexDb::list_projects() {
  std::vector<ImportedProject> out;
  auto q = db_->query("SELECT json FROM projects ORDER BY last_active DESC, id");
  read_rows(q, out, parse_project);
  return out;
}

std::optional<std::string> IndexDb::kv_get(const std::string& key) {
  auto q = db_->query("SELECT v FROM kv WHERE k = ?1");
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  if (q.is_null(0)) return std::string();
  return q.bytes(0);
}

void IndexDb::release_memory() {
  db_->exec("PRAGMA shrink_memory");
  // A new size drops the file's mapping (and its resident pages) until the
  // next read maps it again.
  db_->exec("PRAGMA mmap_size=0");
  db_->exec(kMapFile);
  db_->exec(kCache);
}

void IndexDb::hold_little() {
  db_->exec("PRAGMA mmap_size=0");
  db_->exec(kPassCache);
}

void IndexDb::in_one_commit(const std::function<void()>& steps) {
  db_->exec("BEGIN DEFERRED");
  try {
    steps();
  } catch (...) {
    // The failed step took back its own writes (a savepoint, or a single
    // statement); those before it stand, as if each had committed.
    try {
      if (!db_->autocommit()) db_->exec("COMMIT");
    } catch (const std::exception&) {
      db_->rollback_quietly();
    }
    throw;
  }
  try {
    db_->exec("COMMIT");
  } catch (...) {
    if (!db_->autocommit()) db_->rollback_quietly();
    throw;
  }
}

void IndexDb::kv_set(const std::string& key, const std::string& value) {
  // The read positions are megabytes: not copied once more to be written.
  db_->query("INSERT INTO kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v")
      .bind(1, key)
      .bind_unowned(2, value)
      .run();
}

ThreadPage IndexDb::list_threads(const ThreadFilter& f) {
  Sql s = filter_sql(f);
  ThreadPage page;
  {
    auto q = db_->query("SELECT count(*) FROM threads " + s.where());
    s.bind(q);
    q.step();
    page.total = static_cast<std::uint64_t>(q.int64(0));
  }
  if (f.cursor) {
    std::string t = s.add(f.cursor->time);
    std::string i = s.add(f.cursor->id);
    s.conditions.push_back("(updated_at < " + t + " OR (updated_at = " + t + " AND id < " + i + "))");
  }
  std::uint64_t limit = f.limit == 0 ? 1 : std::min<std::uint64_t>(f.limit, 500);
  std::string l = s.add(static_cast<std::int64_t>(limit));
  auto q = db_->query("SELECT json FROM threads " + s.where() + " ORDER BY updated_at DESC, id DESC LIMIT " + l);
  s.bind(q);
  read_rows(q, page.threads, [](const std::string& j) { return thread_from_json(j); });
  return page;
}

ThreadDetail IndexDb::thread_detail(const std::string& id) {
  ThreadDetail d;
  d.thread = get_thread(id);
  if (!d.thread) return d;
  ThreadFilter f;
  f.parent = d.thread->id;
  f.include_duplicates = f.include_sdk = f.include_archived = true;
  f.limit = 500;
  d.children = list_threads(f).threads;
  return d;
}

records::ImportCounts IndexDb::counts() {
  // One walk over the rows for every count: the summary is asked often
  // while a first pass writes.
  auto q = db_->query(
      "SELECT count(*), count(parent_id), count(duplicate_of), "
      "coalesce(sum(parent_id IS NULL AND duplicate_of IS NULL AND origin = 'sdk'), 0), "
      "coalesce(sum(live = 1), 0), coalesce(sum(parent_id IS NULL AND duplicate_of IS NULL), 0) FROM threads");
  q.step();
  auto at = [&](int col) { return static_cast<std::uint64_t>(q.int64(col)); };
  records::ImportCounts c;
  c.threads = at(0);
  c.subagents = at(1);
  c.duplicates = at(2);
  c.sdk = at(3);
  c.live = at(4);
  c.conversations = at(5);
  c.projects = count_of(*db_, "SELECT count(*) FROM projects");
  return c;
}

}  // namespace j8::daemon::imports
