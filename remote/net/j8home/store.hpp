// The account coordination server's store: one SQLite database, home.db,
// holding one account, and the in-memory state beside it (token secret,
// rate table, socket hub). Every operation runs in its own savepoint inside
// a transaction that the store's single writer commits for a group of
// concurrent callers at once; a caller is answered, and the messages it
// queued leave, only after that COMMIT.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "base/crypto/bytes.hpp"
#include "base/error/error.hpp"
#include "base/fs/fd.hpp"
#include "remote/net/j8home/devices.hpp"
#include "remote/net/j8home/hub.hpp"
#include "remote/net/j8home/request.hpp"
#include "remote/net/j8home/token.hpp"

namespace j8::home {

struct AuthPrecheck;

struct HomeOptions {
  std::vector<std::string> allowed_origins;
  std::int64_t pending_ttl_ms = 3'600'000;
  std::int64_t invite_ttl_ms = 600'000;
  std::int64_t max_live_invites = 10;
  std::int64_t max_invites_per_hour = 30;
  std::int64_t max_devices = 100;
  std::int64_t max_pending = 10;
  std::int64_t clock_skew_ms = 60'000;
  std::int64_t access_ttl_s = 900;
  std::int64_t refresh_ttl_s = 2'592'000;
  std::int64_t max_body = 16'384;
  std::int64_t audit_keep = 5'000;
  std::int64_t ws_idle_s = 90;
  std::uint32_t device_requests_per_min = 300;
  std::uint32_t redeems_per_ip = 20;
  std::uint32_t refreshes_per_ip = 120;
  std::uint32_t failures_per_ip = 30;
  bool sliding_refresh = true;
  bool root_only = true;
};

class HomeError : public j8::Error {
 public:
  enum class Kind { io, database, newer_schema, in_use, already_set_up, invalid_device };
  HomeError(Kind kind, std::string message) : j8::Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }

  static HomeError io(std::string_view os_text) { return {Kind::io, "io: " + std::string(os_text)}; }
  static HomeError database(std::string_view text) { return {Kind::database, "database: " + std::string(text)}; }
  static HomeError newer_schema(std::int64_t v) {
    return {Kind::newer_schema,
            "this account store is from a newer version of J8 (schema " + std::to_string(v) + ")"};
  }
  static HomeError in_use() { return {Kind::in_use, "the account store is already in use by another process"}; }
  static HomeError already_set_up() {
    return {Kind::already_set_up, "the account is already set up on this computer"};
  }
  static HomeError invalid_device(std::string_view code) {
    return {Kind::invalid_device, "invalid device: " + std::string(code)};
  }

 private:
  Kind kind_;
};

// The seam of the request limits: counts per key in fixed windows. Called
// under the store lock. Kept in memory here; a service with several front
// machines would count in a shared store behind the same two calls.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Counts one event; true while the key's count in its window is at most
  // `limit`. A refused hit still counts.
  virtual bool hit(std::string_view key, std::uint32_t limit, std::int64_t window_ms, std::int64_t now) = 0;
  // True when the key's current window already counts more than `limit`;
  // counts nothing.
  virtual bool over(std::string_view key, std::uint32_t limit, std::int64_t now) const = 0;
};

class RateTable final : public RateLimiter {
 public:
  static constexpr std::size_t kPruneAbove = 500;
  bool hit(std::string_view key, std::uint32_t limit, std::int64_t window_ms, std::int64_t now) override;
  bool over(std::string_view key, std::uint32_t limit, std::int64_t now) const override;
  void prune(std::int64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t count = 0;
    std::int64_t window_end = 0;
  };
  std::unordered_map<std::string, Entry, TextKeyHash, std::equal_to<>> entries_;
};

// A limiter reachable without the store lock: every call holds a lock of
// its own, so the signed reads answered from memory count in the same
// table as the transactions do.
class LockedRates final : public RateLimiter {
 public:
  explicit LockedRates(std::unique_ptr<RateLimiter> inner) : inner_(std::move(inner)) {}
  bool hit(std::string_view key, std::uint32_t limit, std::int64_t window_ms, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return inner_->hit(key, limit, window_ms, now);
  }
  bool over(std::string_view key, std::uint32_t limit, std::int64_t now) const override {
    std::lock_guard lock(mu_);
    return inner_->over(key, limit, now);
  }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<RateLimiter> inner_;
};

