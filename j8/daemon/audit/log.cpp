#include "j8/daemon/audit/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/private_path.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/audit/chain.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "j8/daemon/audit/log_target.hpp"

namespace j8::daemon::audit {

namespace detail {

// Records that arrived together, written with one write by the log's
// writer thread.
struct Batch {
  // The records' JSON one after another, in arrival order, and where each
  // ends: one string whose room a kept batch reuses.
  std::string records;
  std::vector<std::size_t> ends;
  std::string_view record(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(records).substr(begin, ends[i] - begin);
  }
  bool sync = false;
  // Set by the writer thread before `written_event`: the leading records
  // that reached the file whole (and the disk, when synced); the others
  // failed with `failure`, "writing <path>: <error>".
  std::size_t written = 0;
  std::string failure;
  async::Event written_event;
  // Where the batch's writers are resumed from: the writer thread hands the
  // batch's end to a runtime worker with one post, and the worker resumes
  // them all without waking a thread for each.
  async::Executor resume_on;
};

}  // namespace detail

namespace {

// The writer keeps the room of batches up to this size for the next.
constexpr std::size_t kKeptBatchBytes = 256 << 10;
// How many batches a request that writes its own record writes in a row,
// the ones queued meanwhile included, before the writer thread takes over.
constexpr std::size_t kBatchesWrittenByRequest = 4;

std::function<std::optional<std::size_t>(std::string_view)>& write_fault() {
  static std::function<std::optional<std::size_t>(std::string_view)> f;
  return f;
}

std::function<bool(int)>& sync_fault() {
  static std::function<bool(int)> f;
  return f;
}

int open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::error_code ec(errno, std::generic_category());
    try {
      throw std::system_error(ec, os_error_text(ec));
    } catch (...) {
      throw_with_context("opening audit log " + path.string());
    }
  }
  return fd;
}

// All of `bytes`, or the error of the first failed write; `done` counts the
// bytes written either way.
std::error_code write_all(int fd, std::string_view bytes, std::size_t& done) {
  std::size_t limit = bytes.size();
  bool fault = false;
  if (auto& f = write_fault()) {
    if (auto n = f(bytes)) {
      limit = std::min(*n, bytes.size());
      fault = true;
    }
  }
  done = 0;
  while (done < limit) {
    ssize_t n = ::write(fd, bytes.data() + done, limit - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    done += static_cast<std::size_t>(n);
  }
  if (fault) return {EIO, std::generic_category()};
  return {};
}

using detail::Batch;

// The record's own failure, if its batch did not write it.
const std::string* failure_of(const Batch& batch, std::size_t index) {
  return index >= batch.written ? &batch.failure : nullptr;
}

// Resumes a written batch's writers from a runtime worker, with one post.
void resume_writers(const std::shared_ptr<Batch>& batch) {
  try {
    boost::asio::post(batch->resume_on, [batch] { batch->written_event.set(); });
  } catch (const std::exception&) {
    batch->written_event.set();
  }
}

}  // namespace


