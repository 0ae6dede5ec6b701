#include "j8/daemon/agents/run_task.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs/fd.hpp"
#include "base/async/waker.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/agents/run_log.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::agents {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using audit::truncate_with_ellipsis;

constexpr std::size_t kReadChunk = 16384;
// The output pipe holds this much, and a read takes up to this much, so
// that a talkative agent costs few reads and few wake-ups.
constexpr int kOutputPipeBytes = 1 << 20;
constexpr std::size_t kOutputReadChunk = 256 * 1024;
constexpr std::size_t kOutputLineMax = 1'048'576;
constexpr std::uint64_t kRawCopyMax = 8'388'607;
constexpr std::size_t kStderrLogged = 200;
constexpr std::size_t kStderrLoggedBytes = 1000;
constexpr std::size_t kStderrTail = 20;
constexpr std::size_t kStderrTailBytes = 500;
constexpr std::size_t kFallbackTextBytes = 200;
constexpr auto kStopGrace = 3s;
constexpr auto kReaderDrain = 5s;
constexpr auto kRoomAfterExit = 3s;

// What a reader does with its lines besides on_line: after a line when
// `full` says a batch is ready, and after the lines of each read, it waits
// for `hand_on` (given whether the read ended).
struct LineBatches {
  std::function<bool()> full;
  std::function<asio::awaitable<void>(bool end_of_read)> hand_on;
};

// Calls on_line for every line of the descriptor (without its line feed; of
// a longer line only the first 1 MiB) until the end or a read error. A line
// inside one read is handed on where it lies; only a line across reads is
// gathered first.
asio::awaitable<void> read_lines(int fd, std::size_t chunk_bytes, std::function<void(std::string_view)> on_line,
                                 LineBatches batches = {}) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  std::string carry;
  bool dropping = false;
  std::vector<char> buf(chunk_bytes);
  auto gather = [&](std::string_view part) {
    if (dropping) return;
    std::size_t room = kOutputLineMax - carry.size();
    carry.append(part.substr(0, room));
    if (part.size() > room) dropping = true;
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        gather(chunk);
        break;
      }
      if (carry.empty()) {
        on_line(chunk.substr(0, nl));
      } else {
        gather(chunk.substr(0, nl));
        on_line(carry);
        carry.clear();
        dropping = false;
      }
      chunk.remove_prefix(nl + 1);
      if (batches.full && batches.full()) co_await batches.hand_on(false);
    }
    if (batches.hand_on) co_await batches.hand_on(true);
  }
  if (!carry.empty()) on_line(carry);
  if (batches.hand_on) co_await batches.hand_on(true);
}

asio::awaitable<void> write_prompt(int fd, std::string text) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await asio::async_write(sd, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  // Closing the descriptor (sd goes away) ends the agent's standard input.
}

struct StdoutState {
  RunOutcome outcome;
  fs::Fd raw_fd;
  std::uint64_t raw_bytes = 0;
  // One read's worth, handed on together.
  std::string raw_pending;
  LogLines shown;
  // What the record was last given; a change is written with the batch.
  std::optional<std::string> recorded_session, recorded_action;
  bool record_changed = false;
  // Until when the readers wait for the followers' room (steady clock
  // ticks): always, until the agent has ended. Shared with the error reader.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> room_until = std::make_shared<
      std::atomic<std::chrono::steady_clock::rep>>(std::chrono::steady_clock::time_point::max().time_since_epoch().count());
};

struct StderrState {
  std::deque<std::string> tail;
  std::size_t logged = 0;
  std::vector<std::string> shown;  // for the log, not yet handed on
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> room_until;
};

// The lines a follower can still take in before it loses any: a batch that
// fills its queue is handed on at once.
constexpr std::size_t kShownBatch = (kFollowerRoom - kNoteRoom) / 2;

// The lines to the log and the followers; at the end of a read, the raw
// copy and the log file's bytes of the whole read too.
void hand_on_stdout(StdoutState& st, AgentRun& run, bool end_of_read) {
  if (end_of_read && !st.raw_pending.empty()) {
    if (::write(st.raw_fd.get(), st.raw_pending.data(), st.raw_pending.size()) ==
        static_cast<ssize_t>(st.raw_pending.size())) {
      st.raw_bytes += st.raw_pending.size();
    }
    st.raw_pending.clear();
  }
  if (st.record_changed) {
    st.record_changed = false;
    run.update([&](JobRecord& r) {
      if (st.outcome.session_id) r.session_id = st.outcome.session_id;
      if (st.outcome.last_action) r.last_action = st.outcome.last_action;
    });
  }
  if (!st.shown.empty()) {
    // The next batch starts with the room this one took.
    LogLines next;
    next.reserve(st.shown.size(), st.shown.byte_size());
    run.log().push_lines(std::exchange(st.shown, std::move(next)), true);
  }
  if (end_of_read) run.log().flush_file();
}