// The replay records of the `seen` table and the replay log, in memory
// too: every signature they hold, by a 128-bit digest of its text, for the
// reads that are checked without a transaction. Kept at least as long as
// the table keeps a row (a copy older than that is refused for its time
// stamp first). The digests lie in one open-addressed array: every signed
// read looks one up and adds one, and the set holds every signature of the
// last three skew periods, so a node per record (an allocation each, a
// pointer to chase per look-up) made each read dearer as it grew.
class SeenSignatures {
 public:
  using Key = std::array<std::uint64_t, 2>;
  static Key key_of(std::string_view sig);

  bool contains(std::string_view sig) const { return contains(key_of(sig)); }
  bool contains(const Key& k) const;
  // False when it was there already.
  bool add(std::string_view sig, std::int64_t keep_from) { return add(key_of(sig), keep_from); }
  bool add(const Key& k, std::int64_t keep_from);
  void forget(std::string_view sig);
  // Drops the records kept from before `cutoff`, in the order they came.
  void sweep(std::int64_t cutoff);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Key key{};
    std::int64_t keep_from = 0;
    bool used = false;
  };
  std::size_t home_of(const Key& k) const { return static_cast<std::size_t>(k[0]) & (slots_.size() - 1); }
  // The slot holding `k`, or the empty slot where its probe ends.
  std::size_t probe(const Key& k) const;
  void erase_at(std::size_t i);
  void resize(std::size_t capacity);
  std::vector<Slot> slots_;  // a power of two long, at most half used
  std::size_t size_ = 0;
  std::deque<std::pair<std::int64_t, Key>> order_;
};

// What a signed GET of the device list needs, kept while no transaction
// changes stored state: made by a read, dropped by every change, rollback
// and write (Txn::changed, HomeStore::begin_locked).
struct ReadView {
  std::optional<std::string> account;
  std::unordered_map<std::string, std::string> device_status;  // id -> status
  std::unordered_map<std::string, std::string> live_sessions;  // sid -> device id, sessions not revoked
  // The view holds up to this Unix ms: then the first pending device is
  // due to expire, which only a transaction may do.
  std::int64_t holds_until = INT64_MAX;
  // The GET /v1/devices answer per calling device, written once; a long
  // one also in a sealed in-memory file, while the view's files stay
  // within their bounds.
  struct List {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const j8::fs::Fd> file;
  };
  std::unordered_map<std::string, List> lists;
  std::size_t file_bytes = 0;
  std::size_t files = 0;
};

// The seam of the store transaction: BEGIN IMMEDIATE, COMMIT and ROLLBACK
// on the store's one connection, and the savepoint that fences each
// operation of a group commit. A multi-account service would put its
// database's transaction here; the operations above it keep their order.
class StoreTxn {
 public:
  virtual ~StoreTxn() = default;
  virtual bool open() const = 0;  // a transaction is left open
  // A transaction that is not `durable` survives the process but may be
  // lost with the machine (PostgreSQL: synchronous_commit off); a durable
  // commit makes every earlier one durable too.
  virtual void begin(bool durable = true) = 0;
  virtual void commit() = 0;
  // Makes every committed transaction durable.
  virtual void sync() = 0;
  virtual void rollback() noexcept = 0;
  // One operation inside the open transaction: undone alone by
  // rollback_to(), kept by release().
  virtual void savepoint() = 0;
  virtual void release() = 0;
  virtual void rollback_to() = 0;
};

// Reachable only under the store lock.
struct HomeState {
  std::unique_ptr<sql::Db> db;
  std::unique_ptr<StoreTxn> txn;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<RateLimiter> rates;
  std::optional<std::string> account;
  std::optional<std::string> root;
  std::uint64_t audit_writes = 0;
  std::uint64_t next_connection = 1;
  // Whether the open transaction is synced at commit; set when it begins.
  bool durable = true;
  // Set by an operation that changed stored state (beyond the replay
  // records of a read); cleared when a transaction begins.
  bool changed = false;
  // The signatures this transaction added to the replay records in memory
  // (HomeStore::seen_), taken out again when it is undone.
  std::vector<std::string> seen_added;
};