struct AuditLog::Impl {
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
  // Writers queue their records under `lock` and wait for them without
  // holding a thread. One that finds no batch being written makes its
  // record the next batch: it writes a record that needs no flush itself
  // (one short write to the file), and for a synced one wakes the writer
  // thread; the records that come while a batch is written gather in
  // `queued`, which the thread writing takes whole as soon as it is done
  // (a request writes a few unsynced batches so before the writer thread
  // takes over). Under load that is one write and one hand-back to the
  // runtime for many requests, and no runtime worker ever waits for the
  // disk. A synced record is flushed to the disk before its writer resumes.
  std::mutex lock;
  std::condition_variable batch_ready;
  std::shared_ptr<Batch> queued;     // guarded by `lock`
  std::shared_ptr<Batch> in_flight;  // guarded by `lock`: the batch being written
  // guarded by `lock`: a batch its request wrote, emptied for the next one
  // (its record list and event keep their room).
  std::shared_ptr<Batch> spare;
  bool written_here = false;         // guarded by `lock`: in_flight is a request's own
  bool closing = false;              // guarded by `lock`
  std::thread writer;
  // The API's readings: each holds a turn while it reads; `readers` counts
  // those reading and those waiting for a turn.
  async::Channel<bool> read_turns{kAuditReadsAtOnce};
  std::atomic<std::size_t> readers{0};
  // Only the thread writing `in_flight` touches these.
  std::string prev_hash;
  // A batch's lines and where each ends, kept between batches so that
  // their room is reused.
  std::string batch_bytes;
  std::vector<std::pair<std::size_t, ChainHash>> batch_ends;
  // The chain before a batch's bytes, kept for its room as well.
  std::string batch_before;
  fs::Fd fd;
  std::uint64_t size = 0;
  bool include_prev = true;
  bool needs_newline = false;
  // The folder's entry of the file is not known to be on the disk.
  bool entry_unsynced = false;

  void rotate() {
    std::filesystem::path old = path;
    old += ".1";
    // The older rotated file goes first, so that the rename replaces
    // nothing: renamed over another file, the log is written out to the disk
    // whole before the rename returns (80 ms for 32 MiB on ext4), and every
    // request waits that long for its record. Failures show in the rename.
    ::unlink(old.c_str());
    std::error_code ec;
    std::filesystem::rename(path, old, ec);
    if (ec) {
      log::error(kTarget, "audit rotation failed: {}", os_error_text(ec));
      return;
    }
    int nfd = -1;
    try {
      nfd = open_append(path);
    } catch (const std::exception& e) {
      log::error(kTarget, "audit rotation reopen failed: {}", error_chain(e));
      return;
    }
    fd.reset(nfd);
    entry_unsynced = true;
    size = 0;
    needs_newline = false;
    include_prev = true;
  }

  // After a failed write the chain goes on from the last line written whole,
  // on a fresh line, naming its predecessor.
  void anchor_at(std::string hash) {
    prev_hash = std::move(hash);
    include_prev = true;
    needs_newline = true;
  }

