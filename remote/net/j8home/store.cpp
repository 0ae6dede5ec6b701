/*
 * Keeps the account store: a SQLite database, a replay log of signatures already seen, and an
 * in-memory copy of both for quick checks. Operations are queued, and one caller at a time commits
 * a whole group as a single transaction under mu_, with a savepoint for each operation. Hub
 * messages are held until that commit succeeds, and signatures added by an operation are forgotten
 * if it is undone. State shared with threads that do not hold mu_, such as the signatures and the
 * read view, is guarded by mem_mu_, which is taken last and held briefly.
 */
#include "remote/net/j8home/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>
#include <sqlite3.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/error/error.hpp"
#include "base/fs/memory_file.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "base/sqlite/sqlite.hpp"

namespace j8::home {

namespace json = boost::json;

namespace {

// Run at each open, so every statement must leave an existing table or index alone. The audit ids
// are AUTOINCREMENT and thus never reused, which lets rows be pruned and paged by id alone.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY, name TEXT NOT NULL, os TEXT NOT NULL, x_pub TEXT NOT NULL,
  x_seq INTEGER NOT NULL, x_sig TEXT NOT NULL, status TEXT NOT NULL, created INTEGER NOT NULL, approver TEXT,
  cert TEXT, cands TEXT, cands_ts INTEGER, cands_sig TEXT, last_seen INTEGER, revoked_by TEXT, revoke_ts INTEGER,
  revoke_sig TEXT, confirm TEXT, enroll TEXT, revoke_reason TEXT);
CREATE TABLE IF NOT EXISTS sessions(sid TEXT PRIMARY KEY, device TEXT NOT NULL, refresh_hash TEXT NOT NULL,
  prev_hash TEXT, created INTEGER NOT NULL, refresh_exp INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0,
  last_used INTEGER);
CREATE INDEX IF NOT EXISTS sessions_device ON sessions(device);
CREATE TABLE IF NOT EXISTS seen(sig TEXT PRIMARY KEY, ts INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS seen_ts ON seen(ts);
CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, kind TEXT NOT NULL,
  device TEXT, ip TEXT, detail TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS invites(hash TEXT PRIMARY KEY, creator TEXT NOT NULL, created INTEGER NOT NULL,
  expires INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0, used_by TEXT, hint TEXT);
)sql";

// Holds a reference to the database, so it must be destroyed before it. All savepoints share the
// name op, as operations of a group run one after another and never nest.
class SqliteTxn final : public StoreTxn {
 public:
  explicit SqliteTxn(sql::Db& db) : db_(db) {}
  bool open() const override { return !db_.autocommit(); }
  void begin(bool durable) override {
    // The level may change only outside a transaction. In WAL mode NORMAL
    // leaves the commit in the log file unsynced: a killed process keeps
    // it, a lost machine may not.
    if (durable != durable_) {
      db_.exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      durable_ = durable;
    }
    // IMMEDIATE takes the write lock at the start, so an operation cannot fail halfway on turning
    // a read lock into a write lock.
    db_.query("BEGIN IMMEDIATE").run();
  }
  void commit() override { db_.query("COMMIT").run(); }
  // A checkpoint syncs the log before it copies it into the database.
  void sync() override { db_.exec("PRAGMA wal_checkpoint(PASSIVE)"); }
  void rollback() noexcept override { db_.rollback_quietly(); }
  void savepoint() override { db_.query("SAVEPOINT op").run(); }
  void release() override { db_.query("RELEASE op").run(); }
  void rollback_to() override {
    db_.query("ROLLBACK TO op").run();
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack. Without this RELEASE
    // it would stay there under the next operation's savepoint.
    db_.query("RELEASE op").run();
  }

 private:
  sql::Db& db_;
  bool durable_ = true;  // the store opens with synchronous=FULL
};

// The records of a replay log's text, "<keep from> <signature>" a line,
// and the length of its whole lines: a last line without its end (the
// process ended inside its write) is left out, a malformed one skipped.
std::pair<std::vector<std::pair<std::string, std::int64_t>>, std::size_t> parse_replay_log(std::string_view text) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::size_t whole = 0;
  // Skipped lines still advance the whole length. For the text "1700 abc", a line end and then
  // "18", the result is one record (abc, 1700) and a length of 9; the trailing "18" is not
  // counted.
  for (std::size_t nl; (nl = text.find('\n', whole)) != std::string_view::npos; whole = nl + 1) {
    std::string_view line = text.substr(whole, nl - whole);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) continue;
    std::int64_t keep_from = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + space, keep_from);
    // The number must fill everything before the space, so a line starting with "12x " is skipped
    // and not read as 12.
    if (ec != std::errc() || end != line.data() + space) continue;
    out.emplace_back(std::string(line.substr(space + 1)), keep_from);
  }
  return {std::move(out), whole};
}

// Yields a key only for text that decodes to exactly 32 bytes. The length limit comes first, so
// oversized text is never decoded.
std::optional<crypto::Key32> decode_secret(const std::string& text) {
  if (text.size() > 4096) return std::nullopt;
  auto b = crypto::base64url_decode(text);
  if (!b || b->size() != 32) return std::nullopt;
  crypto::Key32 k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

}  // namespace