struct SessionAnswer {
  boost::json::object body;
};

struct CreatedAccount {
  std::string account;
  boost::json::object session;
};

struct RosterSnapshot {
  std::string account;
  std::string list_hash;
  std::uint64_t epoch = 0;
};

class HomeStore;

// What a successful socket pre-check gives the socket loop. Dropping it
// unregisters the socket (HomeStore::close_socket), once.
class SocketRegistration {
 public:
  SocketRegistration(std::shared_ptr<HomeStore> store, std::uint64_t id, std::shared_ptr<SocketQueue> queue)
      : store_(std::move(store)), id_(id), queue_(std::move(queue)) {}
  SocketRegistration(SocketRegistration&& o) noexcept
      : store_(std::move(o.store_)), id_(o.id_), queue_(std::move(o.queue_)) {}
  SocketRegistration& operator=(SocketRegistration&&) = delete;
  ~SocketRegistration();

  std::uint64_t id() const { return id_; }
  HomeStore& store() const { return *store_; }
  SocketQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<HomeStore> store_;
  std::uint64_t id_;
  std::shared_ptr<SocketQueue> queue_;
};

struct Txn;

class HomeStore : public std::enable_shared_from_this<HomeStore> {
 public:
  // Creates the folder and home.db as needed and locks the file for this
  // process. Throws HomeError (io, database, newer_schema, in_use).
  static std::shared_ptr<HomeStore> open(const std::filesystem::path& folder, HomeOptions options = {});
  ~HomeStore();

  const HomeOptions& options() const { return options_; }
  const std::filesystem::path& path() const { return path_; }
  std::shared_ptr<EventChannel::Receiver> subscribe_events() { return events_->subscribe(); }

  // The account with the owner's device, and the owner's first session.
  // Throws HomeError (invalid_device, already_set_up, database).
  CreatedAccount create_account(const EnrolmentRequest& owner, const std::string& ip);
  // The checks of a request that need no store (its token, its signature),
  // for the request's own thread, ahead of its transaction. Never throws.
  AuthPrecheck precheck(const HomeRequest& request) const;
  // One request of the HTTP API, as one transaction, with its precheck
  // when the caller made it. Never throws.
  HomeResponse handle_request(const HomeRequest& request, const AuthPrecheck* pre = nullptr);
  // Runs a job on a later turn of the request threads (posts it to their
  // executor).
  using Later = std::function<void(std::function<void()>)>;
  // A signed GET of the device list answered from memory, on the caller's
  // thread, when it passes every check: nothing, with nothing counted, when
  // it needs the transaction (every refusal but the rate limit's does).
  // The answer must wait until its replay record is written to the replay
  // log: `recorded` runs once, after that write (false: not written, the
  // answer is 500), on this thread before the call returns unless another
  // caller is writing. The records that wait meanwhile go out together in
  // that writer's next write, or, when it is a request's thread, in one
  // handed to `later`. Without `later`, the caller has write_waiting_seen()
  // run when `recorded` has not run by the return. Never waits for the
  // store or a disk sync; never throws.
  std::optional<HomeResponse> answer_from_memory(const HomeRequest& request, const AuthPrecheck& pre,
                                                 std::function<void(bool)> recorded, Later later = {});
  // One text from a socket, as one transaction; failures are dropped.
  void handle_socket_message(std::uint64_t connection, std::string_view text);
  // The WebSocket pre-check: authenticates and registers the socket.
  std::variant<SocketRegistration, HomeResponse> open_socket(const HomeRequest& request, bool upgrade,
                                                             const std::optional<std::string>& origin);
  void close_socket(std::uint64_t connection);

  // An invite token this home issued whose code was never handed out, or
  // whose join window closed unused: it stops counting against the
  // live-invite limit. A redeemed one stays. Throws HomeError (database).
  bool withdraw_invite(std::string_view token);