  // Flushes the file to the disk; a file made since the last sync also needs
  // its folder's entry there.
  std::error_code sync_to_disk() {
    if (auto& f = sync_fault()) {
      if (f(fd.get())) return std::make_error_code(std::errc::io_error);
    } else if (::fdatasync(fd.get()) != 0) {
      return {errno, std::generic_category()};
    }
    if (entry_unsynced) {
      std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
      const fs::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dfd) return {errno, std::generic_category()};
      if (::fsync(dfd.get()) != 0) return {errno, std::generic_category()};
      entry_unsynced = false;
    }
    return {};
  }

  // Chains and writes `b` (rotating where a record finds the file full);
  // sets how many of its records were written. Blocking: runs on the writer
  // thread, one batch at a time.
  std::error_code write_batch(Batch& b) {
    std::string& out = batch_bytes;
    out.clear();
    // Where each line of `out` ends, with the chain's hash after it.
    std::vector<std::pair<std::size_t, ChainHash>>& ends = batch_ends;
    ends.clear();
    std::string& before = batch_before;  // the chain before `out`
    before = prev_hash;
    // The first record of the file being written: a failed sync leaves the
    // records before it reported, as they went to the disk with the file
    // rotated away.
    std::size_t first = 0;
    auto flush = [&]() -> std::error_code {
      if (out.empty()) return {};
      size += out.size();
      std::size_t done = 0;
      std::error_code ec = write_all(fd.get(), out, done);
      if (ec) {
        std::string whole = before;
        for (const auto& [end, hash] : ends) {
          if (end > done) break;
          whole.assign(hash.data(), hash.size());
          ++b.written;
        }
        anchor_at(std::move(whole));
      } else {
        needs_newline = false;
        b.written += ends.size();
      }
      out.clear();
      ends.clear();
      return ec;
    };
    // The lines are whole in the file, so the chain goes on from them; only
    // their writers learn that they may not be on the disk.
    auto sync = [&]() -> std::error_code {
      if (!b.sync) return {};
      std::error_code ec = sync_to_disk();
      if (ec) b.written = first;
      return ec;
    };
    try {
      for (std::size_t i = 0; i < b.ends.size(); ++i) {
        if (size + out.size() >= max_bytes) {
          if (auto ec = flush()) return ec;
          // The records so far go to the disk with the file they are in,
          // before it is rotated away and its handle closed.
          if (auto ec = sync()) return ec;
          rotate();
          before = prev_hash;
          first = i;
        }
        if (out.empty() && needs_newline) out += '\n';
        ChainHash hash;
        append_audit_chain_line(out, b.record(i), prev_hash, include_prev, hash);
        prev_hash.assign(hash.data(), hash.size());
        include_prev = false;
        ends.emplace_back(out.size(), hash);
      }
    } catch (const std::exception& e) {
      // Out of memory: nothing of `out` was written.
      log::error(kTarget, "audit write failed: {}", e.what());
      anchor_at(before);
      b.written = std::min(b.written, first);
      return std::make_error_code(std::errc::not_enough_memory);
    }
    if (auto ec = flush()) return ec;
    return sync();
  }

  // Writes the batch that holds the log (`in_flight`), on whichever thread
  // holds it; its failure goes into the batch.
  void write_in_flight(Batch& batch) {
    try {
      std::error_code failure = write_batch(batch);
      if (failure) batch.failure = "writing " + path.string() + ": " + os_error_text(failure);
    } catch (const std::exception& e) {
      batch.failure = std::string("writing the audit log: ") + e.what();
    }
    // A burst's room is given back rather than held while idle.
    if (batch_bytes.capacity() > kKeptBatchBytes) {
      std::string().swap(batch_bytes);
      std::vector<std::pair<std::size_t, ChainHash>>().swap(batch_ends);
    }
  }

  // Under `lock`, once `in_flight` is written: the queued batch, if any,
  // holds the log next and goes to the writer thread; true when it does.
  std::shared_ptr<Batch> new_batch(const boost::asio::any_io_executor& ex) {
    std::shared_ptr<Batch> b = spare ? std::move(spare) : std::make_shared<Batch>();
    b->resume_on = ex;
    return b;
  }

  bool pass_on() {
    written_here = false;
    in_flight = std::exchange(queued, nullptr);
    return in_flight != nullptr;
  }

  // The writer thread: writes the batches one after another, the last ones
  // queued included, until the log closes.
  void run_writer() {
    std::unique_lock lk(lock);
    auto relock = [&] {
      async::lock_spinning(lock);
      lk = std::unique_lock(lock, std::adopt_lock);
    };
    for (;;) {
      // A batch its request writes is left to it; so is the log's end.
      batch_ready.wait(lk, [&] { return !written_here && (in_flight || closing); });
      if (!in_flight) return;
      std::shared_ptr<Batch> batch = in_flight;
      lk.unlock();
      write_in_flight(*batch);
      relock();
      pass_on();
      lk.unlock();
      resume_writers(batch);
      relock();
    }
  }
};

AuditLog::AuditLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuditLog::~AuditLog() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->lock);
    impl_->closing = true;
  }
  impl_->batch_ready.notify_one();
  if (impl_->writer.joinable()) impl_->writer.join();
}

const std::filesystem::path& AuditLog::path() const { return impl_->path; }