std::int64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Gives the value back only if it is made of printable ASCII, spaces and tabs; one other byte
// refuses the whole value. Through the cast, bytes from 0x80 up compare as 128 to 255 and fall
// outside the range.
std::optional<std::string> visible_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char ch : *value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

HomeResponse home_error(std::uint16_t status, std::string_view code) {
  HomeResponse r;
  r.status = status;
  r.body["error"] = code;
  r.body["message"] = code;
  return r;
}

HomeResponse home_ok(json::object body, std::uint16_t status) { return {status, std::move(body)}; }

std::optional<std::string> meta_get(sql::Db& db, std::string_view key) {
  auto q = db.query("SELECT v FROM meta WHERE k=?1");
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

void meta_set(sql::Db& db, std::string_view key, std::string_view value) {
  auto q = db.query("INSERT OR REPLACE INTO meta(k,v) VALUES(?1,?2)");
  q.bind(1, key).bind(2, value).run();
}

// ---- rate table ---------------------------------------------------------

bool RateTable::hit(std::string_view key, std::uint32_t limit, std::int64_t window_ms, std::int64_t now) {
  auto it = entries_.find(key);
  // A new key starts at 0 with its window already open, so the branch below counts this first hit
  // as 1.
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{0, now + window_ms}).first;
  Entry& e = it->second;
  if (now < e.window_end) {
    if (e.count < UINT32_MAX) ++e.count;
  } else {
    e.window_end = now + window_ms;
    e.count = 1;
  }
  // With a limit of 3, the third hit in a window is allowed and the fourth is not. The answer is
  // taken before pruning, which may erase entries, so the reference is not used afterwards.
  bool allowed = e.count <= limit;
  if (entries_.size() > kPruneAbove) prune(now);
  return allowed;
}

// Asks without counting. It is true only once a hit has been refused: at a limit of 3, a count of
// 3 is not over yet. An ended window counts as no entry.
bool RateTable::over(std::string_view key, std::uint32_t limit, std::int64_t now) const {
  auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.window_end && it->second.count > limit;
}

// Only entries whose window has ended go, and hit() would have restarted those anyway, so pruning
// changes no answer.
void RateTable::prune(std::int64_t now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.window_end <= now; });
}

// ---- replay records in memory --------------------------------------------

SeenSignatures::Key SeenSignatures::key_of(std::string_view sig) {
  // A record keeps only the leading bytes of the signature's SHA-256, which gives all keys one
  // small fixed size however long the signature text is.
  auto d = crypto::sha256(crypto::as_bytes(sig));
  Key k;
  std::memcpy(k.data(), d.data(), sizeof k);
  return k;
}

namespace {
constexpr std::size_t kSeenMinSlots = 1024;
}  // namespace

// Returns the slot holding the key, or the free slot where it belongs. The mask needs a power of
// two as table size, and the loop ends only because some slot is always free; add() sees to both.
// With 1024 slots, the search goes from 1023 on to 0.
std::size_t SeenSignatures::probe(const Key& k) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(k);
  while (slots_[i].used && slots_[i].key != k) i = (i + 1) & mask;
  return i;
}

bool SeenSignatures::contains(const Key& k) const { return !slots_.empty() && slots_[probe(k)].used; }

bool SeenSignatures::add(const Key& k, std::int64_t keep_from) {
  // The table is kept at most half full. The first record makes 1024 slots; with 512 records in
  // them, the 513th gives 1026 > 1024 and doubles the table before probing.
  if ((size_ + 1) * 2 > slots_.size()) resize(std::max(kSeenMinSlots, slots_.size() * 2));
  Slot& s = slots_[probe(k)];
  if (s.used) return false;
  s = Slot{k, keep_from, true};
  ++size_;
  // The queue lets sweep() find old records without walking the table. It is in order of arrival,
  // not of keep_from.
  order_.emplace_back(keep_from, k);
  return true;
}

// Leaves the queue entry behind, since finding it would mean a search through order_. sweep()
// copes with entries whose record is gone.
void SeenSignatures::forget(std::string_view sig) {
  if (slots_.empty()) return;
  const std::size_t i = probe(key_of(sig));
  if (slots_[i].used) erase_at(i);
}

// Linear probing's deletion: each later record of the run whose probe
// passes the freed slot moves back into it, so no look-up stops short.
void SeenSignatures::erase_at(std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
    const std::size_t home = home_of(slots_[j].key);
    // Both distances wrap around the table's end. With slot 5 freed, a record in 6 whose home is 6
    // stays (0 < 1), while one in 7 whose home is 5 moves to 5 (2 >= 2), and slot 7 becomes the
    // gap to fill.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --size_;
}

// Each record is probed anew, as its home depends on the table size. The capacity must be a power
// of two with room to spare. order_ holds keys and not slots, so it needs no change.
void SeenSignatures::resize(std::size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  for (const Slot& s : old)
    if (s.used) slots_[probe(s.key)] = s;
}