  std::uint64_t roster_epoch();
  std::optional<std::string> account_id();
  std::optional<std::string> root_device();
  std::optional<boost::json::object> device_list_json(std::string_view device);
  std::optional<RosterSnapshot> roster_snapshot();

  // Runs `body(Txn&)` under the store lock in one transaction: commit and
  // deliver when it returns, roll back and discard the outbox when it
  // throws (the exception goes on). A `read` only reads, but for replay
  // records and rate counts: its commit is not synced to disk unless it
  // changed something else after all (Txn::changed).
  template <class F>
  auto transact(std::int64_t now, const std::string& ip, F&& body, bool read = false);

  const crypto::Key32& token_secret() const { return secret_; }

  // Writes the replay records of reads answered from memory that wait,
  // unless another caller is writing them.
  void write_waiting_seen();

  // The replay records in memory: whether `sig` is one, and adding one for
  // transaction `t` (false when another caller added it first).
  bool seen_before(std::string_view sig);
  bool remember_seen(Txn& t, std::string_view sig, std::int64_t keep_from);
  void sweep_seen(std::int64_t cutoff);
  // Unix ms from which the next request sweeps expired replay records.
  std::atomic<std::int64_t> next_seen_sweep{0};
  // Until when the sweep that is due is left to the one read that took it
  // to the transaction; the others are still answered from memory.
  std::atomic<std::int64_t> sweep_taken_until{0};

  // The view of signed reads (see ReadView): the one in use, or, inside a
  // transaction that changed nothing yet, one made now; nothing otherwise.
  std::shared_ptr<ReadView> read_view(Txn& t);
  void drop_read_view();
  // The device list answer of `caller` kept in `view`; `answer` kept
  // there (a long one also in a sealed file), unless another caller put
  // one there first: the one kept.
  std::optional<ReadView::List> find_list(ReadView& view, const std::string& caller);
  ReadView::List keep_list(ReadView& view, const std::string& caller,
                                               std::shared_ptr<const std::string> answer);

  // The group commit's counts so far: transactions committed, the
  // operations they held, and the callers queued behind the writer now.
  // Never waits for the writer.
  struct GroupStats {
    std::uint64_t commits = 0;
    std::uint64_t operations = 0;
    std::uint64_t largest = 0;
    std::uint64_t waiting = 0;
    // Writes to the replay log, and the records they held.
    std::uint64_t log_writes = 0;
    std::uint64_t log_records = 0;
  };
  GroupStats group_stats();

  // The replay log beside home.db, and the count of its records at which
  // it is set aside for a fresh one.
  static constexpr const char* kReplayLog = "seen.log";
  static constexpr std::size_t kReplayLogMove = 4096;

 private:
  HomeStore();
  friend struct Txn;
  // A replay record of a read answered from memory, waiting for its write.
  struct SeenWrite {
    std::string sig;
    std::int64_t keep_from;
    std::function<void(bool)> recorded;
    Later later;
  };
  // Writes the replay records waiting to the replay log, one write for all
  // of them, unless another caller is writing: that one writes them next.
  // A request's thread writes one group only and hands the next to a
  // waiting caller's `later`: the groups that keep coming would hold its
  // own answer back.
  void write_seen(bool request_thread);
  // With the store lock held and no transaction open: sets a long replay
  // log aside for a fresh one, and moves its records into `seen`.
  void rotate_replay_log_locked();
  // Opens the replay log and takes in its records. Throws HomeError (io).
  void open_replay_log(const std::filesystem::path& path);
  // Takes the replay records this transaction added from `from` on out of
  // memory again.
  void forget_added_locked(std::size_t from) noexcept;
  // One caller's operation waiting for the writer.
  struct Pending {
    std::int64_t now;
    const std::string* ip;
    std::function<void(Txn&)> run;
    std::exception_ptr error;
    bool done = false;
    bool read = false;
  };
  static constexpr std::size_t kMaxGroup = 256;
  // Queues `p` and waits until a commit holding it is done (or it failed).
  void run_grouped(Pending& p);
  void count_commit(const std::vector<Pending*>& group);
  // The writer: every operation of `group` in one transaction.
  void commit_group(const std::vector<Pending*>& group);
  // `durable` false: a group of reads (see transact).
  void begin_locked(bool durable = true);
  void commit_locked();
  void rollback_locked() noexcept;