std::shared_ptr<AuditLog> AuditLog::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->max_bytes = max_bytes;
  fs::ensure_private_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  std::optional<std::string> last = last_chain_hash(path);
  if (!last) {
    std::filesystem::path older = path;
    older += ".1";
    last = last_chain_hash(older);
  }
  impl->prev_hash = last.value_or(kZeroHash);
  std::error_code exists_ec;
  impl->entry_unsynced = !std::filesystem::exists(path, exists_ec);
  impl->fd.reset(open_append(path));
  struct stat st {};
  if (::fstat(impl->fd.get(), &st) != 0) {
    impl->size = 0;
    impl->needs_newline = false;
  } else {
    impl->size = static_cast<std::uint64_t>(st.st_size);
    if (impl->size > 0) impl->needs_newline = !ends_with_newline(path);
  }
  impl->include_prev = true;
  try {
    impl->writer = std::thread([s = impl.get()] { s->run_writer(); });
  } catch (...) {
    throw_with_context("opening audit log " + path.string());
  }
  return std::shared_ptr<AuditLog>(new AuditLog(std::move(impl)));
}

// Queues `json` and, where the log is free, writes it at once on this thread:
// the batch it went into, the record's place in it and whether it is
// written already (else its writers are resumed once it is).
AuditLog::Queued AuditLog::queue(std::string_view json, bool sync, const boost::asio::any_io_executor& ex) {
  Impl& s = *impl_;
  Queued q;
  bool wake = false;
  bool here = false;
  {
    // Every request passes here: a short spin beats sleeping on the lock.
    async::lock_spinning(s.lock);
    std::lock_guard lk(s.lock, std::adopt_lock);
    if (!s.in_flight) {
      q.batch = s.in_flight = s.new_batch(ex);
      // With no batch being written, a record that needs no flush to the
      // disk is written by its own request: one write of a line to the
      // file, where waking the writer thread and being woken by it cost
      // milliseconds on a busy machine. Records that come meanwhile queue
      // for the writer thread as before, so a burst is still one write.
      here = s.written_here = !sync;
      wake = !here;
    } else {
      if (!s.queued) s.queued = s.new_batch(ex);
      q.batch = s.queued;
    }
    q.index = q.batch->ends.size();
    q.batch->records += json;
    q.batch->ends.push_back(q.batch->records.size());
    q.batch->sync = q.batch->sync || sync;
  }
  q.written = here;
  if (here) {
    // The records that queued meanwhile need no flush either, as a rule:
    // this thread writes them too, a few batches at most, and hands their
    // ends back to the runtime; waking the writer thread for each batch
    // cost a futex wake and a sleeping thread's start per batch.
    std::shared_ptr<Batch> batch = std::move(q.batch);
    for (std::size_t round = 0;; ++round) {
      s.write_in_flight(*batch);
      // The request's own batch holds its record alone, and nobody waits on
      // it: its outcome is handed back and the batch kept for the next.
      const bool own = round == 0;
      if (const std::string* failure = own ? failure_of(*batch, q.index) : nullptr) {
        q.failure = failure->empty() ? std::string("writing the audit log failed") : *failure;
      }
      std::shared_ptr<Batch> next;
      {
        async::lock_spinning(s.lock);
        std::lock_guard lk(s.lock, std::adopt_lock);
        const bool more = s.pass_on();
        if (own && !s.spare && batch.use_count() == 1) {
          batch->records.clear();
          batch->ends.clear();
          batch->sync = false;
          batch->written = 0;
          batch->failure.clear();
          batch->resume_on = {};
          s.spare = std::move(batch);
        }
        if (more && !s.in_flight->sync && !s.closing && round + 1 < kBatchesWrittenByRequest) {
          s.written_here = true;
          next = s.in_flight;
        } else {
          wake = more || s.closing;
        }
      }
      if (!own) resume_writers(batch);
      if (!next) break;
      batch = std::move(next);
    }
  }
  if (wake) s.batch_ready.notify_one();
  return q;
}