// The time in `until` (steady clock ticks).
std::chrono::steady_clock::time_point room_deadline(const std::atomic<std::chrono::steady_clock::rep>& until) {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(until.load()));
}

asio::awaitable<void> read_stdout(int fd, std::shared_ptr<StdoutState> st, std::shared_ptr<AgentRun> run, bool codex) {
  auto on_line = [st, run, codex](std::string_view raw) {
    std::string fixed;
    std::string_view line = raw;
    if (!text::is_valid_utf8(raw)) {
      fixed = text::to_valid_utf8(raw);
      line = fixed;
    }
    if (st->raw_fd && st->raw_bytes + st->raw_pending.size() <= kRawCopyMax) {
      st->raw_pending += line;
      st->raw_pending += '\n';
    }
    relay_run_line(codex, line, st->outcome, st->shown);
    if (st->outcome.session_id != st->recorded_session || st->outcome.last_action != st->recorded_action) {
      st->recorded_session = st->outcome.session_id;
      st->recorded_action = st->outcome.last_action;
      st->record_changed = true;
    }
  };
  LineBatches batches;
  batches.full = [st] { return st->shown.size() >= kShownBatch; };
  // The followers' room first: one that keeps taking loses nothing, and
  // the agent waits on its full pipe meanwhile, as it would on a terminal.
  batches.hand_on = [st, run](bool end_of_read) -> asio::awaitable<void> {
    if (!st->shown.empty()) {
      auto waiting = run->log().wait_for_room(st->shown.size(), room_deadline(*st->room_until));
      co_await std::move(waiting);
    }
    hand_on_stdout(*st, *run, end_of_read);
  };
  ::fcntl(fd, F_SETPIPE_SZ, kOutputPipeBytes);  // the default room when refused
  auto reading = read_lines(fd, kOutputReadChunk, std::move(on_line), std::move(batches));
  co_await std::move(reading);
}

