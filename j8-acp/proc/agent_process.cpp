/*
 * Starts an agent program in its own process group, moves lines to and from it over pipes, and
 * ends the whole group with it. start spawns the child, sets up the guard that signals the group
 * and, unless the caller keeps the error stream, a task that gathers its tail. Output can be taken
 * once, either as a raw descriptor or as a channel of lines. Both wait and kill finish through the
 * guard's release_tree, after which the guard sends no more signals.
 */
#include "j8-acp/proc/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::acp {

namespace asio = boost::asio;

// ---- the group ----

ProcessTreeGuard::~ProcessTreeGuard() { terminate(); }

// May signal repeatedly until release_tree has set done_; from then on it does nothing, the call
// from the destructor included.
void ProcessTreeGuard::terminate() {
  if (job_ && !done_.load()) process::kill_tree(*job_, SIGKILL);
}

// The exchange lets only the first caller through. After that the group's number may be given to
// other processes, so no later call may signal it.
void ProcessTreeGuard::release_tree() {
  if (job_ && !done_.exchange(true)) process::kill_tree(*job_, SIGKILL);
}

// ---- the error tail ----

void StderrTail::add_line(std::string_view line) {
  // Trailing white space goes, carriage returns included (the front stays).
  std::string_view trimmed = text::trim_white_space(line);
  // Trimming takes white space from both ends, so the offset of the trimmed part is added back to
  // keep the indentation: in "  at foo \r" it starts at 2 and has 6 bytes, and the first 8 bytes
  // are stored.
  const std::size_t end = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size();
  std::lock_guard lock(m_);
  tail_.append(line.substr(0, end));
  tail_.push_back('\n');
  if (tail_.size() > kStderrTailMax) {
    // The cut moves forward past UTF-8 continuation bytes (10xxxxxx), so the kept text does not
    // begin in the middle of a character.
    std::size_t cut = tail_.size() - kStderrTailKept;
    while (cut < tail_.size() && (static_cast<unsigned char>(tail_[cut]) & 0xC0) == 0x80) ++cut;
    tail_.erase(0, cut);
  }
}

std::string StderrTail::text() const {
  std::lock_guard lock(m_);
  return tail_;
}

namespace {

// The error stream into the tail, line by line. A line longer than the
// tail can keep is held by its end only: the tail would keep no more of it.
asio::awaitable<void> collect_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  std::vector<char> buf(8192);
  std::string line;
  auto add = [&] {
    // Converted only once the line is complete: a character may be split between two reads, and
    // converting each chunk would damage it.
    tail->add_line(text::to_valid_utf8(line));
    line.clear();
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kStderrTailMax + 4) line.erase(0, line.size() - kStderrTailMax - 4);
      if (nl == std::string_view::npos) break;
      add();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) add();
  // Reached at end of stream and on a read error alike; error_output_read waits for this.
  tail->end();
}

}  // namespace

// ---- lines ----

std::string LineSplitter::finish(bool strip_cr) {
  // A moved-from string has no defined content, so line_ is cleared before the next line is
  // gathered in it.
  std::string l = std::move(line_);
  line_.clear();
  if (strip_cr && !l.empty() && l.back() == '\r') l.pop_back();
  if (!text::is_valid_utf8(l)) l = text::to_valid_utf8(l);
  return l;
}

// For the last line when the output ends without a newline. Nothing comes back when no bytes are
// pending or the line is being dropped. A trailing carriage return stays, as no newline followed
// it.
std::optional<std::string> LineSplitter::end() {
  if (dropping_ || !had_bytes_) return std::nullopt;
  had_bytes_ = false;
  return finish(false);
}

asio::awaitable<void> read_agent_output_lines(int fd, std::shared_ptr<async::Channel<std::string>> out) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  LineSplitter split;
  std::vector<char> buf(8192);
  bool gone = false;
  while (!gone) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    split.feed(std::string_view(buf.data(), n), [&](std::string line) {
      // One chunk can hold several lines, and the splitter goes on calling after a send was
      // refused; the flag skips those and then ends the outer loop.
      if (!gone && !out->try_send(std::move(line))) gone = true;
    });
  }
  if (!gone) {
    if (auto last = split.end()) out->try_send(std::move(*last));
  }
  // Closed on every way out of the loop, so a reader of the channel learns that no more lines
  // come.
  out->close();
}

// ---- the program ----

