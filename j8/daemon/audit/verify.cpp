#include "j8/daemon/audit/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/async/helpers.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/chain.hpp"
#include "j8/daemon/audit/log_target.hpp"

namespace j8::daemon::audit {

namespace {

constexpr std::uint64_t kRecentWindow = 8'388'608;
// The API reader reads its window from the end in pieces of this size.
constexpr std::uint64_t kRecentPiece = 65'536;

constexpr std::string_view kNotChained = "not a chained record (inserted, or edited without its hash)";
constexpr std::string_view kFirstNoPrev = "the first chained record has no prev (the start of the log was removed)";
constexpr std::string_view kPrevMismatch =
    "its prev does not match the record before it (records were removed or reordered)";
constexpr std::string_view kHashMismatch =
    "the record does not match its hash (edited), or the record before it was removed or edited";

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

// The chain check reads a log in pieces of this size, so that a long log
// costs one piece of memory, not its length.
constexpr std::uint64_t kCheckPiece = 1 << 20;
// The check at start yields the processor to the start and its first
// requests (see check_audit_chain_at_start): at nice 10 it still held one
// from a woken request's thread for milliseconds.
constexpr int kCheckNice = 19;

struct Where {
  std::string label;
  std::size_t line = 0;
};

class Checker {
 public:
  ChainReport report;

  // The file's lines as it reads them; a missing file has none. A read that
  // fails (a folder or a FIFO in its place, an I/O error) throws "reading
  // <path>" with the cause.
  void file(const std::filesystem::path& path, const std::string& label) {
    with_context("reading " + path.string(), [&] {
      auto reader = fs::open_state_file(path, fs::Links::refuse);
      if (!reader) return;
      std::size_t number = 0;
      off_t offset = 0;
      // One buffer for the whole file: the start of a line whose end is not
      // read yet moves to its front, and a line longer than it doubles it.
      std::vector<char> buf(kCheckPiece);
      std::size_t held = 0;
      for (;;) {
        if (held == buf.size()) buf.resize(buf.size() * 2);
        ssize_t n = ::pread(reader->fd(), buf.data() + held, buf.size() - held, offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw Error(os_error_text(std::error_code(errno, std::generic_category())));
        }
        offset += n;
        std::string_view rest(buf.data(), held + static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
          ++number;
          if (!is_blank(rest.substr(0, nl))) line({label, number}, rest.substr(0, nl));
        }
        if (n == 0) {
          ++number;
          if (!is_blank(rest)) line({label, number}, rest);
          return;
        }
        std::memmove(buf.data(), rest.data(), rest.size());
        held = rest.size();
      }
    });
  }

  void finish() { report.head = last_.empty() ? kZeroHash : last_; }

 private:
  void problem(const Where& w, std::string_view message) {
    if (report.problems.size() < kMaxChainProblems) {
      report.problems.push_back(fmt::format("{} line {}: {}", w.label, w.line, message));
    }
  }

  void line(Where w, std::string_view piece) {
    auto c = parse_chained_line(piece);
    if (!c) {
      if (last_.empty()) return;
      if (pending_) problem(*pending_, kNotChained);
      pending_ = std::move(w);
      return;
    }
    if (pending_) {
      if (!(c->prev && *c->prev == last_)) problem(*pending_, kNotChained);
      pending_.reset();
    }
    if (!c->prev && last_.empty()) {
      problem(w, kFirstNoPrev);
      last_ = c->h;
      ++report.records;
      return;
    }
    std::string_view p = last_;
    if (c->prev) {
      p = *c->prev;
      if (!last_.empty() && last_ != *c->prev) problem(w, kPrevMismatch);
    }
    crypto::Blake3Hasher h;
    h.update(p);
    h.update(std::string_view(c->body));
    if (crypto::hex_encode(h.finalize()) != c->h) problem(w, kHashMismatch);
    last_ = c->h;
    ++report.records;
  }

