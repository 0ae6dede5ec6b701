/*
 * Takes the output lines of an agent program and passes them to a size-limited file, an in-memory
 * ring of the newest lines and the queues of live followers. A push packs its lines into one
 * constant block, which the ring and the queues share through spans, so the text is not copied for
 * each of them. The log's mutex is taken before a follower's, and that order must be kept.
 * Followers take lines under their own mutex and then signal the shared RoomWaiter, which wakes a
 * producer suspended in wait_for_room. Reading the end of a log file back needs no log object.
 */
#include "j8/daemon/agents/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/waker.hpp"
#include "base/fs/private_path.hpp"
#include "base/text/utf8.hpp"

namespace j8::daemon::agents {

namespace {

namespace asio = boost::asio;

// The most file bytes that wait for a later write.
constexpr std::size_t kLogFileHold = 512 * 1024;

// Drops the oldest items beyond `room`, whole spans or a span's front;
// gives how many went.
std::size_t keep_newest(std::deque<LogSpan>& spans, std::size_t& count, std::size_t room) {
  // `count` must equal the items in `spans` on entry. With spans of 3 and 5 and room for 4, the
  // first goes whole, the second loses 1 at its front, and the result is 4.
  std::size_t dropped = 0;
  while (count > room) {
    LogSpan& front = spans.front();
    const std::size_t drop = std::min(front.count(), count - room);
    if (drop == front.count()) {
      spans.pop_front();
    } else {
      front.from += static_cast<std::uint32_t>(drop);
    }
    count -= drop;
    dropped += drop;
  }
  return dropped;
}

const std::shared_ptr<const LogLines>& file_full_notice() {
  // Built once and shared by every log, so a notice costs a follower only a span.
  static const std::shared_ptr<const LogLines> notice = [] {
    auto l = std::make_shared<LogLines>();
    l->add("[log] the log file is full; later lines are only streamed");
    return l;
  }();
  return notice;
}

}  // namespace

// The limit covers prefix and rest together, and the joined string is built only when it is
// exceeded. ends_ holds the offset after each newline: "ab" and "c" give the text "ab\nc\n" and
// the ends 3 and 5.
void LogLines::add(std::string_view prefix, std::string_view rest) {
  if (prefix.size() + rest.size() > kLogLineMax) {
    std::string whole;
    whole.reserve(prefix.size() + rest.size());
    whole.append(prefix).append(rest);
    text_ += text::truncate_with_note(whole, kLogLineMax);
  } else {
    text_.append(prefix).append(rest);
  }
  text_ += '\n';
  ends_.push_back(text_.size());
}

// Leaves out the newline. The view points into text_, so a later add may invalidate it.
std::string_view LogLines::line(std::size_t i) const {
  const std::size_t b = begin_of(i);
  return std::string_view(text_).substr(b, ends_[i] - 1 - b);
}

// The range excludes `to` and keeps the newlines, ready to be written to the file. The early
// return also protects ends_[to - 1] when `to` is 0.
std::string_view LogLines::bytes(std::size_t from, std::size_t to) const {
  if (from >= to) return {};
  const std::size_t b = begin_of(from);
  return std::string_view(text_).substr(b, ends_[to - 1] - b);
}

std::vector<std::string> LogLines::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(line(i));
  return out;
}

void RoomWaiter::notify() {
  std::vector<std::shared_ptr<async::Waker>> all;
  {
    std::lock_guard lock(mutex);
    if (wakers.empty()) return;
    // Copied so that the wakers are notified without the mutex, which a waiter needs to register
    // or unregister; the copies also keep them alive meanwhile.
    all = wakers;
  }
  for (const auto& w : all) w->notify();
}

void LogFollower::taken() {
  if (room_) room_->notify();
}

std::optional<LogItem> LogFollower::take() {
  std::optional<LogItem> item = [&]() -> std::optional<LogItem> {
    std::lock_guard lock(mutex_);
    // Set even when nothing is queued: wait_for_room measures a follower's patience from its last
    // attempt, not from its last line.
    last_take_ = std::chrono::steady_clock::now();
    return take_locked();
  }();
  if (item) taken();
  return item;
}

std::optional<LogItem> LogFollower::take_locked() {
  // Lines are lost from the front of the queue, so the gap is older than everything still queued
  // and has to be reported first.
  if (lost_ > 0) {
    LogItem lost{LogItem::Kind::skipped, {}, lost_};
    lost_ = 0;
    return lost;
  }
  if (spans_.empty()) return std::nullopt;
  LogSpan& front = spans_.front();
  --queued_;
  if (front.end) {
    spans_.pop_front();
    return LogItem{LogItem::Kind::end, {}, 0};
  }
  // The text is copied before the span can be popped, as that span may hold the last reference to
  // its block.
  LogItem item{LogItem::Kind::line, std::string(front.lines->line(front.from)), 0};
  if (++front.from == front.to) spans_.pop_front();
  return item;
}