// Removes records with keep_from below the cutoff, stopping at the first queue entry that is not.
// A record with an older time behind a newer one therefore waits until that one has aged out,
// which keeps it longer but never too short.
void SeenSignatures::sweep(std::int64_t cutoff) {
  while (!order_.empty() && order_.front().first < cutoff) {
    // A record forgotten and added again is kept by its later entry.
    if (!slots_.empty()) {
      const std::size_t i = probe(order_.front().second);
      if (slots_[i].used && slots_[i].keep_from < cutoff) erase_at(i);
    }
    order_.pop_front();
  }
  // Memory goes back once a burst of reads has aged out.
  if (slots_.size() > kSeenMinSlots && size_ * 8 < slots_.size()) {
    // Shrinking leaves the table at most a quarter full, so the next few additions do not grow it
    // again. With 500 records in 8192 slots, 4000 < 8192 holds and the new capacity is 2048.
    std::size_t capacity = kSeenMinSlots;
    while (capacity < size_ * 4) capacity *= 2;
    resize(capacity);
  }
  if (order_.empty()) order_.shrink_to_fit();
}

// A signature already in the table keeps its first ts, because the insert is then ignored.
void insert_seen(sql::Db& db, std::string_view sig, std::int64_t keep_from) {
  db.query("INSERT OR IGNORE INTO seen(sig,ts) VALUES(?1,?2)").bind(1, sig).bind(2, keep_from).run();
}

bool HomeStore::seen_before(std::string_view sig) {
  std::lock_guard m(mem_mu_);
  return seen_.contains(sig);
}

// False means the signature was known already. A new one is also noted in seen_added, so that a
// rollback of the operation can forget it and the same request may be tried again.
bool HomeStore::remember_seen(Txn& t, std::string_view sig, std::int64_t keep_from) {
  std::lock_guard m(mem_mu_);
  if (!seen_.add(sig, keep_from)) return false;
  t.st.seen_added.emplace_back(sig);
  return true;
}

void HomeStore::sweep_seen(std::int64_t cutoff) {
  std::lock_guard m(mem_mu_);
  seen_.sweep(cutoff);
}

void HomeStore::write_waiting_seen() { write_seen(false); }

// One thread at a time writes the log, marked by log_writing_; others return at once and leave
// their records queued. The writer loops until it finds the queue empty, so records that arrive
// during its write are not left behind.
void HomeStore::write_seen(bool request_thread) {
  for (bool first = true;; first = false) {
    std::vector<SeenWrite> batch;
    Later later;
    {
      std::lock_guard m(mem_mu_);
      if (log_writing_ || seen_writes_.empty()) return;
      // A request thread writes one batch itself. For the next it looks for a record that carries
      // a later callback and hands the work on through it, so that the request is not held up by
      // other callers' records.
      if (!first && request_thread) {
        for (const auto& w : seen_writes_) {
          if (w.later) {
            later = w.later;
            break;
          }
        }
      }
      if (!later) {
        // From here until the flag is cleared, log_ and its size and state belong to this thread,
        // so the write itself can run without mem_mu_.
        log_writing_ = true;
        batch.swap(seen_writes_);
      }
    }
    if (later) {
      // The callback holds only a weak pointer: if the store is gone when it runs, it does
      // nothing. log_writing_ was not set, so another thread may take the records first, and the
      // callback then finds the queue empty.
      later([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->write_seen(true);
      });
      return;
    }
    // A write that failed part way left a line unfinished: a line end first
    // keeps the next record whole.
    std::string text = log_clean_ ? "" : "\n";
    for (const auto& w : batch) {
      text += std::to_string(w.keep_from);
      text += ' ';
      text += w.sig;
      text += '\n';
    }
    const std::error_code failed = fs::write_all(log_.get(), text);
    const bool ok = !failed;
    if (ok) {
      log_size_ += text.size();
      log_clean_ = true;
    } else {
      // Cutting the file back to its last good length removes a partly written batch. If that
      // fails too, log_clean_ stays false and the next write starts with a line end.
      log_clean_ = ::ftruncate(log_.get(), static_cast<off_t>(log_size_)) == 0;
      J8_LOG_WARN("j8home", "replay records of the account server could not be written: {}", failed.message());
    }
    {
      std::lock_guard m(mem_mu_);
      log_writing_ = false;
      ++log_writes_;
      log_written_ += batch.size();
      for (auto& w : batch) {
        if (ok) {
          ++log_count_;
          log_newest_ = std::max(log_newest_, w.keep_from);
        } else {
          // A record that did not reach the log is forgotten before its callback hears of the
          // failure, so that a new attempt is not refused as a replay.
          seen_.forget(w.sig);
        }
      }
    }
    // Called without mem_mu_, so a callback may use methods that take it.
    for (auto& w : batch) w.recorded(ok);
  }
}