asio::awaitable<void> read_stderr(int fd, std::shared_ptr<StderrState> st, std::shared_ptr<AgentRun> run) {
  auto on_line = [st, run](std::string_view raw) {
    std::string line = text::to_valid_utf8(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (text::trim_white_space(line).empty()) return;
    if (st->tail.size() >= kStderrTail) st->tail.pop_front();
    st->tail.push_back(truncate_with_ellipsis(line, kStderrTailBytes));
    if (st->logged < kStderrLogged) {
      ++st->logged;
      st->shown.push_back("[stderr] " + truncate_with_ellipsis(line, kStderrLoggedBytes));
    }
  };
  // As the output's lines: after the followers' room.
  LineBatches batches;
  batches.full = [st] { return st->shown.size() >= kShownBatch; };
  batches.hand_on = [st, run](bool) -> asio::awaitable<void> {
    if (st->shown.empty()) co_return;
    auto waiting = run->log().wait_for_room(st->shown.size(), room_deadline(*st->room_until));
    co_await std::move(waiting);
    run->log().push_lines(std::exchange(st->shown, {}));
  };
  auto reading = read_lines(fd, kReadChunk, std::move(on_line), std::move(batches));
  co_await std::move(reading);
}

// Waits up to `limit` for the task; true when it ended without failing.
asio::awaitable<bool> drain(const async::TaskHandle& task, std::chrono::steady_clock::duration limit) {
  bool ok = false;
  auto joined = [](async::TaskHandle t, bool& ok) -> asio::awaitable<void> {
    try {
      co_await t.join();
      ok = true;
    } catch (const std::exception&) {
    }
  }(task, ok);
  bool ended = co_await async::with_timeout(limit, std::move(joined));
  if (!ended) task.cancel();
  co_return ended && ok;
}

std::string exit_text(const process::ExitStatus& s) {
  if (s.code) return fmt::format("the process exited with code {}", *s.code);
  return "the process exited with code ?";
}

// The agents' own exit codes; a signal gives none.
std::optional<std::int32_t> exit_code_of(const std::optional<process::ExitStatus>& s) {
  if (s && s->code) return *s->code;
  return std::nullopt;
}

struct ExitWatch {
  std::atomic<bool> ended{false};
  std::optional<process::ExitStatus> status;  // set before `ended`
};

asio::awaitable<void> watch_exit(std::shared_ptr<process::Child> child, std::shared_ptr<ExitWatch> watch,
                                 std::shared_ptr<async::Waker> waker) {
  try {
    watch->status = co_await child->async_wait();
  } catch (const std::exception&) {
    watch->status = child->wait();
  }
  watch->ended.store(true);
  waker->notify();
}

void log_fallback(AgentRun& run, std::string_view from, std::string_view message, std::string_view to) {
  run.log().push(fmt::format("[account] {} failed ({}); trying {}", from,
                             truncate_with_ellipsis(message, kFallbackTextBytes), to));
}

// Launches the run again under its next fallback account when this launch's
// failure qualifies; true when it did.
asio::awaitable<bool> try_fallback(const std::shared_ptr<AgentManager>& m, const std::shared_ptr<AgentRun>& run,
                                   const AgentInvocation& invocation, const std::string& account,
                                   std::vector<std::string> used, const std::string& message) {
  used.push_back(account);
  JobRecord rec = run->record();
  std::optional<std::string> next;
  for (const auto& id : rec.fallback_accounts) {
    if (std::find(used.begin(), used.end(), id) == used.end()) {
      next = id;
      break;
    }
  }
  if (!next) co_return false;
  const RunAccounts& accounts = m->config().accounts;
  if (!accounts.get || !accounts.env_for || !accounts.get(*next)) co_return false;
  AgentEnv env;
  try {
    auto build_env = [env_for = accounts.env_for, id = *next] { return env_for(id); };
    env = co_await async::run_blocking(std::move(build_env));
  } catch (const std::exception&) {
    co_return false;
  }
  log_fallback(*run, account, message, *next);
  JobRecord saved = run->update([&](JobRecord& r) {
    r.account = *next;
    r.fallbacks_used.push_back(*next);
    if (r.turns > 0) r.turns -= 1;
  });
  m->save(saved);
  m->spawn_run(run, invocation, std::move(env), *next, std::move(used));
  co_return true;
}

process::SpawnOptions spawn_options(const AgentInvocation& inv, const AgentEnv& env, const std::string& run_id) {
  process::SpawnOptions o;
  // The agent ends with the daemon, and what it leaves is known as the run's.
  o.end_with_us = true;
  o.argv.push_back(inv.program.string());
  o.argv.insert(o.argv.end(), inv.args.begin(), inv.args.end());
  o.env_changes["PATH"] = agent_path_env();
  for (const auto& name : env.remove) o.env_changes[name] = std::nullopt;
  for (const auto& [name, value] : env.set) o.env_changes[name] = value;
  o.env_changes["CI"] = "1";
  o.env_changes["NO_COLOR"] = "1";
  o.env_changes[std::string(kRunMarkerName)] = run_id;
  o.cwd = inv.cwd;
  o.in = process::Stdio::Pipe;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  return o;
}

}  // namespace

