// The daemon's append-only audit log. One AuditLog per daemon, shared by all
// writers; appends are chained in the order they arrive and a writer returns
// once its record is in the file (and on the disk, when synced). The log's
// own thread writes what has queued up while its last write ran, with one
// write. Rotates to "<path>.1" at max_bytes, with the chain running on across
// the rotation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "j8/daemon/audit/record.hpp"

namespace j8 {
class ApiError;
}

namespace j8::daemon::audit {

namespace detail {
struct Batch;
}

inline constexpr std::uint64_t kAuditMaxBytes = 33'554'432;
// Readings of the log for the API that run at once, and that may wait for
// their turn beyond those.
inline constexpr std::size_t kAuditReadsAtOnce = 4;
inline constexpr std::size_t kAuditReadsWaiting = 64;

class AuditLog {
 public:
  // Makes the folder private, finds the chain's last hash in the tail of
  // path (or path.1), opens path for appending and starts the writer thread.
  // Throws j8::Error "opening audit log <path>" with the cause.
  static std::shared_ptr<AuditLog> open(const std::filesystem::path& path, std::uint64_t max_bytes);
  // Writes what is queued, then ends the writer thread.
  ~AuditLog();

  const std::filesystem::path& path() const;

  // Appends one record; with `sync` the file is flushed to the disk before
  // returning. Throws j8::Error "serializing the audit record" or
  // "writing <path>: <error>"; a failed write leaves the chain anchored at
  // the last line written whole.
  boost::asio::awaitable<void> write(const AuditRecord& record, bool sync);
  // write without sync; failures are logged, never thrown.
  boost::asio::awaitable<void> append_logged(const AuditRecord& record);
  // append_logged, without a coroutine where the record is written at once
  // on this thread (the log was free): none then, else what to co_await
  // until it is written. `ex` is the caller's, where it is resumed.
  std::optional<boost::asio::awaitable<void>> append_logged_now(const AuditRecord& record,
                                                                const boost::asio::any_io_executor& ex);

  // read_recent_records of the log's file, on the blocking pool. At most
  // kAuditReadsAtOnce run at once and kAuditReadsWaiting more wait for their
  // turn; one beyond them throws ApiError busy. The reader's failures come
  // back as they are.
  boost::asio::awaitable<std::vector<AuditRecord>> read_recent(std::size_t limit, std::optional<std::string> since);

 private:
  struct Impl;
  explicit AuditLog(std::unique_ptr<Impl> impl);
  // A record written at once carries its outcome (`failure` empty when it
  // reached the file); else `batch` and `index` are the batch to wait for.
  struct Queued {
    std::shared_ptr<detail::Batch> batch;
    std::size_t index = 0;
    bool written = false;
    std::string failure;
  };
  Queued queue(std::string_view json, bool sync, const boost::asio::any_io_executor& ex);
  void log_failure(std::string_view why) const;
  boost::asio::awaitable<void> logged(boost::asio::awaitable<void> wait);
  std::unique_ptr<Impl> impl_;
};

// Writes the synced intent record of a security change. Throws ApiError
// unavailable when it cannot be written, so the change is refused.
boost::asio::awaitable<void> audit_security_intent(AuditLog& log, const AuditCaller* caller, std::string_view method,
                                                   std::string_view endpoint, std::string_view scope,
                                                   std::string_view args);

namespace testing {
// Called before each write with the bytes about to go out; returning a
// count writes only that many and then fails the write with EIO. Empty
// function: no fault. Set it while no write runs.
void set_write_fault(std::function<std::optional<std::size_t>(std::string_view bytes)> fault);
// Called, with the log file's descriptor, instead of flushing a synced write
// to the disk; true fails the flush with EIO. Set it while no write runs.
void set_sync_fault(std::function<bool(int fd)> fault);
}  // namespace testing

}  // namespace j8::daemon::audit
