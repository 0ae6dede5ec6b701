#include "j8/daemon/agents/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/async/waker.hpp"
#include "base/fs/private_path.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::agents {

namespace {

namespace asio = boost::asio;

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

bool LogFollower::take_some(std::vector<LogItem>& out, std::size_t max) {
  std::lock_guard lock(mutex_);
  const std::size_t before = out.size();
  if (lost_ > 0 && max > 0) {
    out.push_back({LogItem::Kind::skipped, {}, lost_});
    lost_ = 0;
  }
  while (!items_.empty() && out.size() - before < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out.size() > before;
}

void LogFollower::offer(LogItem* items, std::size_t n, bool take) {
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      if (items_.size() >= kFollowerRoom) {
        items_.pop_front();
        ++lost_;
      }
      if (take) {
        items_.push_back(std::move(items[i]));
      } else {
        items_.push_back(items[i]);
      }
    }
  }
  if (!wake_on_) {
    waker_->notify();
  } else if (!wake_posted_.exchange(true)) {
    asio::post(wake_on_, [self = shared_from_this()] {
      self->wake_posted_.store(false);
      self->waker_->notify();
    });
  }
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

void AgentLog::broadcast_locked(LogItem* items, std::size_t n) {
  std::vector<std::shared_ptr<LogFollower>> live;
  std::erase_if(followers_, [&](const std::weak_ptr<LogFollower>& w) {
    auto f = w.lock();
    if (!f) return true;
    live.push_back(std::move(f));
    return false;
  });
  // The last one takes the items themselves, the others copies.
  for (std::size_t i = 0; i < live.size(); ++i) live[i]->offer(items, n, i + 1 == live.size());
}

void AgentLog::push(std::string_view raw) {
  std::vector<std::string> one;
  one.emplace_back(raw);
  push_lines(std::move(one));
}

void AgentLog::push_lines(std::vector<std::string> lines) {
  if (lines.empty()) return;
  for (auto& line : lines) {
    if (line.size() > kLogLineMax) line = text::truncate_with_note(line, kLogLineMax);
  }
  std::lock_guard lock(mutex_);
  ended_ = false;
  // The lines the file still takes, and where the file fills up.
  std::string out;
  std::optional<std::size_t> full_before;
  if (fd_ >= 0 && bytes_ <= kLogFileLastByte) {
    std::size_t total = 0;
    for (const auto& line : lines) total += line.size() + 1;
    out.reserve(total);
    std::uint64_t at = bytes_;
    for (std::size_t i = 0; i < lines.size() && at <= kLogFileLastByte; ++i) {
      out += lines[i];
      out += '\n';
      at += lines[i].size() + 1;
      if (at > kLogFileLastByte) full_before = i;
    }
    if (!out.empty() && write_all(fd_, out)) {
      bytes_ += out.size();
    } else {
      full_before.reset();
    }
  }
  for (const auto& line : lines) {
    if (lines_.size() >= kLogRingLines) lines_.pop_front();
    lines_.push_back(line);
  }
  if (followers_.empty()) return;
  std::vector<LogItem> items;
  items.reserve(lines.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (full_before == i) {
      items.push_back({LogItem::Kind::line, "[log] the log file is full; later lines are only streamed", 0});
    }
    items.push_back({LogItem::Kind::line, std::move(lines[i]), 0});
  }
  broadcast_locked(items.data(), items.size());
}

void AgentLog::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  LogItem end{LogItem::Kind::end, {}, 0};
  broadcast_locked(&end, 1);
}

AgentLog::Snapshot AgentLog::snapshot(std::shared_ptr<async::Waker> waker, boost::asio::any_io_executor wake_on) {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.lines.assign(lines_.begin(), lines_.end());
  s.ended = ended_;
  std::erase_if(followers_, [](const std::weak_ptr<LogFollower>& w) { return w.expired(); });
  if (followers_.size() < kMaxFollowers) {
    s.follower = std::make_shared<LogFollower>(std::move(waker), std::move(wake_on));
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