bool LogFollower::take_some(LogTake& out, std::size_t max) {
  out.clear();
  {
    std::lock_guard lock(mutex_);
    last_take_ = std::chrono::steady_clock::now();
    take_some_locked(out, max);
  }
  const bool any = out.skipped > 0 || !out.spans.empty();
  if (any) taken();
  return any;
}

// Takes at most `max` items; the lost count is not part of that. With spans of 10 and 5 and a
// `max` of 12, the first is moved whole, 2 come from the second and 3 stay queued.
void LogFollower::take_some_locked(LogTake& out, std::size_t max) {
  out.skipped = std::exchange(lost_, 0);
  std::size_t took = 0;
  while (!spans_.empty() && took < max) {
    LogSpan& front = spans_.front();
    const std::size_t n = std::min(front.count(), max - took);
    if (n == front.count()) {
      out.spans.push_back(std::move(front));
      spans_.pop_front();
    } else {
      out.spans.push_back({front.lines, front.from, static_cast<std::uint32_t>(front.from + n), false});
      front.from += static_cast<std::uint32_t>(n);
    }
    took += n;
  }
  queued_ -= took;
}

// Does not wait for a slow follower: the new spans go in first, then the oldest items beyond
// kFollowerRoom are dropped and counted in lost_.
void LogFollower::offer(const LogSpan* spans, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      spans_.push_back(spans[i]);
      queued_ += spans[i].count();
    }
    lost_ += keep_newest(spans_, queued_, kFollowerRoom);
  }
  if (!wake_on_) {
    // With an executor, a burst of offers shares one posted wake. The flag is cleared before the
    // notify, so an offer that comes after the clearing posts another.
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
  write_held_locked();
}

// held_ was added to bytes_ when it was stored, so only a failure changes the count here. The text
// is discarded in either case.
void AgentLog::write_held_locked() {
  if (held_.empty()) return;
  // A failed write counts nothing; the next lines try again.
  if (fs::write_all(fd_.get(), held_)) bytes_ -= held_.size();
  held_.clear();
}

void AgentLog::flush_file() {
  std::lock_guard lock(mutex_);
  write_held_locked();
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
  // The file is appended to, so the count starts at its present size and the limit covers what
  // earlier runs wrote.
  bytes_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_.reset(fd);
}

void AgentLog::reopen(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // Tries again only after a failed or absent open; a file already in use is kept.
  if (!fd_) open_locked(file);
}

// Called with mutex_ held, so followers get the spans in push order. Followers that are gone are
// removed on the way.
void AgentLog::broadcast_locked(const LogSpan* spans, std::size_t n) {
  std::erase_if(followers_, [&](const std::weak_ptr<LogFollower>& w) {
    auto f = w.lock();
    if (!f) return true;
    f->offer(spans, n);
    return false;
  });
}

void AgentLog::push(std::string_view raw) {
  LogLines one;
  one.add(raw);
  push_lines(std::move(one));
}

void AgentLog::push_lines(const std::vector<std::string>& lines) {
  LogLines all;
  for (const auto& l : lines) all.add(l);
  push_lines(std::move(all));
}

// File, ring and followers are served under one lock, so they agree on the order of lines.
void AgentLog::push_lines(LogLines lines, bool hold_file) {
  if (lines.empty()) return;
  auto shared = std::make_shared<const LogLines>(std::move(lines));
  const LogLines& all = *shared;
  const auto n = static_cast<std::uint32_t>(all.size());
  std::lock_guard lock(mutex_);
  ended_ = false;
  // The lines the file still takes, and the one whose write fills it.
  std::optional<std::uint32_t> full_at;
  if (fd_ && bytes_ <= kLogFileLastByte) {
    std::uint32_t take = 0;
    std::uint64_t at = bytes_;
    // The line that crosses the limit is still written whole. If the limit were 100 and bytes_ 90,
    // three lines of 8 bytes with their newlines would give 98, then 106: two are taken, full_at
    // is 1 and the third is only streamed.
    while (take < n && at <= kLogFileLastByte) {
      at += all.line(take).size() + 1;
      ++take;
    }
    if (at > kLogFileLastByte) full_at = take - 1;
    std::string_view out = all.bytes(0, take);
    if (hold_file && held_.size() + out.size() <= kLogFileHold) {
      held_.append(out);
      bytes_ += out.size();
    } else if (held_.empty()) {
      if (!fs::write_all(fd_.get(), out)) {
        bytes_ += out.size();
      } else {
        // Nothing was counted, so the file is not full after all: no notice is sent and a later
        // push tries the file again.
        full_at.reset();
      }
    } else {
      // Appended behind the held text so that the file keeps the order of the lines.
      held_.append(out);
      bytes_ += out.size();
      write_held_locked();
    }
  } else {
    write_held_locked();
  }
  ring_.push_back({shared, 0, n, false});
  ring_lines_ += n;
  keep_newest(ring_, ring_lines_, kLogRingLines);
  if (followers_.empty()) return;
  if (!full_at) {
    LogSpan span{shared, 0, n, false};
    broadcast_locked(&span, 1);
    return;
  }
  // Followers hear of the full file before the line that filled it.
  LogSpan spans[3] = {{shared, 0, *full_at, false}, {file_full_notice(), 0, 1, false}, {shared, *full_at, n, false}};
  // When the first line fills the file, the span before the notice is empty and is skipped.
  const std::size_t first = *full_at == 0 ? 1 : 0;
  broadcast_locked(spans + first, 3 - first);
}