void HomeStore::rotate_replay_log_locked() {
  // The set-aside log goes once none of its records can match a fresh
  // request (the sweep's cutoff); then the current one takes its place
  // once full. A record is in one of the two files as long as it counts.
  if (old_pending_) {
    // Compares the newest record of the old file, so the file goes only when all of its records
    // are out of date. With a clock skew of 60,000 ms, it stays until that record is more than
    // 180,000 ms old.
    if (old_newest_ >= unix_millis_now() - 3 * options_.clock_skew_ms) return;
    if (::unlink(old_path_.c_str()) != 0 && errno != ENOENT) return;
    old_pending_ = false;
  }
  {
    std::lock_guard m(mem_mu_);
    if (log_writing_ || log_count_ < kReplayLogMove) return;
    // Claims the log as a writer would, so no batch is written while the files are being renamed
    // and log_ is replaced.
    log_writing_ = true;
  }
  // The full log is set aside under another name and a fresh one takes
  // the next records at once.
  fs::Fd fresh;
  if (::rename(log_path_.c_str(), old_path_.c_str()) == 0) {
    fresh.reset(::open(log_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fresh && fs::restrict_fd_to_this_account(fresh.get(), log_path_, false)) fresh.reset();
    // With no usable new file, the old name is restored: log_ still points to that file, and the
    // next open must find it under the usual path.
    if (!fresh) ::rename(old_path_.c_str(), log_path_.c_str());
  }
  const int failure = errno;
  {
    std::lock_guard m(mem_mu_);
    if (fresh) {
      old_newest_ = log_newest_;
      log_count_ = 0;
      log_newest_ = 0;
      log_ = std::move(fresh);
      log_size_ = 0;
      log_clean_ = true;
      old_pending_ = true;
    }
    log_writing_ = false;
  }
  // While the flag was set, write_seen() returned early for everyone else, so without this call
  // their records would wait for the next write.
  write_seen(false);  // records that came meanwhile
  if (!old_pending_)
    J8_LOG_WARN("j8home", "the replay log of the account server could not be set aside: {}", std::strerror(failure));
}

// ---- the view of signed reads ---------------------------------------------

std::shared_ptr<ReadView> HomeStore::read_view(Txn& t) {
  {
    std::lock_guard m(mem_mu_);
    // A view stays in use across groups until something drops it. begin_locked() drops it before a
    // durable group, so a write never finds one here.
    if (view_) return view_;
  }
  // A write, or a read after a change, may still change what it reads.
  if (t.st.durable || t.st.changed) return nullptr;
  auto v = std::make_shared<ReadView>();
  v->account = state_.account;
  {
    auto q = state_.db->query("SELECT id, status, created FROM devices");
    while (q.step()) {
      std::string status = q.text(1);
      if (status == "pending") {
        const std::int64_t created = q.int64(2);
        const std::int64_t ttl = options_.pending_ttl_ms;
        // A pending device changes state by time alone, with no write to drop the view, so the
        // view holds only until the earliest such moment. A sum that would overflow becomes
        // INT64_MAX.
        const std::int64_t until = created > INT64_MAX - ttl ? INT64_MAX : created + ttl;
        v->holds_until = std::min(v->holds_until, until);
      }
      v->device_status.emplace(q.text(0), std::move(status));
    }
  }
  {
    auto q = state_.db->query("SELECT sid, device FROM sessions WHERE revoked=0");
    while (q.step()) v->live_sessions.emplace(q.text(0), q.text(1));
  }
  std::lock_guard m(mem_mu_);
  // Published only once filled, so other threads never see a view with half of its devices or
  // sessions.
  view_ = std::move(v);
  return view_;
}

// Only the store's own pointer is cleared; a reader that already holds the view keeps it alive
// through its shared pointer.
void HomeStore::drop_read_view() {
  std::lock_guard m(mem_mu_);
  view_.reset();
}

// Returns a copy, whose shared pointers keep the text and file alive after the lock is dropped.
std::optional<ReadView::List> HomeStore::find_list(ReadView& view, const std::string& caller) {
  std::lock_guard m(mem_mu_);
  auto it = view.lists.find(caller);
  if (it == view.lists.end()) return std::nullopt;
  return it->second;
}

namespace {
// A list this long goes out from a file: below it the copy costs less than
// the second system call. The view's files stay within these bounds (the
// lists are kept in memory as well).
constexpr std::size_t kListFileFrom = 16 << 10;
constexpr std::size_t kViewFileBytes = 64 << 20;
constexpr std::size_t kViewFiles = 256;
}  // namespace

ReadView::List HomeStore::keep_list(ReadView& view, const std::string& caller,
                                    std::shared_ptr<const std::string> answer) {
  ReadView::List list{std::move(answer), nullptr};
  const std::size_t size = list.text->size();
  bool room = false;
  {
    std::lock_guard m(mem_mu_);
    // Another thread may have kept a list for this caller since the look-up; the first one stays
    // and is returned.
    if (auto it = view.lists.find(caller); it != view.lists.end()) return it->second;
    room = size >= kListFileFrom && view.files < kViewFiles && view.file_bytes + size <= kViewFileBytes;
    // Room is reserved before the lock is dropped to make the file, so that several threads at
    // once cannot together pass the bounds.
    if (room) {
      ++view.files;
      view.file_bytes += size;
    }
  }
  if (room) {
    if (fs::Fd fd = fs::sealed_memory_file(*list.text)) list.file = std::make_shared<const fs::Fd>(std::move(fd));
  }
  std::lock_guard m(mem_mu_);
  const bool made = list.file != nullptr;
  auto [it, added] = view.lists.emplace(caller, std::move(list));
  // The reservation is given back when no file could be made or another thread's list was added
  // first. Without a file the list is still kept and served from memory.
  if (room && !(made && added)) {
    --view.files;
    view.file_bytes -= size;
  }
  return it->second;
}

// ---- open ---------------------------------------------------------------

namespace {

// The store holds the token secret: its folder is 0700 and the database with
// its WAL and shared-memory files 0600, whatever the umask. SQLite gives the
// files it makes beside the database the database's own mode, and files
// left wider by an older version are narrowed here.
void create_private_database(const std::filesystem::path& folder, const std::filesystem::path& path) {
  try {
    fs::ensure_private_dir(folder);
  } catch (const std::exception& e) {
    throw HomeError::io(error_chain(e));
  }
  // Makes the file, if missing, before SQLite opens it, so it never exists with a wider mode.
  // Existing contents are kept, and a symbolic link in its place makes the open fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw HomeError::io(std::error_code(errno, std::generic_category()).message());
  auto reason = fs::restrict_fd_to_this_account(fd, path, false);
  ::close(fd);
  if (reason) throw HomeError::io(*reason);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto beside = path;
    beside += suffix;
    std::error_code ec;
    // symlink_status looks at the entry itself and not at a link's target, so a dangling link also
    // counts as present and goes on to the restriction.
    if (!std::filesystem::exists(std::filesystem::symlink_status(beside, ec))) continue;
    if (auto why = fs::restrict_to_this_account(beside, false)) throw HomeError::io(*why);
  }
}

}  // namespace

