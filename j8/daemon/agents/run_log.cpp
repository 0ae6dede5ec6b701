#include "j8/daemon/agents/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/async/waker.hpp"
#include "base/fs/private_path.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::agents {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<LogItem> LogFollower::take() {
  std::lock_guard lock(mutex_);
  if (lost_ > 0) {
    LogItem lost{LogItem::Kind::skipped, {}, lost_};
    lost_ = 0;
    return lost;
  }
  if (items_.empty()) return std::nullopt;
  LogItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void LogFollower::offer(LogItem item) {
  {
    std::lock_guard lock(mutex_);
    if (items_.size() >= kFollowerRoom) {
      items_.pop_front();
      ++lost_;
    }
    items_.push_back(std::move(item));
  }
  waker_->notify();
}

AgentLog::AgentLog(std::optional<std::filesystem::path> file) {
  if (file) open_locked(*file);
}

AgentLog::~AgentLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AgentLog::open_locked(const std::filesystem::path& file) {
  try {
    fs::ensure_private_dir(file.parent_path());
  } catch (const std::exception&) {
    // The open below fails too when the folder is missing.
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  bytes_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
}

void AgentLog::reopen(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) open_locked(file);
}

void AgentLog::broadcast_locked(const LogItem& item) {
  std::erase_if(followers_, [&](const std::weak_ptr<LogFollower>& w) {
    auto f = w.lock();
    if (!f) return true;
    f->offer(item);
    return false;
  });
}

void AgentLog::push(std::string_view raw) {
  std::string line = text::truncate_with_note(raw, kLogLineMax);
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kLogRingLines) lines_.pop_front();
  lines_.push_back(line);
  if (bytes_ <= kLogFileLastByte && fd_ >= 0) {
    std::string out = line;
    out += '\n';
    if (write_all(fd_, out)) {
      bytes_ += out.size();
      if (bytes_ > kLogFileLastByte) {
        broadcast_locked({LogItem::Kind::line, "[log] the log file is full; later lines are only streamed", 0});
      }
    }
  }
  if (!followers_.empty()) broadcast_locked({LogItem::Kind::line, std::move(line), 0});
}

void AgentLog::end() {
  std::lock_guard lock(mutex_);
  broadcast_locked({LogItem::Kind::end, {}, 0});
}

AgentLog::Snapshot AgentLog::snapshot(std::shared_ptr<async::Waker> waker) {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.lines.assign(lines_.begin(), lines_.end());
  std::erase_if(followers_, [](const std::weak_ptr<LogFollower>& w) { return w.expired(); });
  if (followers_.size() < kMaxFollowers) {
    s.follower = std::make_shared<LogFollower>(std::move(waker));
    followers_.push_back(s.follower);
  }
  return s;
}

std::vector<std::string> AgentLog::tail(std::size_t n) {
  std::lock_guard lock(mutex_);
  std::size_t k = std::min(n, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(k), lines_.end()};
}

std::size_t AgentLog::followers() {
  std::lock_guard lock(mutex_);
  std::erase_if(followers_, [](const std::weak_ptr<LogFollower>& w) { return w.expired(); });
  return followers_.size();
}

std::uint64_t AgentLog::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t n) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::uint64_t start = 0;
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kTailReadBytes) {
    start = static_cast<std::uint64_t>(st.st_size) - kTailReadBytes;
  }
  std::string text;
  char buf[16384];
  off_t at = static_cast<off_t>(start);
  while (text.size() < kTailReadBytes) {
    ssize_t got = ::pread(fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(got), kTailReadBytes - text.size());
    text.append(buf, take);
    at += got;
  }
  ::close(fd);
  // The first line of a read that began inside the file may be cut, even
  // inside a character: it goes before the text is checked.
  if (start > 0) {
    std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  if (!text::is_valid_utf8(text)) return {};
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace j8::daemon::agents