namespace {

// The record's JSON, in this thread's room: valid until the thread's next
// record, so it is queued before anything else runs on the thread.
std::string_view record_json(const AuditRecord& record) {
  thread_local std::string room;
  try {
    room.clear();
    append_audit_record(room, record);
    return room;
  } catch (...) {
    throw_with_context("serializing the audit record");
  }
}

boost::asio::awaitable<void> written(std::shared_ptr<Batch> batch, std::size_t index) {
  co_await batch->written_event.wait();
  if (const std::string* failure = failure_of(*batch, index)) throw Error(*failure);
}

}  // namespace

boost::asio::awaitable<void> AuditLog::write(const AuditRecord& record, bool sync) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  Queued q = queue(record_json(record), sync, ex);
  if (q.written) {
    if (!q.failure.empty()) throw Error(q.failure);
    co_return;
  }
  co_await q.batch->written_event.wait();
  if (const std::string* failure = failure_of(*q.batch, q.index)) throw Error(*failure);
}

void AuditLog::log_failure(std::string_view why) const {
  log::error(kTarget, "audit write failed ({}): {}", impl_->path.string(), why);
}

boost::asio::awaitable<void> AuditLog::append_logged(const AuditRecord& record) {
  co_await logged(write(record, false));
}

std::optional<boost::asio::awaitable<void>> AuditLog::append_logged_now(const AuditRecord& record,
                                                                        const boost::asio::any_io_executor& ex) {
  Queued q;
  try {
    q = queue(record_json(record), false, ex);
  } catch (const std::exception& e) {
    log_failure(error_chain(e));
    return std::nullopt;
  }
  if (q.written) {
    if (!q.failure.empty()) log_failure(q.failure);
    return std::nullopt;
  }
  return logged(written(std::move(q.batch), q.index));
}

boost::asio::awaitable<void> AuditLog::logged(boost::asio::awaitable<void> wait) {
  std::exception_ptr failure;
  try {
    co_await std::move(wait);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_failure(error_chain(failure));
}

boost::asio::awaitable<std::vector<AuditRecord>> AuditLog::read_recent(std::size_t limit,
                                                                        std::optional<std::string> since) {
  Impl& s = *impl_;
  if (s.readers.fetch_add(1) >= kAuditReadsAtOnce + kAuditReadsWaiting) {
    s.readers.fetch_sub(1);
    throw ApiError::busy("too many readings of the audit log at once; retry shortly");
  }
  // Gives back the turn (a token in the channel) and the place.
  struct Leave {
    Impl& s;
    bool turn = false;
    ~Leave() {
      if (turn) s.read_turns.try_receive();
      s.readers.fetch_sub(1);
    }
  } leave{s};
  co_await s.read_turns.send(true);
  leave.turn = true;
  auto job = [p = s.path, limit, since = std::move(since)] { return read_recent_records(p, limit, since); };
  std::vector<AuditRecord> records = co_await async::run_blocking(std::move(job));
  co_return records;
}

boost::asio::awaitable<void> audit_security_intent(AuditLog& log, const AuditCaller* caller, std::string_view method,
                                                   std::string_view endpoint, std::string_view scope,
                                                   std::string_view args) {
  const AuditRecord r = make_record(caller ? *caller : no_caller(),
                                    {.method = std::string(method),
                                     .endpoint = std::string(endpoint),
                                     .scope = std::string(scope),
                                     .decision = std::string(kIntentDecision),
                                     .args = truncate_with_ellipsis(args, 2000),
                                     .result = std::string(kIntentResult)});
  std::exception_ptr failure;
  try {
    co_await log.write(r, true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string why = error_chain(failure);
    log::error(kTarget, "audit: refusing a security change because it could not be logged: {}", why);
    throw ApiError::unavailable("the audit log could not be written (" + why +
                                "); this security change was refused so that it is not made unlogged");
  }
}

namespace testing {
void set_write_fault(std::function<std::optional<std::size_t>(std::string_view)> fault) {
  write_fault() = std::move(fault);
}
void set_sync_fault(std::function<bool(int fd)> fault) { sync_fault() = std::move(fault); }
}  // namespace testing

}  // namespace j8::daemon::audit