// Any failure leaves no store behind: the object is handed out only at the end, after database,
// secret, seen signatures and replay log have all been loaded.
std::shared_ptr<HomeStore> HomeStore::open(const std::filesystem::path& folder, HomeOptions options) {
  auto path = folder / "home.db";
  create_private_database(folder, path);

  std::unique_ptr<sql::Db> db;
  try {
    db = sql::Db::open(path);
    db->busy_timeout(500);
    db->exec("PRAGMA locking_mode=EXCLUSIVE");
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=FULL");
    db->exec("PRAGMA secure_delete=ON");
    // An empty write transaction takes the lock now. In exclusive mode it is then kept, so a
    // second process fails here with busy, reported as in_use, and not at some later write.
    db->exec("BEGIN IMMEDIATE; COMMIT;");
    std::int64_t version = 0;
    {
      auto q = db->query("PRAGMA user_version");
      if (q.step()) version = q.int64(0);
    }
    // Checked before the schema runs, so a database of a newer layout is left without new tables
    // and keeps its version number.
    if (version > 1) throw HomeError::newer_schema(version);
    db->exec(kSchema);
    db->exec("PRAGMA user_version=1");
  } catch (const sql::SqlError& e) {
    if (e.busy()) throw HomeError::in_use();
    throw HomeError::database(e.what());
  }

  auto store = std::shared_ptr<HomeStore>(new HomeStore());
  try {
    auto stored = meta_get(*db, "token_secret");
    std::optional<crypto::Key32> secret;
    if (stored) secret = decode_secret(*stored);
    if (!secret) {
      auto fresh = crypto::random_array<32>();
      std::string text = crypto::base64url_encode(fresh);
      // The new secret and its audit row are committed together, so a replacement cannot be stored
      // without its trace. A first start, with nothing stored, writes no audit row.
      db->exec("BEGIN IMMEDIATE");
      try {
        meta_set(*db, "token_secret", text);
        if (stored) {
          // A damaged secret is replaced, but never silently: every access
          // token issued under it stops working.
          J8_LOG_WARN("j8home", "the stored token secret of the account store is malformed; replacing it "
                                "(devices must refresh their sessions)");
          auto q = db->query("INSERT INTO audit(ts,kind,device,ip,detail) VALUES(?1,?2,NULL,NULL,?3)");
          q.bind(1, unix_millis_now()).bind(2, "token_secret_replaced").bind(3, R"({"why":"malformed"})").run();
        }
        db->exec("COMMIT");
      } catch (...) {
        db->rollback_quietly();
        throw;
      }
      secret = decode_secret(text);
    }
    store->secret_ = *secret;
    store->state_.account = meta_get(*db, "account");
    store->state_.root = meta_get(*db, "root");
    // Signatures in the table join those read from the replay logs below. add() ignores a key it
    // already has, so a duplicate keeps its first keep_from.
    auto q = db->query("SELECT sig, ts FROM seen");
    while (q.step()) store->seen_.add(q.text(0), q.int64(1));
  } catch (const sql::SqlError& e) {
    throw HomeError::database(e.what());
  }
  store->open_replay_log(folder / kReplayLog);

  store->options_ = std::move(options);
  store->path_ = path;
  store->events_ = std::make_shared<EventChannel>();
  // The transaction keeps a reference to the database object. Moving the unique_ptr in the next
  // line leaves that object where it is, so the reference stays valid.
  store->state_.txn = std::make_unique<SqliteTxn>(*db);
  store->state_.db = std::move(db);
  store->state_.hub = std::make_unique<LocalHub>(store->events_);
  store->state_.rates = std::make_unique<LockedRates>(std::make_unique<RateTable>());
  return store;
}

namespace {

// The records of a replay log file: none when it does not exist. With
// `whole`, its length in whole lines. Throws HomeError (io).
std::vector<std::pair<std::string, std::int64_t>> read_replay_log(int fd, const std::filesystem::path& path,
                                                                  std::size_t* whole = nullptr) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw HomeError::io(path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  auto [records, length] = parse_replay_log(text);
  if (whole) *whole = length;
  // A structured binding is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(records);
}

}  // namespace

