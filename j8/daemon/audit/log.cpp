#include "j8/daemon/audit/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/private_path.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/audit/chain.hpp"

namespace j8::daemon::audit {

namespace {

constexpr std::string_view kTarget = "j8::daemon::audit";

std::function<std::optional<std::size_t>(std::string_view)>& write_fault() {
  static std::function<std::optional<std::size_t>(std::string_view)> f;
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

// All of `bytes`, or the error of the first failed write.
std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t limit = bytes.size();
  bool fault = false;
  if (auto& f = write_fault()) {
    if (auto n = f(bytes)) {
      limit = std::min(*n, bytes.size());
      fault = true;
    }
  }
  std::size_t done = 0;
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

}  // namespace

std::filesystem::path audit_log_path() { return fs::data_dir() / "audit.log"; }

struct AuditLog::Impl {
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
  // A plain mutex: nothing under it waits but the write (and the disk for a
  // synced one), and an async lock's hand-over between threads cost more
  // than the append itself under load.
  std::mutex lock;
  // Guarded by `lock`.
  std::string prev_hash;
  int fd = -1;
  std::uint64_t size = 0;
  bool include_prev = true;
  bool needs_newline = false;

  void rotate() {
    std::filesystem::path old = path;
    old += ".1";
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
    ::close(fd);
    fd = nfd;
    size = 0;
    needs_newline = false;
    include_prev = true;
  }
};

AuditLog::AuditLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuditLog::~AuditLog() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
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
  impl->fd = open_append(path);
  struct stat st {};
  if (::fstat(impl->fd, &st) != 0) {
    impl->size = 0;
    impl->needs_newline = false;
  } else {
    impl->size = static_cast<std::uint64_t>(st.st_size);
    if (impl->size > 0) impl->needs_newline = !ends_with_newline(path);
  }
  impl->include_prev = true;
  return std::shared_ptr<AuditLog>(new AuditLog(std::move(impl)));
}

boost::asio::awaitable<void> AuditLog::write(const AuditRecord& record, bool sync) {
  std::string json;
  try {
    json = write_audit_record(record);
  } catch (...) {
    throw_with_context("serializing the audit record");
  }
  Impl& s = *impl_;
  std::lock_guard guard(s.lock);
  if (s.size >= s.max_bytes) s.rotate();
  ChainLine line = audit_chain_line(json, s.prev_hash, s.include_prev);
  std::string out;
  if (s.needs_newline) out += '\n';
  out += line.bytes;
  std::string kept = std::exchange(s.prev_hash, line.hash);
  s.include_prev = false;
  s.needs_newline = true;
  s.size += out.size();
  std::error_code ec = write_all(s.fd, out);
  if (!ec && sync && ::fdatasync(s.fd) != 0) ec = {errno, std::generic_category()};
  if (!ec) {
    s.needs_newline = false;
    co_return;
  }
  s.prev_hash = std::move(kept);
  s.needs_newline = true;
  s.include_prev = true;
  throw Error("writing " + s.path.string() + ": " + os_error_text(ec));
}

boost::asio::awaitable<void> AuditLog::append_logged(const AuditRecord& record) {
  std::exception_ptr failure;
  try {
    co_await write(record, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log::error(kTarget, "audit write failed ({}): {}", impl_->path.string(), error_chain(failure));
}

boost::asio::awaitable<void> audit_security_intent(AuditLog& log, const AuditCaller* caller, std::string_view method,
                                                   std::string_view endpoint, std::string_view scope,
                                                   std::string_view args) {
  AuditRecord r;
  r.caller_ip = caller ? caller->ip_text : "-";
  r.caller_node = caller ? caller->node : "-";
  r.caller_user = caller ? caller->user : "-";
  r.args = args.size() > 2000 ? truncate_with_ellipsis(args, 2000) : std::string(args);
  r.ts = rfc3339_millis(std::chrono::system_clock::now());
  r.route = caller ? caller->route : "";
  r.method = method;
  r.endpoint = endpoint;
  r.scope = scope;
  r.decision = kIntentDecision;
  r.status = 0;
  r.result = kIntentResult;
  r.duration_ms = 0;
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
}  // namespace testing

}  // namespace j8::daemon::audit
