/*
 * Starts an agent's program and serves its three pipes: lines go in through write_line, its output
 * comes back line by line through a channel, and its error output is kept as a bounded tail. spawn
 * starts the error reader at once, while the output is read only after output_lines is called. m_
 * guards the input descriptor, the error tail and the two flags, because writers, the error reader
 * and kill can reach them at the same time.
 */
#include "j8-acp/rpc/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"

namespace j8::acp {

namespace asio = boost::asio;

// A moved-from string has no defined content, so line_ is cleared before more bytes are added to
// it. One carriage return goes at most: "a\r\r" becomes "a\r".
std::string LineSplitter::finish() {
  std::string l = std::move(line_);
  line_.clear();
  if (!l.empty() && l.back() == '\r') l.pop_back();
  if (!text::is_valid_utf8(l)) l = text::to_valid_utf8(l);
  return l;
}

std::optional<std::string> LineSplitter::end() {
  // An overlong last line is dropped even when its line feed never came, and a stream that ended
  // in a line feed leaves nothing over.
  if (dropping_ || line_.empty()) return std::nullopt;
  return finish();
}

namespace {

asio::awaitable<void> pump_lines(int fd, std::shared_ptr<async::Channel<std::string>> out) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  LineSplitter split;
  std::vector<char> buf(8192);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    split.feed(std::string_view(buf.data(), n), [&](std::string line) { out->try_send(std::move(line)); });
  }
  // The end of the stream arrives as an error too, so an unfinished last line is handed over here;
  // it has to go in before the channel is closed.
  if (auto last = split.end()) out->try_send(std::move(*last));
  out->close();
}

// Holds the process only weakly: a strong pointer here would put off the destructor, and the kill
// in it, for as long as the error pipe stays open.
asio::awaitable<void> pump_stderr(int fd, std::weak_ptr<AgentProcess> self,
                                  std::function<void(std::string_view)> keep) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  std::vector<char> buf(8192);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (self.expired()) break;
    keep(std::string_view(buf.data(), n));
  }
}

}  // namespace

std::shared_ptr<AgentProcess> AgentProcess::spawn(const AgentSpawn& spec) {
  process::SpawnOptions o;
  o.argv.push_back(spec.program.string());
  o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
  o.cwd = spec.cwd;
  o.in = o.out = o.err = process::Stdio::Pipe;
  o.own_process_group = true;
  o.env_changes["NO_COLOR"] = "1";
  o.env_changes["TERM"] = "dumb";
  if (spec.path_value) o.env_changes["PATH"] = *spec.path_value;
  for (const auto& [k, v] : spec.env_add) o.env_changes[k] = v;
  // Applied last, so a name in both env_add and env_remove ends up removed; env_add in turn wins
  // over the NO_COLOR, TERM and PATH set above.
  for (const auto& k : spec.env_remove) o.env_changes[k] = std::nullopt;
  auto p = std::shared_ptr<AgentProcess>(new AgentProcess());
  p->child_ = process::spawn(o);
  p->pid_ = p->child_.pid();
  p->stdin_fd_ = p->child_.take_stdin();
  int err = p->child_.take_stderr();
  std::weak_ptr<AgentProcess> weak = p;
  async::spawn(pump_stderr(err, weak, [weak](std::string_view bytes) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->m_);
      s->stderr_.append(bytes);
      // With 65,000 bytes kept and 8,192 new ones there are 73,192, so the oldest 7,656 go and
      // 65,536 stay. The cut can fall inside a character, which captured_error_output mends in the
      // copy it returns.
      if (s->stderr_.size() > kStderrKept) s->stderr_.erase(0, s->stderr_.size() - kStderrKept);
    }
  }));
  return p;
}

AgentProcess::~AgentProcess() { kill(); }

asio::awaitable<bool> AgentProcess::write_line(std::string line) {
  line.push_back('\n');
  auto guard = co_await write_lock_.scoped_lock();
  // A copy of the descriptor for this write: kill() may close ours meanwhile.
  int fd = -1;
  {
    std::lock_guard lock(m_);
    if (stdin_fd_ >= 0) fd = ::dup(stdin_fd_);
  }
  // Negative after kill, or when dup failed. Otherwise the stream_descriptor below owns the copy
  // and closes it when this coroutine ends.
  if (fd < 0) co_return false;
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await asio::async_write(sd, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::shared_ptr<async::Channel<std::string>> AgentProcess::output_lines() {
  auto ch = std::make_shared<async::Channel<std::string>>(0);
  int fd = -1;
  {
    std::lock_guard lock(m_);
    // A later call leaves fd at -1 and gets a channel that is already closed, instead of a second
    // reader taking part of the lines.
    if (!output_taken_) fd = child_.take_stdout();
    output_taken_ = true;
  }
  if (fd < 0) {
    ch->close();
    return ch;
  }
  async::spawn(pump_lines(fd, ch));
  return ch;
}

std::string AgentProcess::captured_error_output() const {
  std::lock_guard lock(m_);
  return text::to_valid_utf8(stderr_);
}

void AgentProcess::kill() {
  std::lock_guard lock(m_);
  // The destructor comes here as well, after any explicit kill. The flag keeps that second run
  // from signalling a group id that may be in use again once the child is reaped.
  if (killed_) return;
  killed_ = true;
  // The agent's input ends first; later writes fail at once.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  child_.kill_group(SIGKILL);
  child_.wait();
}

}  // namespace j8::acp