void HomeStore::open_replay_log(const std::filesystem::path& path) {
  log_path_ = path;
  old_path_ = path;
  old_path_ += ".old";
  // A log set aside counts until its records age out (one that an older
  // version left for `seen` too).
  if (fs::Fd old(::open(old_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); old) {
    for (const auto& [sig, keep_from] : read_replay_log(old.get(), old_path_)) {
      seen_.add(sig, keep_from);
      old_newest_ = std::max(old_newest_, keep_from);
    }
    old_pending_ = true;
  } else if (errno != ENOENT) {
    throw HomeError::io(old_path_.string() + ": " + std::strerror(errno));
  }
  log_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log_) throw HomeError::io(path.string() + ": " + std::strerror(errno));
  if (auto reason = fs::restrict_fd_to_this_account(log_.get(), path, false)) throw HomeError::io(*reason);
  std::size_t whole = 0;
  const auto records = read_replay_log(log_.get(), path, &whole);
  // An unfinished last line goes: the next record starts a line of its own.
  if (::lseek(log_.get(), 0, SEEK_END) != static_cast<off_t>(whole) &&
      ::ftruncate(log_.get(), static_cast<off_t>(whole)) != 0)
    throw HomeError::io(path.string() + ": " + std::strerror(errno));
  // The length, newest time and count must describe the current file alone, as write_seen() cuts
  // back to this length and the rotation goes by the other two.
  log_size_ = whole;
  for (const auto& [sig, keep_from] : records) {
    seen_.add(sig, keep_from);
    log_newest_ = std::max(log_newest_, keep_from);
  }
  log_count_ = records.size();
}

HomeStore::HomeStore() = default;

HomeStore::~HomeStore() {
  // The transaction object refers to the database and so goes first.
  state_.txn.reset();
  state_.db.reset();
}

// ---- transactions -------------------------------------------------------

void HomeStore::forget_added_locked(std::size_t from) noexcept {
  auto& added = state_.seen_added;
  // Entries before from belong to earlier operations of the group and stay. Passing 0 forgets all
  // that the group added.
  if (added.size() <= from) return;
  {
    std::lock_guard m(mem_mu_);
    for (std::size_t i = from; i < added.size(); ++i) seen_.forget(added[i]);
  }
  added.resize(from);
}

// Starts from a clean slate: an open transaction, its signatures and its undelivered messages are
// dropped before the new transaction begins.
void HomeStore::begin_locked(bool durable) {
  // An earlier holder that failed inside a transaction left it open.
  if (state_.txn->open()) state_.txn->rollback();
  forget_added_locked(0);
  state_.hub->discard();
  // Anything but a group of reads may change what the list shows.
  if (durable) drop_read_view();
  state_.changed = false;
  state_.durable = durable;
  state_.txn->begin(durable);
}

void HomeStore::commit_locked() {
  state_.txn->commit();
  // Cleared once the commit has succeeded. Otherwise the next begin_locked() would forget these
  // signatures and their requests could be repeated.
  state_.seen_added.clear();
  // A group of reads that changed something after all (an expiry, an audit
  // row) is made durable before anyone hears of it.
  if (!state_.durable && state_.changed) state_.txn->sync();
  // Messages go out last, so no device hears of a change that was then rolled back.
  state_.hub->deliver();
}

void HomeStore::rollback_locked() noexcept {
  state_.txn->rollback();
  state_.hub->discard();
  drop_read_view();
  forget_added_locked(0);
}

// ---- group commit -------------------------------------------------------
//
// Callers queue their operation; whoever finds no writer at work becomes it,
// takes everything queued so far and commits it as one transaction (one
// fsync), each operation in its own savepoint. While it writes, the next
// callers queue up behind it and go out in the next group. Nobody waits on
// purpose: a lone caller is committed at once.

void HomeStore::run_grouped(Pending& p) {
  std::unique_lock q(queue_mu_);
  // Queues a pointer to the caller's own object. That is sound because the caller does not leave
  // before done is set, after which the writer no longer touches it.
  queue_.push_back(&p);
  while (!p.done) {
    if (writing_) {
      queue_cv_.wait(q);
      continue;
    }
    writing_ = true;
    std::vector<Pending*> group;
    // If more than kMaxGroup operations wait, the caller's own may not be in the group it writes.
    // The outer loop then makes it write again or wait for another writer.
    while (!queue_.empty() && group.size() < kMaxGroup) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    q.unlock();
    // Runs without queue_mu_, so others can queue up meanwhile; writing_ keeps them from becoming
    // a second writer.
    commit_group(group);
    q.lock();
    count_commit(group);
    writing_ = false;
    queue_cv_.notify_all();
  }
  if (p.error) std::rethrow_exception(p.error);
}

// Called with queue_mu_ held, which the waiting threads need to read done. A group of five with
// one failure adds 1 to commits and 4 to operations; a group that failed altogether adds nothing
// to either.
void HomeStore::count_commit(const std::vector<Pending*>& group) {
  std::uint64_t committed = 0;
  for (auto* g : group) {
    g->done = true;
    if (!g->error) ++committed;
  }
  if (committed) {
    ++stats_.commits;
    stats_.operations += committed;
    stats_.largest = std::max(stats_.largest, committed);
  }
}