std::optional<std::filesystem::path> resolve_program(std::string_view name, const std::optional<std::string>& search_path,
                                                     const std::filesystem::path& base) {
  if (name.empty()) return std::nullopt;
  auto regular = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  // A name with a slash is a path and is never looked up in the search folders; a relative one is
  // taken from base when base is given.
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (p.is_relative() && !base.empty()) p = base / p;
    if (regular(p)) return p;
    return std::nullopt;
  }
  std::string folders;
  // A given search path replaces the environment's even when it is empty, in which case nothing is
  // found.
  if (search_path) {
    folders = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    folders = env;
  }
  std::string_view rest = folders;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    // Empty entries are skipped, not read as the current folder: "/a::/b" searches /a and then /b.
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / std::string(name);
    if (regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::variant<std::shared_ptr<AgentProcess>, std::string> AgentProcess::start(const AgentProcessSpec& spec) {
  using R = std::variant<std::shared_ptr<AgentProcess>, std::string>;
  // The variant holds the process at index 0 or a message for the person at index 1; a failed
  // spawn is reported that way and not thrown.
  process::SpawnOptions o;
  o.argv.push_back(spec.program.string());
  o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
  o.cwd = spec.cwd;
  o.in = spec.stdin_piped ? process::Stdio::Pipe : process::Stdio::Null;
  o.out = o.err = process::Stdio::Pipe;
  o.own_process_group = true;
  // Ended with the daemon, a crash included, not only once its input closes.
  o.end_with_us = true;
  // Later steps win: a pair brings back a removed name, and nobody
  // overrides PATH (when given), NO_COLOR or TERM.
  for (const auto& k : spec.env_remove) o.env_changes[k] = std::nullopt;
  for (const auto& [k, v] : spec.env) o.env_changes[k] = v;
  if (spec.path) o.env_changes["PATH"] = *spec.path;
  if (spec.chat) o.env_changes[std::string(kChatMarkerName)] = *spec.chat;
  o.env_changes["NO_COLOR"] = "1";
  o.env_changes["TERM"] = "dumb";
  auto p = std::shared_ptr<AgentProcess>(new AgentProcess());
  try {
    p->child_ = process::spawn(o);
  } catch (const process::SpawnError& e) {
    return R(std::in_place_index<1>, "could not start " + spec.program.string() + ": " + std::strerror(e.error()));
  }
  // The child leads its own group, so its process id is also the group's number.
  p->guard_ = std::make_shared<ProcessTreeGuard>(p->child_.pid(), p->child_.pid());
  if (spec.stdin_piped) p->stdin_fd_ = p->child_.take_stdin();
  if (!spec.keep_stderr) {
    async::spawn(collect_stderr(p->child_.take_stderr(), p->tail_));
    p->collecting_stderr_ = true;
  }
  return R(std::in_place_index<0>, std::move(p));
}

AgentProcess::~AgentProcess() { kill(); }

// Returns at once when the caller kept the error stream. Running into the limit is not reported,
// so the tail may still be growing afterwards.
asio::awaitable<void> AgentProcess::error_output_read(std::chrono::milliseconds limit) {
  if (collecting_stderr_) (void)co_await async::with_timeout(limit, tail_->ended());
}

asio::awaitable<bool> AgentProcess::write_line(std::string line) {
  line.push_back('\n');
  // Held until the whole line is written: a long line may take several writes, and another
  // caller's line could otherwise land inside it.
  auto guard = co_await write_lock_.scoped_lock();
  // A copy of the descriptor for this write: kill() may close ours meanwhile.
  int fd = -1;
  {
    std::lock_guard lock(m_);
    if (stdin_fd_ >= 0) fd = ::dup(stdin_fd_);
  }
  if (fd < 0) co_return false;
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await asio::async_write(sd, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::shared_ptr<async::Channel<std::string>> AgentProcess::output_lines() {
  // A second call, or one after take_stdout, gets a channel that is already closed, so its reader
  // sees an end and does not wait forever.
  auto ch = std::make_shared<async::Channel<std::string>>(0);
  int fd = take_stdout();
  if (fd < 0) {
    ch->close();
    return ch;
  }
  async::spawn(read_agent_output_lines(fd, ch));
  return ch;
}

int AgentProcess::take_stdout() {
  std::lock_guard lock(m_);
  if (output_taken_) return -1;
  output_taken_ = true;
  return child_.take_stdout();
}

int AgentProcess::take_stderr() {
  std::lock_guard lock(m_);
  return child_.take_stderr();
}

asio::awaitable<process::ExitStatus> AgentProcess::wait() {
  auto status = co_await child_.async_wait();
  // The program has ended, but children it started may still run in its group; they are ended
  // here.
  guard_->release_tree();
  co_return status;
}

// Blocks its thread while it polls, for up to 2.5 seconds plus the final wait, and holds m_
// throughout, so take_stdout, take_stderr and the descriptor copy in write_line wait as well.
// Repeated calls return early, which lets the destructor call it in every case.
void AgentProcess::kill() {
  std::lock_guard lock(m_);
  if (killed_) return;
  killed_ = true;
  // The input ends first; later writes fail at once.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  // No guard means the spawn failed, so there is no child to signal or wait for.
  if (!guard_) return;
  guard_->terminate();
  // 2.5 s for the group to end; then the program itself, waited for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  // try_wait also collects the exit status, so a child that has ended does not stay behind as a
  // zombie.
  while (!child_.reaped() && !child_.try_wait() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!child_.reaped()) {
    ::kill(child_.pid(), SIGKILL);
    child_.wait();
  }
  // Whatever is left in the group goes with it.
  guard_->release_tree();
}

}  // namespace j8::acp