AgentInvocation build_agent_invocation(JobTool tool, std::filesystem::path program, std::string prompt,
                                       PermissionMode mode, const std::optional<std::string>& resume,
                                       std::filesystem::path cwd) {
  AgentInvocation inv{std::move(program), {}, std::move(prompt), cwd};
  auto& a = inv.args;
  if (tool == JobTool::claude) {
    a = {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode"};
    switch (mode) {
      case PermissionMode::plan: a.push_back("plan"); break;
      case PermissionMode::default_: a.push_back("default"); break;
      case PermissionMode::accept_edits: a.push_back("acceptEdits"); break;
      case PermissionMode::bypass: a.push_back("bypassPermissions"); break;
    }
    if (mode == PermissionMode::bypass) a.push_back("--allow-dangerously-skip-permissions");
    if (resume) {
      a.push_back("--resume");
      a.push_back(*resume);
    }
    return inv;
  }
  a = {"exec"};
  if (resume) {
    a.push_back("resume");
    a.push_back(*resume);
  }
  a.push_back("--json");
  a.push_back("--skip-git-repo-check");
  if (mode == PermissionMode::bypass) {
    a.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    std::string sandbox = mode == PermissionMode::accept_edits ? "workspace-write" : "read-only";
    if (resume) {
      a.push_back("-c");
      a.push_back("sandbox_mode=" + sandbox);
    } else {
      a.push_back("-s");
      a.push_back(sandbox);
    }
  }
  if (!resume) {
    a.push_back("-C");
    a.push_back(cwd.string());
  }
  a.push_back("-");
  return inv;
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> extra_bin_dirs(const std::optional<std::filesystem::path>& profile) {
  std::vector<std::filesystem::path> out;
  if (profile) {
    for (const char* d : {".local/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin", ".volta/bin", "bin"}) {
      out.push_back(*profile / d);
    }
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) out.emplace_back(d);
  return out;
}

std::string agent_path_env() {
  std::string out;
  for (const auto& d : extra_bin_dirs(user_profile_dir())) {
    if (!out.empty()) out += ':';
    out += d.string();
  }
  if (const char* path = std::getenv("PATH")) {
    if (!out.empty()) out += ':';
    out += path;
  }
  return out;
}

std::optional<std::filesystem::path> agent_program_path(const char* variable, std::string_view program) {
  if (const char* named = std::getenv(variable); named && *named) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(named, ec)) return std::filesystem::path(named);
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& d : extra_bin_dirs(user_profile_dir())) path += ":" + d.string();
  return process::find_program(program, path);
}