// Leaves each operation either committed or with its error set, and throws none of the operations'
// errors itself. In a group of three where the second fails, its savepoint is undone and the first
// and third are committed together.
void HomeStore::commit_group(const std::vector<Pending*>& group) {
  std::lock_guard lock(mu_);
  auto fail_all = [](std::vector<Pending*>& ps, std::exception_ptr e) {
    for (auto* p : ps) p->error = e;
    ps.clear();
  };
  std::vector<Pending*> kept;
  // A single operation that is not a read makes the whole group durable.
  const bool durable = !std::all_of(group.begin(), group.end(), [](const Pending* p) { return p->read; });
  try {
    begin_locked(durable);
  } catch (...) {
    std::vector<Pending*> all(group);
    fail_all(all, std::current_exception());
    return;
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    Pending* p = group[i];
    Txn t{*this, state_, options_, p->now, *p->ip};
    // Both marks are taken before the operation runs, so a failure takes back only its own
    // messages and signatures and not those of earlier operations.
    std::size_t mark = state_.hub->mark();
    const std::size_t seen_mark = state_.seen_added.size();
    try {
      state_.txn->savepoint();
      p->run(t);
      state_.txn->release();
      kept.push_back(p);
    } catch (...) {
      p->error = std::current_exception();
      bool undone = false;
      if (state_.txn->open()) {
        try {
          state_.txn->rollback_to();
          state_.hub->discard_after(mark);
          drop_read_view();
          forget_added_locked(seen_mark);
          undone = true;
        } catch (...) {
        }
      }
      if (!undone) {
        // SQLite ended the whole transaction (or the savepoint could not be
        // undone): the earlier operations of this group are gone with it,
        // unacknowledged. The rest start a fresh transaction.
        rollback_locked();
        // fail_all also empties kept, so a later failure of the commit cannot overwrite these
        // errors.
        fail_all(kept, std::make_exception_ptr(HomeError::database("the transaction was rolled back")));
        try {
          begin_locked(durable);
        } catch (...) {
          auto e = std::current_exception();
          // Without a transaction the remaining operations cannot run, so they get the error too.
          // Nothing is left to commit, as kept was emptied above.
          for (std::size_t j = i + 1; j < group.size(); ++j) group[j]->error = e;
          return;
        }
      }
    }
  }
  try {
    commit_locked();
  } catch (...) {
    rollback_locked();
    fail_all(kept, std::current_exception());
  }
  // Done while mu_ is still held, which guards old_pending_ and old_newest_, and after the commit,
  // so its outcome is not affected.
  rotate_replay_log_locked();
}

HomeStore::GroupStats HomeStore::group_stats() {
  std::lock_guard q(queue_mu_);
  GroupStats s = stats_;
  s.waiting = queue_.size();
  // mem_mu_ is taken inside queue_mu_, and the log counters are read under it because write_seen()
  // changes them there.
  std::lock_guard m(mem_mu_);
  s.log_writes = log_writes_;
  s.log_records = log_written_;
  return s;
}

StatusLookup Txn::status_lookup() {
  // The function captures this Txn and must not outlive it. It reads through the open transaction
  // and so sees changes that are not committed yet.
  return [this](const std::string& device) -> std::optional<std::string> {
    auto row = get_device(db(), device);
    if (!row) return std::nullopt;
    return row->status;
  };
}

void Txn::notify_approved(const json::object& event, std::optional<std::string_view> skip) {
  hub().notify_approved(event, skip, status_lookup());
}

// ---- accessors ----------------------------------------------------------

std::optional<std::string> HomeStore::account_id() {
  std::lock_guard lock(mu_);
  return state_.account;
}

std::optional<std::string> HomeStore::root_device() {
  std::lock_guard lock(mu_);
  return state_.root;
}

std::uint64_t HomeStore::roster_epoch() {
  std::lock_guard lock(mu_);
  try {
    return read_roster_epoch(*state_.db);
  } catch (const sql::SqlError& e) {
    throw HomeError::database(e.what());
  }
}

// ---- audit --------------------------------------------------------------

