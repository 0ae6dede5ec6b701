// The scan worker `j8-usage-scan` and its pass: the session files of the
// login homes read into usage.sqlite from where the last pass stopped.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/async/helpers.hpp"
#include "base/async/read_in_order.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/records/file_identity.hpp"
#include "base/sqlite/sqlite.hpp"
#include "j8/daemon/usage/log_channel.hpp"
#include "j8/daemon/usage/readers.hpp"
#include "j8/daemon/usage/store.hpp"
#include "remote/shared/j8-agentkit/src/readers/transcripts.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace {

constexpr std::int64_t kRetentionMs = 7'948'800'000;  // 92 days
constexpr std::size_t kMaxFiles = 200'000;
constexpr auto kScanThrottle = std::chrono::seconds(20);

// SQLite integers are signed 64-bit, so a count above INT64_MAX is stored as INT64_MAX instead of
// turning negative.
std::int64_t count(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
}

// INSERT INTO rec of `rows` rows: one statement per run of rows costs the
// statement's own start and end once for all of them.
std::string insert_rec_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO rec(file_id, home_id, ts, model, session, cwd, input, cached, cwrite, output, reasoning, cost, "
      "speed, key, rkey, side) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    sql += i == 0 ? "(" : ", (";
    // The sixteen placeholders match the sixteen columns named above, and insert_records binds
    // them in that same order. A column added to one place has to be added to the others.
    for (std::size_t c = 0; c < 16; ++c) sql += c == 0 ? "?" : ", ?";
    sql += ")";
  }
  return sql;
}

// The rows go in in their order, as single inserts would put them.
void insert_records(sql::Db& db, std::int64_t file_id, std::int64_t home_id, const std::vector<UsageRecord>& records) {
  // A full run binds 32 x 16 = 512 parameters in one statement.
  constexpr std::size_t kRun = 32;
  static const std::string many = insert_rec_sql(kRun), one = insert_rec_sql(1);
  for (std::size_t at = 0; at < records.size();) {
    // What does not fill a run goes in singly: 70 records make two statements of 32 rows and then
    // six of one row.
    const std::size_t n = records.size() - at >= kRun ? kRun : 1;
    auto ins = db.query(n == kRun ? many : one);
    for (std::size_t i = 0; i < n; ++i) {
      const UsageRecord& rec = records[at + i];
      // SQLite numbers parameters from 1, so row 0 of a run takes 1 to 16 and row 1 takes 17 to
      // 32.
      const int b = static_cast<int>(i * 16);
      ins.bind(b + 1, file_id).bind(b + 2, home_id).bind(b + 3, rec.ts).bind(b + 4, rec.model);
      ins.bind(b + 5, rec.session).bind(b + 6, rec.cwd).bind(b + 7, count(rec.input)).bind(b + 8, count(rec.cached));
      ins.bind(b + 9, count(rec.cwrite)).bind(b + 10, count(rec.output)).bind(b + 11, count(rec.reasoning));
      if (rec.cost) {
        ins.bind(b + 12, *rec.cost);
      } else {
        // A record without a cost stores NULL, which keeps it apart from one whose cost is zero.
        ins.bind_null(b + 12);
      }
      ins.bind(b + 13, std::int64_t{rec.speed}).bind(b + 14, rec.key).bind(b + 15, rec.rkey);
      ins.bind(b + 16, std::int64_t{rec.side ? 1 : 0});
    }
    ins.run();
    at += n;
  }
}

// Files' writes grouped into one transaction, each file in a savepoint of
// its own: a file is written whole or not at all, and a pass pays the
// journal's syncs once per batch rather than once per file. Used under the
// store lock only; other users' statements between two files join the
// batch and are committed with it.
class WriteBatch {
 public:
  explicit WriteBatch(sql::Db& db) : db_(db) {}
  // Ends the batch; the owner holds the store lock then.
  ~WriteBatch() { commit(); }
  // The transaction is opened by the first file after a commit, not by the constructor, so the
  // five seconds are counted from when there is something to write.
  void begin_file() {
    if (!open_) {
      db_.exec("BEGIN");
      open_ = true;
      started_ = std::chrono::steady_clock::now();
      files_ = 0;
    }
    db_.exec("SAVEPOINT usage_file");
  }
  // The limits are looked at once a file is complete, so a commit cannot split a file. A single
  // long file can therefore hold the batch open past its five seconds.
  void file_written() {
    db_.exec("RELEASE usage_file");
    if (++files_ >= kBatchFiles || std::chrono::steady_clock::now() - started_ >= kBatchTime) commit();
  }
  // ROLLBACK TO undoes the file but leaves its savepoint on the stack, hence the RELEASE after it.
  // If either statement fails, the whole transaction is given up, with the earlier files of the
  // batch, and the next begin_file opens a new one.
  void file_failed() noexcept {
    try {
      db_.exec("ROLLBACK TO usage_file");
      db_.exec("RELEASE usage_file");
    } catch (const sql::SqlError&) {
      db_.rollback_quietly();
      open_ = false;
    }
  }
  // open_ is cleared first, so the destructor cannot commit a second time after a failure. A
  // failed commit loses the rows and the cursors of the batch together, so a later pass reads the
  // same stretches again.
  void commit() noexcept {
    if (!open_) return;
    open_ = false;
    try {
      db_.exec("COMMIT");
    } catch (const sql::SqlError& e) {
      db_.rollback_quietly();
      log::warn(kLog, "usage cache: {}", e.what());
    }
  }

 private:
  static constexpr int kBatchFiles = 4096;
  static constexpr auto kBatchTime = std::chrono::seconds(5);
  sql::Db& db_;
  bool open_ = false;
  int files_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// A row of the files table as it stood before this home's files were read: where to go on reading,
// and the malformed count that an appended read adds to.
struct KnownFile {
  std::int64_t id;
  UsageCursor cursor;
  std::int64_t malformed;
};

// Only a file that is gone or past the retention loses its rows: one that
// could not be read this time, or lay beyond the listing cap, keeps them
// (and its cursor) for a later pass.
bool vanished_or_old(const std::string& path, std::int64_t cutoff_ms) {
  struct stat st{};
  // These two errors mean that the path no longer exists. Others, such as a refused permission,
  // may pass, so the rows stay.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISREG(st.st_mode)) return true;
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return mtime < cutoff_ms;
}

// One session file's read, done ahead of its writing.
struct FileRead {
  // The two failures differ in the clean-up: a changed file is known to exist and keeps its rows,
  // while an unreadable one is looked at again by vanished_or_old.
  enum class Outcome { read, unreadable, changed };
  Outcome outcome = Outcome::read;
  UsageReadResult result;
};

}  // namespace

// Follows symbolic links, and answers false as well when the path cannot be examined.
bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Shared by the tracker and its detached worker, so the worker can sleep here without keeping the
// tracker alive. `pending` counts the passes asked for and not yet taken up; `closed` ends the
// worker.
struct UsageTracker::ScanChannel {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  bool closed = false;
};

// The worker is told to stop but not waited for. This may run on the worker's own thread, when its
// reference is the last one; the worker does not hold the channel's mutex at that point, so taking
// it here cannot deadlock.
UsageTracker::~UsageTracker() {
  if (auto ch = channel_) {
    std::lock_guard lock(ch->mu);
    ch->closed = true;
    ch->cv.notify_all();
  }
}

void UsageTracker::set_scan_sources(ScanSources sources) {
  std::lock_guard lock(scan_mu_);
  sources_ = std::move(sources);
}

// One pass over the login homes: each present home is stored, its new or grown files are read and
// written, and the rows of vanished files are dropped; then unnamed homes and old records go. The
// store lock is taken in short stretches, so other users get their turn between files. Returns a
// text when the store is not available, and nothing on success or while no sources are set.
std::optional<std::string> UsageTracker::ingest() {
  ScanSources sources;
  {
    std::lock_guard lock(scan_mu_);
    // The callbacks are copied out and called without the lock, so they may use the tracker's scan
    // functions themselves.
    sources = sources_;
  }
  if (!sources.env || !sources.homes) return std::nullopt;
  const agentkit::AgentEnv env = sources.env();
  const std::int64_t cutoff = now_ms() - kRetentionMs;
  std::vector<ScanHome> candidates;
  std::set<std::string> keys;
  for (auto& h : sources.homes()) {
    // The first home with a key wins; a repeat here, or an account folder below that leads to the
    // same key, is passed over.
    if ((h.provider == "claude" || h.provider == "codex") && keys.insert(h.key).second) candidates.push_back(h);
  }
  // Accounts kept in folders of their own are login homes too.
  for (const auto& a : sources.accounts ? sources.accounts() : std::vector<UsageAccount>{}) {
    if (!a.plan_limited || !a.config_dir) continue;
    std::filesystem::path folder = agentkit::expand_home(*a.config_dir, env.home);
    // An existing folder is resolved to its real path, so two accounts that reach it through
    // different links share one key. A missing folder keeps its expanded path and is reported as
    // missing below.
    if (is_folder(folder.string())) {
      std::error_code ec;
      auto canonical = std::filesystem::canonical(folder, ec);
      if (!ec) folder = agentkit::strip_verbatim_prefix(canonical.string());
    }
    ScanHome h;
    h.provider = a.codex ? "codex" : "claude";
    std::string slashed = folder.string();
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // A codex account kept in /home/u/work gets the key "codex:home:/home/u/work".
    h.key = h.provider + ":home:" + slashed;
    h.real = folder.string();
    h.display = agentkit::tilde_path(folder, env.home);
    if (keys.insert(h.key).second) candidates.push_back(std::move(h));
  }
  const std::string unavailable = "the usage cache is not available";
  std::map<std::string, HomeReport> reports;
  for (const ScanHome& home : candidates) {
    HomeReport report;
    // A missing home keeps its stored files: this skips their clean-up, and its key is in `keys`,
    // so the sweep at the end leaves it alone. Its records still age out.
    if (!is_folder(home.real)) {
      report.missing = true;
      reports[home.key] = report;
      continue;
    }
    std::int64_t home_id = 0;
    std::map<std::string, KnownFile> known;
    {
      std::lock_guard lock(store_mu_);
      if (!store_) return unavailable;
      try {
        // The upsert keeps the id of a home that is already stored, because files and rec rows
        // point to it. The id is then read back by key, which works for a new row and an updated
        // one alike.
        auto up = store_->db().query(
            "INSERT INTO homes(key, provider, real, display, is_default) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(key) DO UPDATE SET provider = excluded.provider, real = excluded.real, "
            "display = excluded.display, is_default = excluded.is_default");
        up.bind(1, home.key).bind(2, home.provider).bind(3, home.real).bind(4, home.display);
        up.bind(5, std::int64_t{home.is_default ? 1 : 0});
        up.run();
        auto id = store_->db().query("SELECT id FROM homes WHERE key = ?1");
        id.bind(1, home.key);
        if (!id.step()) throw sql::SqlError(0, "the home was not stored");
        home_id = id.int64(0);
      } catch (const sql::SqlError& e) {
        log::warn(kLog, "usage cache: {}", e.what());
        return unavailable;
      }
    }
    const auto kind = home.provider == "codex" ? agentkit::HomeKind::codex : agentkit::HomeKind::claude;
    const auto listed = agentkit::list_transcript_files(env.read, kind, home.real, kMaxFiles);
    const auto& files = listed.paths;
    report.capped = listed.truncated;
    {
      std::lock_guard lock(store_mu_);
      try {
        auto q = store_->db().query("SELECT id, path, cursor, malformed FROM files WHERE home_id = ?1");
        q.bind(1, home_id);
        while (q.step()) {
          try {
            known.emplace(q.text(1), KnownFile{q.int64(0), json::from_json<UsageCursor>(q.text(2)), q.int64(3)});
          } catch (const std::exception&) {
            // Read again from its start, as a new file.
          }
        }
      } catch (const sql::SqlError& e) {
        log::warn(kLog, "usage cache: {}", e.what());
        // Without the stored cursors, the files of this home are all handled as new ones.
        known.clear();
      }
    }
    // Paths spared by the clean-up after the reading.
    std::set<std::string> seen;
    // Made by the first file that has something to write, and reset under the store lock further
    // down, since its destructor commits.
    std::optional<WriteBatch> batch;
    // The files to read, in listing order; the rest are old or unchanged.
    struct Pending {
      // Points into the listing, as `known` points into the map; neither container is changed
      // until the reading is over.
      const std::filesystem::path* path;
      std::int64_t mtime;
      std::map<std::string, KnownFile>::const_iterator known;
    };
    std::vector<Pending> pending;
    for (const auto& path : files) {
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) continue;
      const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      if (mtime < cutoff) {
        // Not put in `seen`, so the clean-up below finds the file past the retention and deletes
        // its rows.
        ++report.too_old;
        continue;
      }
      const auto k = known.find(path.string());
      const records::FileIdentity now_id = records::file_identity(path);
      // Both tests are needed: a file of 1000 bytes whose cursor stands at 900 is read again even
      // though its identity is the same.
      if (k != known.end() && k->second.cursor.identity == now_id && k->second.cursor.offset == now_id.size) {
        seen.insert(path.string());
        ++report.files;
        continue;
      }
      pending.push_back({&path, mtime, k});
    }
    // Files are read on a few threads while this one writes them in their
    // order, so the store sees exactly what one thread would have written.
    auto read_file = [&](std::size_t i) {
      const Pending& p = pending[i];
      std::optional<UsageCursor> previous;
      if (p.known != known.end()) previous = p.known->second.cursor;
      FileRead out;
      // Failures are turned into an outcome here, on the reading thread, and write_file counts
      // them in its turn.
      try {
        out.result = home.provider == "codex" ? scan_codex_usage_file(env, *p.path, previous)
                                              : scan_claude_usage_file(env, *p.path, previous);
      } catch (const agentkit::SafeReadError& e) {
        out.outcome = e.kind() == agentkit::SafeReadError::Kind::changed ? FileRead::Outcome::changed
                                                                         : FileRead::Outcome::unreadable;
      } catch (const std::exception&) {
        out.outcome = FileRead::Outcome::unreadable;
      }
      return out;
    };
    // Called for one file at a time, so the report, `seen` and the batch need no lock of their
    // own. Status 0 leaves the stored rows as they are, 1 adds records to them and 2 replaces
    // them.
    auto write_file = [&](std::size_t i, FileRead&& read) {
      const std::filesystem::path& path = *pending[i].path;
      const std::int64_t mtime = pending[i].mtime;
      const auto k = pending[i].known;
      if (read.outcome != FileRead::Outcome::read) {
        ++report.unreadable;
        if (read.outcome == FileRead::Outcome::changed) seen.insert(path.string());
        return;
      }
      UsageReadResult& r = read.result;
      seen.insert(path.string());
      ++report.files;
      if (r.status == 0) return;
      std::lock_guard lock(store_mu_);
      auto& db = store_->db();
      if (!batch) batch.emplace(db);
      try {
        batch->begin_file();
        // With 3 malformed lines stored and 2 found now, an appended read (status 1) stores 5 and
        // a full one (status 2) stores 2.
        const std::int64_t malformed = static_cast<std::int64_t>(r.malformed) +
                                       (k != known.end() && r.status == 1 ? k->second.malformed : 0);
        const std::string cursor = json::to_json(r.cursor);
        std::int64_t file_id = 0;
        // A file can be unknown here and still have a row, when its cursor could not be parsed.
        // The upsert takes that row over under its old id.
        if (k == known.end()) {
          auto ins = db.query(
              "INSERT INTO files(home_id, path, cursor, mtime, malformed) VALUES (?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(home_id, path) DO UPDATE SET cursor = excluded.cursor, mtime = excluded.mtime, "
              "malformed = excluded.malformed");
          ins.bind(1, home_id).bind(2, path.string()).bind(3, cursor).bind(4, mtime).bind(5, malformed);
          ins.run();
          auto id = db.query("SELECT id FROM files WHERE home_id = ?1 AND path = ?2");
          id.bind(1, home_id).bind(2, path.string());
          if (!id.step()) throw sql::SqlError(0, "the file was not stored");
          file_id = id.int64(0);
        } else {
          file_id = k->second.id;
          auto up = db.query("UPDATE files SET cursor = ?2, mtime = ?3, malformed = ?4 WHERE id = ?1");
          up.bind(1, file_id).bind(2, cursor).bind(3, mtime).bind(4, malformed);
          up.run();
        }
        // The records now cover the file from its start, so the earlier ones have to go first or
        // they would count twice. Cursor, deletion and inserts share one savepoint, so the cursor
        // cannot get ahead of the records.
        if (r.status == 2) {
          auto del = db.query("DELETE FROM rec WHERE file_id = ?1");
          del.bind(1, file_id);
          del.run();
        }
        insert_records(db, file_id, home_id, r.records);
        batch->file_written();
      } catch (const std::exception& e) {
        // The old cursor comes back together with the old rows, so the next pass tries the same
        // stretch again.
        batch->file_failed();
        log::warn(kLog, "usage cache: {}", e.what());
      }
    };
    async::read_in_order<FileRead>(pending.size(), read_file, write_file);
    {
      std::lock_guard lock(store_mu_);
      // Commits what is left of the batch. SQLite does not nest transactions, so the BEGIN below
      // would fail while the batch is open.
      if (batch) batch.reset();
      auto& db = store_->db();
      try {
        // The ids are gathered before anything is deleted, so the query does not walk a table that
        // is changing under it.
        std::vector<std::int64_t> gone;
        auto q = db.query("SELECT id, path FROM files WHERE home_id = ?1");
        q.bind(1, home_id);
        while (q.step()) {
          const std::string path = q.text(1);
          if (!seen.contains(path) && vanished_or_old(path, cutoff)) gone.push_back(q.int64(0));
        }
        db.exec("BEGIN");
        for (auto id : gone) {
          auto a = db.query("DELETE FROM rec WHERE file_id = ?1");
          a.bind(1, id);
          a.run();
          auto b = db.query("DELETE FROM files WHERE id = ?1");
          b.bind(1, id);
          b.run();
        }
        db.exec("COMMIT");
      } catch (const sql::SqlError& e) {
        db.rollback_quietly();
        log::warn(kLog, "usage cache: {}", e.what());
      }
    }
    reports[home.key] = report;
  }
  {
    std::lock_guard lock(store_mu_);
    if (store_) {
      auto& db = store_->db();
      bool vanished_ok = true;
      try {
        auto homes = store_->list_homes();
        db.exec("BEGIN");
        for (const auto& h : homes) {
          // `keys` holds the homes named in this pass, missing ones included; a stored home
          // outside it is no longer configured and loses its rows in all three tables.
          if (keys.contains(h.key)) continue;
          for (const char* sql : {"DELETE FROM rec WHERE home_id = ?1", "DELETE FROM files WHERE home_id = ?1",
                                  "DELETE FROM homes WHERE id = ?1"}) {
            auto d = db.query(sql);
            d.bind(1, h.id);
            d.run();
          }
        }
        db.exec("COMMIT");
      } catch (const sql::SqlError& e) {
        db.rollback_quietly();
        log::warn(kLog, "usage cache: {}", e.what());
        vanished_ok = false;
      }
      // Records past the retention go even when their file is still being written to. No
      // transaction is open here, so each deletion stands by itself.
      if (vanished_ok) {
        try {
          for (const char* sql : {"DELETE FROM rec WHERE ts < ?1", "DELETE FROM obs WHERE at < ?1",
                                  "DELETE FROM alerts WHERE at < ?1"}) {
            auto d = db.query(sql);
            d.bind(1, cutoff);
            d.run();
          }
        } catch (const sql::SqlError& e) {
          log::warn(kLog, "usage cache: {}", e.what());
        }
      }
    }
  }
  std::lock_guard lock(scan_mu_);
  // The reports are swapped in at the end, so readers see those of the previous pass until this
  // one is through. A pass that fails earlier leaves them as they were.
  reports_ = std::move(reports);
  return std::nullopt;
}

