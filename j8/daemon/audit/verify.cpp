#include "j8/daemon/audit/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "base/async/runtime.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/chain.hpp"

namespace j8::daemon::audit {

namespace {

constexpr std::string_view kTarget = "j8::daemon::audit";
constexpr std::uint64_t kRecentWindow = 8'388'608;

constexpr std::string_view kNotChained = "not a chained record (inserted, or edited without its hash)";
constexpr std::string_view kFirstNoPrev = "the first chained record has no prev (the start of the log was removed)";
constexpr std::string_view kPrevMismatch =
    "its prev does not match the record before it (records were removed or reordered)";
constexpr std::string_view kHashMismatch =
    "the record does not match its hash (edited), or the record before it was removed or edited";

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

// The whole file; a missing one is empty. A read that fails (a folder or a
// FIFO in its place, an I/O error) throws "reading <path>" with the cause.
std::string read_whole(const std::filesystem::path& path) {
  return with_context("reading " + path.string(), [&] {
    return fs::read_state_file(path, fs::Links::refuse, UINT64_MAX).value_or(std::string());
  });
}

struct Where {
  std::string label;
  std::size_t line = 0;
};

class Checker {
 public:
  ChainReport report;

  void file(const std::string& label, std::string_view content) {
    std::size_t number = 0, pos = 0;
    while (pos <= content.size()) {
      std::size_t nl = content.find('\n', pos);
      std::size_t end = nl == std::string_view::npos ? content.size() : nl;
      ++number;
      std::string_view piece = content.substr(pos, end - pos);
      if (!is_blank(piece)) line({label, number}, piece);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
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

}  // namespace

ChainReport verify_chain(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  older += ".1";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(older, ec))) files.push_back(older);
  files.push_back(path);
  Checker check;
  for (const auto& f : files) {
    std::string content = read_whole(f);
    check.file(label_of(f), content);
  }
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
  auto job = [p = path] {
    Outcome o;
    try {
      o.report = verify_chain(p);
    } catch (...) {
      o.failure = std::current_exception();
    }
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    try {
      throw std::system_error(ec, os_error_text(ec));
    } catch (...) {
      throw_with_context("opening " + path.string());
    }
  }
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  if (end < 0) throw Error("measuring " + path.string());
  std::uint64_t len = static_cast<std::uint64_t>(end);
  std::uint64_t start = len > kRecentWindow ? len - kRecentWindow : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string raw(len - start, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  if (static_cast<std::uint64_t>(in.gcount()) != raw.size()) throw Error("reading " + path.string());
  std::string content = text::to_valid_utf8(raw);

  std::vector<std::string_view> lines;
  std::string_view s = content;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    lines.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::size_t first = (len > kRecentWindow && !lines.empty()) ? 1 : 0;

  std::vector<AuditRecord> out;
  for (std::size_t i = lines.size(); i-- > first;) {
    if (is_blank(lines[i])) continue;
    AuditRecord r;
    try {
      r = read_audit_record(lines[i]);
    } catch (const std::exception&) {
      continue;
    }
    if (since && r.ts < *since) break;
    out.push_back(std::move(r));
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace j8::daemon::audit