  HomeOptions options_;
  std::filesystem::path path_;
  crypto::Key32 secret_{};
  mutable VerifiedTokens tokens_;  // under secret_, which never changes once open
  std::shared_ptr<EventChannel> events_;
  std::mutex mu_;
  HomeState state_;
  // Guards seen_, view_, seen_writes_, the replay log's records and
  // log_writing_; taken after mu_, never before it.
  std::mutex mem_mu_;
  SeenSignatures seen_;
  std::shared_ptr<ReadView> view_;
  std::vector<SeenWrite> seen_writes_;
  // The replay log: the records of reads answered from memory, one line
  // each, appended without a sync (like a read's commit, they survive the
  // process, not the machine). A full log is set aside and goes once the
  // newest of its records is past the sweep's cutoff: moving each record
  // into `seen` (an index on the signature text, as large as three skew
  // periods of reads) cost the reads more than their own checks.
  fs::Fd log_;
  std::filesystem::path log_path_;
  // A full log set aside, and the latest "kept from" of its records: under
  // mu_ alone.
  std::filesystem::path old_path_;
  std::int64_t old_newest_ = 0;
  bool old_pending_ = false;
  std::uint64_t log_size_ = 0;  // the writer's alone
  bool log_clean_ = true;       // ends with a whole line; the writer's alone
  // The current log's records so far, and the latest "kept from" of them.
  std::size_t log_count_ = 0;
  std::int64_t log_newest_ = 0;
  bool log_writing_ = false;  // someone writes the log or moves it
  std::uint64_t log_writes_ = 0;
  std::uint64_t log_written_ = 0;
  std::mutex queue_mu_;  // guards the queue, writing_ and stats_; never held while writing
  GroupStats stats_;
  std::condition_variable queue_cv_;
  std::deque<Pending*> queue_;
  bool writing_ = false;
};

// One running transaction: what every store operation is handed.
struct Txn {
  HomeStore& store;
  HomeState& st;
  const HomeOptions& opt;
  std::int64_t now;
  std::string ip;

  sql::Db& db() { return *st.db; }
  Hub& hub() { return *st.hub; }
  // The device's status inside this transaction, for Hub::notify_approved.
  StatusLookup status_lookup();
  // This operation changed stored state: its commit is synced and cached
  // answers are dropped.
  void changed() {
    st.changed = true;
    store.drop_read_view();
  }
  void notify_approved(const boost::json::object& event, std::optional<std::string_view> skip = std::nullopt);
};

template <class F>
auto HomeStore::transact(std::int64_t now, const std::string& ip, F&& body, bool read) {
  using R = std::invoke_result_t<F&, Txn&>;
  Pending p{now, &ip, {}, nullptr, false, read};
  if constexpr (std::is_void_v<R>) {
    p.run = [&body](Txn& t) { body(t); };
    run_grouped(p);
  } else {
    std::optional<R> out;
    p.run = [&body, &out](Txn& t) { out.emplace(body(t)); };
    run_grouped(p);
    return std::move(*out);
  }
}

// A row of `seen`.
void insert_seen(sql::Db& db, std::string_view sig, std::int64_t keep_from);

// Rows of `meta`.
std::optional<std::string> meta_get(sql::Db& db, std::string_view key);
void meta_set(sql::Db& db, std::string_view key, std::string_view value);

// Audit trail (table `audit`).
void audit_append(Txn& t, std::string_view kind, std::optional<std::string_view> device,
                  std::optional<std::string_view> ip, const boost::json::value& detail);
HomeResponse query_audit(Txn& t, std::string_view target);

// "aud:" + key, limit per 60 s: whether an audit row of a throttled kind may
// be written now.
bool allow_audit(Txn& t, std::string_view key, std::uint32_t limit);

}  // namespace j8::home