// Sleeps on the channel holding just a weak reference, and takes a strong one for the length of a
// pass, so the tracker cannot go away in the middle of it.
void UsageTracker::run_scan_worker(std::weak_ptr<UsageTracker> weak, std::shared_ptr<ScanChannel> ch) {
  // The pass yields the processor and the disk to the person's own work.
  async::lower_thread_priority(19);
  for (;;) {
    {
      std::unique_lock lock(ch->mu);
      ch->cv.wait(lock, [&] { return ch->pending > 0 || ch->closed; });
      if (ch->closed) return;
      --ch->pending;
    }
    auto t = weak.lock();
    if (!t) return;
    {
      // Both flags change under one lock, so scan_busy has no moment between queued and running in
      // which it would answer false.
      std::lock_guard lock(t->scan_mu_);
      t->running_ = true;
      t->queued_ = false;
    }
    std::optional<std::string> failure;
    const auto started = std::chrono::steady_clock::now();
    // An exception that left the thread function would end the whole process.
    try {
      failure = t->ingest();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (failure) {
      log::warn(kLog, "usage scan pass failed after {} ms: {}", ms, *failure);
    } else {
      log::info(kLog, "usage scan pass: {} ms", ms);
    }
    {
      std::lock_guard lock(t->scan_mu_);
      t->running_ = false;
      ++t->passes_;
      // Set after a failed pass too, so failures are throttled like successes.
      t->last_end_ = std::chrono::steady_clock::now();
      t->last_failure_ = failure;
    }
    t->scan_cv_.notify_all();
  }
}

// True when a pass is running, already queued or queued by this call; false when it is throttled
// or the worker cannot be started. The worker is started by the first request that gets this far
// and then serves the later ones.
bool UsageTracker::request_scan() {
  auto self = self_.lock();
  if (!self) return false;
  std::lock_guard lock(scan_mu_);
  if (running_ || queued_) return true;
  // Counted from the end of the last pass: 12 seconds after it a request is refused, after 20 it
  // is taken.
  if (last_end_ && std::chrono::steady_clock::now() - *last_end_ < kScanThrottle) return false;
  if (!worker_started_) {
    auto ch = std::make_shared<ScanChannel>();
    try {
      std::thread worker(run_scan_worker, std::weak_ptr<UsageTracker>(self), ch);
      ::pthread_setname_np(worker.native_handle(), "j8-usage-scan");
      worker.detach();
    } catch (const std::exception& e) {
      log::error(kLog, "the usage scan worker could not start: {}", e.what());
      // worker_started_ is still false, so the next request tries to start the thread again.
      return false;
    }
    channel_ = ch;
    worker_started_ = true;
  }
  queued_ = true;
  {
    // The channel's mutex is taken inside scan_mu_ here. The worker lets go of the channel before
    // it takes scan_mu_, and has to keep doing so, or the two could deadlock.
    std::lock_guard send(channel_->mu);
    ++channel_->pending;
  }
  channel_->cv.notify_one();
  return true;
}

// Returns at once when nothing is queued or running. It does not say whether the limit ran out;
// scan_busy tells.
void UsageTracker::wait_for_scan(std::chrono::milliseconds limit) const {
  std::unique_lock lock(scan_mu_);
  scan_cv_.wait_for(lock, limit, [&] { return !running_ && !queued_; });
}

bool UsageTracker::scan_busy() const {
  std::lock_guard lock(scan_mu_);
  return running_ || queued_;
}

std::map<std::string, HomeReport> UsageTracker::scan_reports() const {
  std::lock_guard lock(scan_mu_);
  return reports_;
}

}  // namespace j8::daemon::usage