  std::string last_;
  std::optional<Where> pending_;
};

std::string label_of(const std::filesystem::path& p) {
  return p.has_filename() ? text::to_valid_utf8(p.filename().string()) : std::string();
}

// Hands the lines of the file's last kRecentWindow bytes to `take`, the
// newest first, until it returns false. The window is read from its end in
// pieces, each byte once, so a caller that stops early reads little of it.
// When the file is longer than the window, the window's first line, which
// may be cut, is left out.
template <class Take>
void lines_from_the_end(const fs::StateFileReader& file, const std::filesystem::path& path, Take take) {
  const std::uint64_t len = file.size();
  const std::uint64_t start = len > kRecentWindow ? len - kRecentWindow : 0;
  std::uint64_t unread = len;  // the window's bytes before this are not read yet
  std::string held;            // read bytes whose lines are not handed out yet
  for (;;) {
    std::string_view rest = held;
    for (std::size_t nl; (nl = rest.rfind('\n')) != std::string_view::npos; rest = rest.substr(0, nl)) {
      if (!take(rest.substr(nl + 1))) return;
    }
    // `rest` is the start of a line that may begin before `unread`.
    if (unread == start) {
      if (start == 0) take(rest);
      return;
    }
    // A piece at least as long as the line it continues: a long line is not
    // copied again for every piece.
    const std::uint64_t n = std::min(std::max<std::uint64_t>(kRecentPiece, rest.size()), unread - start);
    std::string piece = file.read_at(unread - n, n);
    if (piece.size() != n) throw Error("reading " + path.string() + ": the file shrank while it was read");
    piece += rest;
    held = std::move(piece);
    unread -= n;
  }
}

}  // namespace

ChainReport verify_chain(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  older += ".1";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(older, ec))) files.push_back(older);
  files.push_back(path);
  Checker check;
  for (const auto& f : files) check.file(f, label_of(f));
  check.finish();
  return std::move(check.report);
}

boost::asio::awaitable<void> check_audit_chain_at_start(std::filesystem::path path) {
  // The check's own failure comes back as a value, so that what escapes the
  // wait is the blocking worker's failure alone.
  struct Outcome {
    std::optional<ChainReport> report;
    std::exception_ptr failure;
  };
  // On a thread of its own at a lower priority: only the log reports the
  // outcome, and the start's own work and its first requests go first.
  auto job = [p = path] {
    Outcome o;
    std::thread checking([&] {
      async::lower_thread_priority(kCheckNice);
      try {
        o.report = verify_chain(p);
      } catch (...) {
        o.failure = std::current_exception();
      }
    });
    checking.join();
    return o;
  };
  Outcome outcome;
  std::exception_ptr worker_failure;
  try {
    outcome = co_await async::run_blocking(std::move(job));
  } catch (...) {
    worker_failure = std::current_exception();
  }
  if (worker_failure) {
    log::warn(kTarget, "audit log check failed: {}", error_chain(worker_failure));
  } else if (outcome.failure) {
    log::warn(kTarget, "could not check the audit log chain: {}", error_chain(outcome.failure));
  } else if (outcome.report->problems.empty()) {
    log::info(kTarget, "audit log chain intact: {} records (head {})", outcome.report->records,
              outcome.report->head.substr(0, 16));
  } else {
    std::string joined;
    for (const auto& p : outcome.report->problems) {
      if (!joined.empty()) joined += "; ";
      joined += p;
    }
    log::error(kTarget, "audit log {} was TAMPERED WITH or damaged: {}", path.string(), joined);
  }
}

std::vector<AuditRecord> read_recent_records(const std::filesystem::path& path, std::size_t limit,
                                             const std::optional<std::string>& since) {
  auto file = with_context("opening " + path.string(), [&] {
    auto f = fs::open_state_file(path);
    if (!f) throw Error(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    return std::move(*f);
  });
  std::vector<AuditRecord> out;
  lines_from_the_end(file, path, [&](std::string_view line) {
    if (is_blank(line)) return true;
    std::string valid;
    if (!text::is_valid_utf8(line)) line = valid = text::to_valid_utf8(line);
    AuditRecord r;
    try {
      r = read_audit_record(line);
    } catch (const std::exception&) {
      return true;
    }
    if (since && r.ts < *since) return false;
    out.push_back(std::move(r));
    return out.size() < limit;
  });
  return out;
}

}  // namespace j8::daemon::audit