bool allow_audit(Txn& t, std::string_view key, std::uint32_t limit) {
  // The prefix keeps these counts apart from other keys in the shared rate table. The window is
  // one minute.
  return t.st.rates->hit("aud:" + std::string(key), limit, 60'000, t.now);
}

void audit_append(Txn& t, std::string_view kind, std::optional<std::string_view> device,
                  std::optional<std::string_view> ip, const json::value& detail) {
  // Synced like any change, but the view of signed reads holds no audit
  // rows: a refused request leaves it in use.
  t.st.changed = true;
  auto& db = t.db();
  {
    auto q = db.query("INSERT INTO audit(ts,kind,device,ip,detail) VALUES(?1,?2,?3,?4,?5)");
    q.bind(1, t.now).bind(2, kind);
    if (device) q.bind(3, *device); else q.bind_null(3);
    if (ip) q.bind(4, *ip); else q.bind_null(4);
    q.bind(5, j8::json::write_compact(detail));
    q.run();
  }
  // Old rows are removed on every 32nd write only, so the table may run over its bounds for a
  // while. connect_ events are pruned apart from the rest, so a flood of them cannot push out
  // other history.
  if (++t.st.audit_writes % 32 != 0) return;
  {
    // The escape makes the underscore literal, as LIKE would otherwise match any character there.
    // If the newest connect_ row has id 5000, those up to 4000 go. Ids are shared with other
    // kinds, so fewer than 1000 such rows may remain.
    auto q = db.query(
        "DELETE FROM audit WHERE kind LIKE 'connect\\_%' ESCAPE '\\' AND id <= (SELECT MAX(id) FROM audit WHERE "
        "kind LIKE 'connect\\_%' ESCAPE '\\') - ?1");
    q.bind(1, std::int64_t{1000}).run();
  }
  {
    auto q = db.query(
        "DELETE FROM audit WHERE NOT (kind LIKE 'connect\\_%' ESCAPE '\\') AND id <= (SELECT MAX(id) FROM audit "
        "WHERE NOT (kind LIKE 'connect\\_%' ESCAPE '\\')) - ?1");
    q.bind(1, t.opt.audit_keep).run();
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns + into a space and %41 into A (4 * 16 + 1 = 65). A broken escape, such as a % at the end,
// or a result that is not UTF-8 empties the whole value, which query_audit() treats as no filter.
std::string decode_query_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int h = i + 1 < v.size() ? hex_value(v[i + 1]) : -1;
      int l = i + 2 < v.size() ? hex_value(v[i + 2]) : -1;
      if (h < 0 || l < 0) return {};
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!text::is_valid_utf8(out)) return {};
  return out;
}

// A decimal floating-point text; none when it does not parse or is not
// finite.
std::optional<double> parse_decimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // strtod alone would also take leading spaces, hexadecimal, inf and nan, so the characters are
  // checked first. 1e3 passes and gives 1000.
  for (char c : v) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  std::string s(v);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::int64_t truncate_saturated(double d) {
  // Converting a double beyond the 64-bit range is undefined, so both ends are cut off first. The
  // constant is 2 to the power of 63, the first value too large.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

bool lower_or_underscore(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Builds the query from fixed pieces of SQL and binds every value from the request as a parameter.
// Unknown keys and unusable values are ignored and not refused, and the last of repeated keys
// counts.
HomeResponse query_audit(Txn& t, std::string_view target) {
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  std::string kind;
  std::int64_t before = 0;
  std::int64_t limit = 100;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "kind") {
      kind = decode_query_value(value);
    } else if (key == "before") {
      auto d = parse_decimal(value);
      before = d ? truncate_saturated(*d) : 0;
    } else if (key == "limit") {
      // limit=0 or text that is no number leaves the value set so far, 100 at first. 0.5 is
      // truncated to 0 and then raised to 1 by the clamp, and 9999 is lowered to 500.
      if (auto d = parse_decimal(value); d && *d != 0) limit = truncate_saturated(*d);
    }
  }
  limit = std::clamp<std::int64_t>(limit, 1, 500);

  std::string sql = "SELECT id,ts,kind,device,ip,detail FROM audit";
  std::vector<std::string> conds;
  std::vector<std::variant<std::int64_t, std::string>> params;
  // Rows come newest first, so a caller pages back by passing the smallest id it received as
  // before. 0, negative or unreadable values start at the newest row.
  if (before >= 1) {
    conds.push_back("id < ?");
    params.emplace_back(before);
  }
  if (kind.size() >= 1 && kind.size() <= 40 && lower_or_underscore(kind)) {
    conds.push_back("kind = ?");
    params.emplace_back(kind);
  } else if (kind.size() >= 2 && kind.size() <= 41 && kind.back() == '*' &&
             lower_or_underscore(std::string_view(kind).substr(0, kind.size() - 1))) {
    // A trailing * asks for a prefix: connect_* compares the first 8 characters with connect_.
    // LIKE is not used, since it would take the underscore as a wildcard.
    conds.push_back("substr(kind,1,?) = ?");
    params.emplace_back(static_cast<std::int64_t>(kind.size() - 1));
    params.emplace_back(kind.substr(0, kind.size() - 1));
  }
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  sql += " ORDER BY id DESC LIMIT ?";
  auto q = t.db().query(sql);
  int n = 1;
  // The placeholders carry no numbers, so the values must be bound in the order their conditions
  // were added, with the limit last.
  for (auto& p : params) {
    if (auto* i = std::get_if<std::int64_t>(&p)) q.bind(n++, *i);
    else q.bind(n++, std::string_view(std::get<std::string>(p)));
  }
  q.bind(n, limit);
  json::array events;
  while (q.step()) {
    json::object e;
    e["id"] = q.int64(0);
    e["ts"] = q.int64(1);
    e["kind"] = q.text(2);
    if (auto d = q.opt_text(3)) e["device"] = *d; else e["device"] = nullptr;
    if (auto ip = q.opt_text(4)) e["ip"] = *ip; else e["ip"] = nullptr;
    boost::system::error_code ec;
    std::string detail = q.text(5);
    json::value v = json::parse(detail, ec);
    // Detail text that does not parse is shown as null, so one bad row does not fail the whole
    // answer.
    e["detail"] = ec ? json::value(nullptr) : std::move(v);
    events.push_back(std::move(e));
  }
  json::object body;
  body["events"] = std::move(events);
  return home_ok(std::move(body));
}

}  // namespace j8::home
