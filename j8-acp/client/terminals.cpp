/*
 * Runs shell-less commands for an agent and keeps their output and exit status until the terminal
 * is released. A caller reserves a place, then create starts the process and three tasks: one
 * reader for each output stream and a watcher for the exit. These tasks share an Entry with the
 * table through shared_ptr, so a released terminal's command can still finish in order. The
 * table's lock guards the map and the count of reserved places, each Entry's lock its own text and
 * state. The code takes the entry's lock only after letting go of the table's.
 */
#include "j8-acp/client/terminals.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/model/helpers.hpp"

namespace j8::acp {

namespace asio = boost::asio;

// The names match whole and in their exact case, while LC_ is a prefix test: "LC_ALL" passes,
// "lang" does not.
bool is_allowed_command_variable(std::string_view name) {
  static constexpr std::string_view kAllowed[] = {"CI",      "NO_COLOR", "FORCE_COLOR", "TERM", "LANG",
                                                  "LANGUAGE", "TZ",      "COLUMNS",     "LINES"};
  for (auto a : kAllowed) {
    if (name == a) return true;
  }
  return name.rfind("LC_", 0) == 0;
}

// Compares in ASCII upper case, so "Path" and "ld_preload" are refused as well.
bool is_refused_command_variable(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper == "PATH" || upper == "BASH_ENV" || upper == "NODE_OPTIONS" || upper.rfind("LD_", 0) == 0 ||
         upper.rfind("DYLD_", 0) == 0;
}

// m guards output, truncated, exit and stopping. create sets limit and guard before it spawns the
// tasks, and they must not change after that.
struct AgentTerminalTable::Entry {
  std::mutex m;
  std::string output;
  bool truncated = false;
  std::size_t limit = kTerminalOutputDefault;
  std::optional<TerminalExit> exit;
  async::Event exited;
  std::shared_ptr<ProcessTreeGuard> guard;
  bool stopping = false;
  std::atomic<int> readers{2};
  async::Event read_all;  // both streams ended

  void append(std::string_view piece) {
    std::lock_guard lock(m);
    output.append(piece);
    if (output.size() > limit) {
      // The cut moves on past continuation bytes so the kept text starts at a whole character.
      // With limit 1024 and 1030 bytes, cut is 6; if bytes 6 and 7 continue a character it becomes
      // 8, and 1022 bytes stay.
      std::size_t cut = output.size() - limit;
      while (cut < output.size() && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) ++cut;
      output.erase(0, cut);
      truncated = true;
    }
  }
};

namespace {

// A character cut by a read waits for the rest of it (per stream), so the
// kept text never shows a split character as replacements.
std::size_t complete_prefix(std::string_view bytes) {
  std::size_t i = bytes.size(), back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) --i, ++back;
  // Empty input or a few continuation bytes without a lead byte: there is no character to wait
  // for, so nothing is held back.
  if (i == 0) return bytes.size();
  unsigned char lead = static_cast<unsigned char>(bytes[i - 1]);
  // The lead byte gives the character's length. For "a" E2 82, back is 1 and need is 3, more than
  // the 2 bytes present, so the result is 1: "a" goes out and two bytes wait.
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > 1 && need > back + 1 ? i - 1 : bytes.size();
}

asio::awaitable<void> capture_agent_terminal_output(int fd, std::shared_ptr<AgentTerminalTable::Entry> e) {
  // The descriptor belongs to sd from here and is closed when the coroutine ends.
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  std::vector<char> buf(8192);
  std::string pending;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The end of the stream arrives as an error too, so it leaves the loop the same way as a
    // failed read.
    if (ec) break;
    pending.append(buf.data(), n);
    std::size_t keep = complete_prefix(pending);
    e->append(text::to_valid_utf8(std::string_view(pending).substr(0, keep)));
    pending.erase(0, keep);
  }
  if (!pending.empty()) e->append(text::to_valid_utf8(pending));
  // fetch_sub returns the value before the subtraction, so only the second reader to finish sees 1
  // and sets the event.
  if (e->readers.fetch_sub(1) == 1) e->read_all.set();
}

std::string signal_name(int sig) {
  // The abbreviation comes without its prefix: 9 gives "KILL" and so "SIGKILL". A number without a
  // name is given as digits.
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

// The only writer of the exit status.
asio::awaitable<void> watch_agent_terminal_exit(std::shared_ptr<AgentProcess> proc,
                                                std::shared_ptr<AgentTerminalTable::Entry> e) {
  TerminalExit x;
  try {
    auto status = co_await proc->wait();
    if (status.code) x.code = *status.code;
    if (status.signal) x.signal = signal_name(*status.signal);
  } catch (const std::exception&) {
    // x stays empty here, so waiters get an exit with neither code nor signal instead of waiting
    // forever.
    proc->guard()->set_done();
  }
  // What the command wrote before it ended is in the output before its
  // exit is: the rest of its group went with it, so its pipes end now (a
  // process that left the group is not waited for long).
  co_await async::with_timeout(kTerminalStopGrace, e->read_all.wait());
  {
    // The status is stored before the event is set, because wait_for_exit reads it as soon as it
    // wakes.
    std::lock_guard lock(e->m);
    e->exit = x;
  }
  e->exited.set();
}

// The group first; the process itself when the group has not ended in 2 s.
asio::awaitable<void> stop_terminal(std::shared_ptr<AgentTerminalTable::Entry> e) {
  e->guard->terminate();
  // exited follows the watcher's own wait of up to 2 s for the pipes, so a timeout here does not
  // prove that the process still runs. Hence the done() check before SIGKILL.
  const bool ended = co_await async::with_timeout(kTerminalStopGrace, e->exited.wait());
  if (!ended) {
    e->guard->terminate();
    if (!e->guard->done()) ::kill(e->guard->pid(), SIGKILL);
  }
}

void request_stop(const std::shared_ptr<AgentTerminalTable::Entry>& e) {
  {
    std::lock_guard lock(e->m);
    // Test and mark happen under one lock, so a kill followed by a release starts a single stop
    // task.
    if (e->stopping || e->exit) return;
    e->stopping = true;
  }
  try {
    async::spawn(stop_terminal(e));
  } catch (const std::exception&) {
    // No runtime (the program is ending): the group's end is all there is.
    e->guard->terminate();
  }
}

}  // namespace