void AgentLog::end() {
  std::lock_guard lock(mutex_);
  // Held text is written before followers see the end marker, which is queued behind their
  // remaining lines. A later push clears ended_ again.
  write_held_locked();
  ended_ = true;
  LogSpan end{nullptr, 0, 0, true};
  broadcast_locked(&end, 1);
}

asio::awaitable<void> AgentLog::wait_for_room(std::size_t lines, std::chrono::steady_clock::time_point latest) {
  // Capped at a follower's whole room, since a larger request would not fit even an empty queue.
  lines = std::min(lines + kNoteRoom, kFollowerRoom);
  std::shared_ptr<async::Waker> waker;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The earliest time one of the followers short of room is given up.
    std::optional<std::chrono::steady_clock::time_point> until;
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : followers_) {
        auto f = w.lock();
        if (!f) continue;
        std::lock_guard held(f->mutex_);
        // Only followers short of room delay the producer, and only until kFollowerPatience has
        // passed since their last take; after that their oldest lines may be dropped.
        if (f->queued_ + lines <= kFollowerRoom) continue;
        const auto give_up = f->last_take_ + kFollowerPatience;
        if (give_up > now && (!until || give_up < *until)) until = give_up;
      }
    }
    if (!until || now >= latest) break;
    if (!waker) {
      // Registered before the next look, so that no take is missed.
      waker = async::Waker::create(co_await asio::this_coro::executor);
      std::lock_guard lock(room_->mutex);
      room_->wakers.push_back(waker);
      continue;
    }
    auto waiting = waker->wait_until(std::min(*until, latest));
    co_await std::move(waiting);
  }
  if (waker) {
    std::lock_guard lock(room_->mutex);
    std::erase(room_->wakers, waker);
  }
}

std::vector<std::string> AgentLog::tail_locked(std::size_t n) const {
  std::vector<std::string> out;
  // With 10 lines in the ring and n = 4 the oldest 6 are skipped; with n above 10 the whole ring
  // is returned.
  std::size_t skip = ring_lines_ > n ? ring_lines_ - n : 0;
  out.reserve(ring_lines_ - skip);
  for (const auto& span : ring_) {
    for (std::uint32_t i = span.from; i < span.to; ++i) {
      if (skip > 0) {
        --skip;
        continue;
      }
      out.emplace_back(span.lines->line(i));
    }
  }
  return out;
}

// The lines are copied and the follower is registered under one lock, so no line falls between the
// two or appears in both. The follower is null once kMaxFollowers are alive. The log keeps only a
// weak reference, so the caller's pointer keeps it alive.
AgentLog::Snapshot AgentLog::snapshot(std::shared_ptr<async::Waker> waker, boost::asio::any_io_executor wake_on) {
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.lines = tail_locked(kLogRingLines);
  s.ended = ended_;
  std::erase_if(followers_, [](const std::weak_ptr<LogFollower>& w) { return w.expired(); });
  if (followers_.size() < kMaxFollowers) {
    s.follower = std::make_shared<LogFollower>(std::move(waker), std::move(wake_on), room_);
    followers_.push_back(s.follower);
  }
  return s;
}

std::vector<std::string> AgentLog::tail(std::size_t n) {
  std::lock_guard lock(mutex_);
  return tail_locked(n);
}

std::size_t AgentLog::followers() {
  std::lock_guard lock(mutex_);
  std::erase_if(followers_, [](const std::weak_ptr<LogFollower>& w) { return w.expired(); });
  return followers_.size();
}

std::uint64_t AgentLog::bytes() {
  std::lock_guard lock(mutex_);
  // Includes held text that has not reached the file yet.
  return bytes_;
}

// Gives at most the newest n lines from the last kTailReadBytes of the file, and an empty list
// when it cannot be opened or the text read is not valid UTF-8.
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
  // The bound also holds when the file grows during the read.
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
      // A last line without its newline is returned too.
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