bool is_account_failure(std::string_view raw) {
  std::string t(raw);
  for (char& c : t) c = text::ascii_lower(c);
  for (std::string_view passing : {"rate limit", "hit your limit", "usage limit", "overloaded", "try again"}) {
    if (t.find(passing) != std::string::npos) return false;
  }
  for (std::string_view account :
       {"invalid api key", "invalid x-api-key", "incorrect api key", "authentication_error", "authentication failed",
        "unauthorized", "permission_denied", "credit balance is too low", "insufficient_quota", "billing",
        "organization has been disabled", "organization is disabled", "api key has been revoked"}) {
    if (t.find(account) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> stderr_failure_line(const std::vector<std::string>& tail) {
  if (tail.empty()) return std::nullopt;
  std::string chosen = tail.back();
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if (text::trim_white_space(*it).starts_with("Error:")) {
      chosen = *it;
      break;
    }
  }
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  return truncate_with_ellipsis(chosen, kStderrTailBytes);
}

asio::awaitable<void> agent_run_task(std::shared_ptr<AgentManager> m, std::shared_ptr<AgentRun> run,
                                     AgentInvocation invocation, AgentEnv env, std::string account,
                                     std::vector<std::string> used) {
  const JobRecord start = run->record();
  const JobTool tool = start.tool;
  const bool codex = tool == JobTool::codex;
  const AgentInvocation original = invocation;

  // Telemetry off unless the settings keep it.
  const bool keep_telemetry = m->config().keep_telemetry();
  apply_telemetry_opt_out(env, keep_telemetry);
  if (!keep_telemetry) {
    if (codex) {
      auto at = invocation.args.empty() ? invocation.args.end() : invocation.args.end() - 1;
      invocation.args.insert(at, {"-c", "analytics.enabled=false"});
    }
  }

  auto finish = [&](JobStatus status, std::optional<std::int32_t> code, std::optional<std::string> error,
                    RunOutcome outcome) {
    m->finish_run(run, AgentManager::Finish{status, code, std::move(error), std::move(outcome), tool, account});
  };

  std::shared_ptr<process::Child> child;
  try {
    child = std::make_shared<process::Child>(process::spawn(spawn_options(invocation, env, start.id)));
  } catch (const process::SpawnError& e) {
    finish(JobStatus::failed, std::nullopt,
           fmt::format("could not start {}: {}", invocation.program.string(),
                       os_error_text(std::error_code(e.error(), std::generic_category()))),
           RunOutcome{});
    co_return;
  } catch (const std::exception& e) {
    finish(JobStatus::failed, std::nullopt,
           fmt::format("could not start {}: {}", invocation.program.string(), error_chain(e)), RunOutcome{});
    co_return;
  }
  const pid_t pid = child->pid();
  run->pid.store(pid);
  m->save_soon(run->update([](JobRecord& r) {
    r.status = JobStatus::running;
    r.turns += 1;
  }));
  const auto& args = invocation.args;
  const bool follow_up = std::find(args.begin(), args.end(), "resume") != args.end() ||
                         std::find(args.begin(), args.end(), "--resume") != args.end();
  run->log().push(fmt::format("[start] {} {}", tool_name(tool), follow_up ? "(follow-up)" : ""));

  auto ex = co_await asio::this_coro::executor;
  auto waker = async::Waker::create(ex);
  run->set_waker(waker);

  auto out_state = std::make_shared<StdoutState>();
  out_state->raw_fd.reset(::open(m->run_file(start.id, ".raw").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  auto err_state = std::make_shared<StderrState>();
  err_state->room_until = out_state->room_until;
  auto inner = m->config().executor ? m->config().executor : ex;
  async::TaskHandle writer = async::spawn_cancellable(inner, write_prompt(child->take_stdin(), invocation.stdin_text));
  async::TaskHandle err_reader = async::spawn_cancellable(inner, read_stderr(child->take_stderr(), err_state, run));
  async::TaskHandle out_reader =
      async::spawn_cancellable(inner, read_stdout(child->take_stdout(), out_state, run, codex));
  auto watch = std::make_shared<ExitWatch>();
  async::spawn(inner, watch_exit(child, watch, waker));

  // Waiting.
  bool stopped = false;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + m->config().run_limit;
  auto wait_for_end = [&](std::optional<std::chrono::steady_clock::time_point> until) -> asio::awaitable<bool> {
    while (!watch->ended.load()) {
      if (until && std::chrono::steady_clock::now() >= *until) co_return false;
      auto waiting = waker->wait_until(until);
      co_await std::move(waiting);
    }
    co_return true;
  };
  const std::optional<std::chrono::steady_clock::time_point> forever;
  while (!watch->ended.load()) {
    if (run->stop_requested.load()) {
      stopped = true;
      process::kill_tree(pid, SIGKILL);
      std::optional<std::chrono::steady_clock::time_point> grace = std::chrono::steady_clock::now() + kStopGrace;
      auto waiting = wait_for_end(grace);
      if (!co_await std::move(waiting)) {
        process::kill_tree(pid, SIGKILL);
        ::kill(pid, SIGKILL);
        auto waiting_on = wait_for_end(forever);
        co_await std::move(waiting_on);
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      process::kill_tree(pid, SIGKILL);
      auto waiting = wait_for_end(forever);
      co_await std::move(waiting);
      break;
    }
    std::optional<std::chrono::steady_clock::time_point> until = deadline;
    auto waiting = waker->wait_until(until);
    co_await std::move(waiting);
  }
  run->set_waker(nullptr);

  // Collection: what is left in the pipe waits for the followers a little
  // longer only, so that the reader ends well inside its drain.
  out_state->room_until->store((std::chrono::steady_clock::now() + kRoomAfterExit).time_since_epoch().count());
  run->pid.store(0);
  writer.cancel();
  RunOutcome outcome;
  auto draining_out = drain(out_reader, kReaderDrain);
  if (co_await std::move(draining_out)) outcome = out_state->outcome;
  std::vector<std::string> tail;
  auto draining_err = drain(err_reader, kReaderDrain);
  if (co_await std::move(draining_err)) tail.assign(err_state->tail.begin(), err_state->tail.end());

  // Outcome.
  std::optional<std::int32_t> code = exit_code_of(watch->status);
  if (stopped) {
    finish(JobStatus::stopped, code, run->stop_error(), std::move(outcome));
    co_return;
  }
  if (timed_out) {
    finish(JobStatus::failed, code, "the run exceeded 4 hours and was killed", std::move(outcome));
    co_return;
  }
  if (code == 0 && !outcome.is_error) {
    finish(JobStatus::done, code, std::nullopt, std::move(outcome));
    co_return;
  }
  std::string message;
  if (outcome.error) {
    message = *outcome.error;
  } else if (auto line = stderr_failure_line(tail)) {
    message = *line;
  } else {
    message = watch->status ? exit_text(*watch->status) : "the process exited with code ?";
  }
  if (!message.empty() && outcome.actions == 0 && is_account_failure(message)) {
    auto falling_back = try_fallback(m, run, original, account, used, message);
    if (co_await std::move(falling_back)) co_return;
  }
  finish(JobStatus::failed, code, std::move(message), std::move(outcome));
}

}  // namespace j8::daemon::agents