AgentTerminalTable::~AgentTerminalTable() { close_all(); }

bool AgentTerminalTable::reserve() {
  std::lock_guard lock(m_);
  // Ended commands count until they are released: 14 entries and 2 reserved places already refuse
  // the next one.
  if (entries_.size() + reserved_ >= kMaxTerminals) return false;
  ++reserved_;
  return true;
}

void AgentTerminalTable::give_back() {
  std::lock_guard lock(m_);
  if (reserved_ > 0) --reserved_;
}

// Both alternatives are strings, so only the index tells them apart: 0 is the id, 1 the failure
// text. Each failure return gives the reserved place back first.
std::variant<std::string, std::string> AgentTerminalTable::create(const Spec& spec) {
  using R = std::variant<std::string, std::string>;
  auto program = resolve_program(spec.command, spec.path_value, spec.cwd);
  if (!program) {
    give_back();
    return R(std::in_place_index<1>, "not_found: " + spec.command + " was not found on this device");
  }
  AgentProcessSpec ps;
  ps.program = *program;
  ps.args = spec.args;
  ps.cwd = spec.cwd;
  ps.env = spec.env;
  ps.stdin_piped = false;
  ps.keep_stderr = true;
  ps.chat = spec.chat;
  auto started = AgentProcess::start(ps);
  if (auto* err = std::get_if<std::string>(&started)) {
    give_back();
    return R(std::in_place_index<1>, "spawn: " + *err);
  }
  auto proc = std::get<0>(started);
  auto e = std::make_shared<Entry>();
  // A request for 10 bytes becomes 1024, one for 5 MiB becomes 1048576.
  e->limit = std::clamp(spec.output_limit, kTerminalOutputMin, kTerminalOutputDefault);
  e->guard = proc->guard();
  int out = proc->take_stdout(), err = proc->take_stderr();
  async::spawn(capture_agent_terminal_output(out, e));
  async::spawn(capture_agent_terminal_output(err, e));
  async::spawn(watch_agent_terminal_exit(proc, e));
  std::string id = "term_" + random_hex_id(6);
  {
    // The reservation turns into an entry under one lock, so a concurrent reserve never sees the
    // place as free.
    std::lock_guard lock(m_);
    if (reserved_ > 0) --reserved_;
    entries_[id] = e;
  }
  return R(std::in_place_index<0>, id);
}

std::optional<TerminalSnapshot> AgentTerminalTable::snapshot(const std::string& id) const {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    e = it->second;
  }
  std::lock_guard lock(e->m);
  return TerminalSnapshot{e->output, e->truncated, e->exit};
}

asio::awaitable<std::optional<TerminalExit>> AgentTerminalTable::wait_for_exit(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) co_return std::nullopt;
    e = it->second;
  }
  // No lock is held while waiting, and e keeps the entry alive if the terminal is released
  // meanwhile.
  co_await e->exited.wait();
  std::lock_guard lock(e->m);
  co_return e->exit;
}

bool AgentTerminalTable::kill(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    e = it->second;
  }
  // The stop runs on its own, so true means that the id is known, not that the command has ended.
  request_stop(e);
  return true;
}

void AgentTerminalTable::release(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    e = it->second;
    // Erasing first frees the place at once, even while the command is still ending.
    entries_.erase(it);
  }
  request_stop(e);
}

void AgentTerminalTable::close_all() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(m_);
    all.swap(entries_);
  }
  for (auto& [id, e] : all) {
    // Signals the group right here, since request_stop only starts a task, or does nothing when a
    // stop is already under way.
    e->guard->terminate();
    request_stop(e);
  }
}

boost::json::object terminal_output_answer(const TerminalSnapshot& s) {
  boost::json::object o;
  o["output"] = s.output;
  o["truncated"] = s.truncated;
  // exitStatus is absent while the command runs. Afterwards it has both members: exit code 0 gives
  // exitCode 0 and signal null.
  if (s.exit) {
    boost::json::object x;
    x["exitCode"] = s.exit->code ? boost::json::value(*s.exit->code) : boost::json::value(nullptr);
    x["signal"] = s.exit->signal ? boost::json::value(*s.exit->signal) : boost::json::value(nullptr);
    o["exitStatus"] = std::move(x);
  }
  return o;
}

}  // namespace j8::acp
