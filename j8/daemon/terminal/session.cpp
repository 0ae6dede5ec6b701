#include "j8/daemon/terminal/session.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/process/environment_limit.hpp"
#include "base/records/audit_record.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/terminal/messages.hpp"
#include "j8/daemon/terminal/pty.hpp"
#include "j8/daemon/terminal/shell.hpp"
#include "j8/daemon/terminal/log_target.hpp"

namespace j8::daemon::terminal {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kExitWait = 3s;
constexpr auto kKilledExitWait = 2s;

// What a prepared terminal holds until its session has ended; dropped
// unused when the upgrade does not complete.
struct Prepared {
  std::shared_ptr<files::Permits> pool;  // outlives the permit
  files::Permits::Held permit;
  std::unique_ptr<TerminalHandle> term;
  std::uint64_t kill_seen = 0;
};

// The first reason to end the session wins.
struct Ending {
  std::mutex mu;
  std::optional<std::string_view> reason;
  bool shell_ended = false;
  async::Event done;
  void end(std::string_view why, bool shell = false) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
      shell_ended = shell;
    }
    done.set();
  }
};

bool is_cancel(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

struct Session {
  Session(std::shared_ptr<TerminalServices> services, j8::http::WebSocket& socket, TerminalHandle& handle)
      : s(std::move(services)), ws(socket), term(handle) {}
  std::shared_ptr<TerminalServices> s;
  j8::http::WebSocket& ws;
  TerminalHandle& term;
  const Clock::time_point start = Clock::now();
  // Shared with the reader thread's direct sends.
  std::shared_ptr<std::atomic<Clock::rep>> last_activity =
      std::make_shared<std::atomic<Clock::rep>>(start.time_since_epoch().count());
  std::atomic<bool> peer_open{true};
  Ending ending;

  void touch() { last_activity->store(Clock::now().time_since_epoch().count()); }
  void check_engaged() {
    if (s->kill->engaged()) ending.end(kKillSwitch);
  }

  asio::awaitable<void> output_pump() {
    for (;;) {
      auto chunk = co_await term.output().pop_async();
      if (!chunk) {
        ending.end(kShellExited, true);
        co_return;
      }
      touch();
      try {
        j8::http::WsMessage out{true, std::move(*chunk)};
        auto sending = ws.send(std::move(out));
        co_await std::move(sending);
      } catch (const boost::system::system_error& e) {
        if (is_cancel(e)) throw;
        ending.end(kDisconnected);
        co_return;
      } catch (const std::exception&) {
        ending.end(kDisconnected);
        co_return;
      }
      check_engaged();
    }
  }

  asio::awaitable<void> input_pump() {
    for (;;) {
      std::optional<j8::http::WsMessage> m;
      try {
        m = co_await ws.read();
      } catch (const boost::system::system_error& e) {
        if (is_cancel(e)) throw;
      } catch (const std::exception&) {
      }
      if (!m) {
        peer_open = false;
        ending.end(kDisconnected);
        co_return;
      }
      touch();
      if (!m->binary) {
        if (auto size = parse_resize(m->data)) term.resize(size->first, size->second);
      } else {
        auto handing = term.send_input(std::move(m->data));
        if (!co_await std::move(handing)) {
          ending.end(kShellExited, true);
          co_return;
        }
      }
      check_engaged();
    }
  }

  // A notice that finds the switch released again is no reason to stop.
  asio::awaitable<void> kill_watch(std::uint64_t seen) {
    for (;;) {
      seen = co_await s->kill->changed(seen);
      if (s->kill->engaged()) {
        ending.end(kKillSwitch);
        co_return;
      }
    }
  }

  asio::awaitable<void> ticker() {
    for (;;) {
      const auto now = Clock::now();
      const auto idle = now - Clock::time_point(Clock::duration(last_activity->load()));
      if (now - start >= s->limits.max_length) {
        ending.end(kMaxLength);
      } else if (idle >= s->limits.idle) {
        ending.end(kIdleTimeout);
      } else {
        check_engaged();
      }
      co_await async::sleep_for(s->limits.tick);
    }
  }
};

asio::awaitable<void> stop(async::TaskHandle task) {
  task.cancel();
  try {
    co_await task.join();
  } catch (...) {
  }
}

std::uint64_t whole_seconds(Clock::duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

asio::awaitable<void> run_terminal_session(std::shared_ptr<TerminalServices> s, TerminalCaller caller,
                                           std::shared_ptr<Prepared> prepared, j8::http::WebSocket& ws) {
  auto session = std::make_shared<Session>(s, ws, *prepared->term);
  auto ex = co_await asio::this_coro::executor;
  auto ticker = async::spawn_cancellable(ex, session->ticker());
  auto kill = async::spawn_cancellable(ex, session->kill_watch(prepared->kill_seen));
  // While the output task waits idle, the reader thread sends itself.
  auto direct = ws.direct_sender();
  if (direct) {
    prepared->term->direct_output().set(std::make_shared<const DirectOutput::Send>(
        [direct, activity = session->last_activity](std::string_view chunk) {
          if (!direct->try_send(chunk)) return false;
          activity->store(Clock::now().time_since_epoch().count());
          return true;
        }));
  }
  auto output = async::spawn_cancellable(ex, session->output_pump());
  auto input = async::spawn_cancellable(ex, session->input_pump());
  {
    auto ended = session->ending.done.wait();
    co_await std::move(ended);
  }
  for (auto& task : {output, ticker, kill}) {
    auto stopping = stop(task);
    co_await std::move(stopping);
  }
  // Nothing follows the exit message.
  prepared->term->direct_output().set(nullptr);
  if (direct) direct->stop();
  std::string_view reason;
  bool shell_ended;
  {
    std::lock_guard lock(session->ending.mu);
    reason = *session->ending.reason;
    shell_ended = session->ending.shell_ended;
  }

  std::uint32_t code;
  if (shell_ended) {
    auto waiting = prepared->term->exit_code(kExitWait);
    code = (co_await std::move(waiting)).value_or(0);
  } else {
    prepared->term->kill();
    auto waiting = prepared->term->exit_code(kKilledExitWait);
    code = (co_await std::move(waiting)).value_or(1);
  }

  if (session->peer_open) {
    try {
      j8::http::WsMessage last{
          false, exit_message(code, shell_ended ? std::nullopt : std::optional<std::string_view>(reason))};
      auto sending = ws.send(std::move(last));
      co_await std::move(sending);
      auto closing = ws.close(close_code_for(reason), std::string(reason));
      co_await std::move(closing);
    } catch (const std::exception&) {
    }
  }
  {
    auto stopping = stop(input);
    co_await std::move(stopping);
  }

  const std::string summary = fmt::format("{}, exit code {}, {}s", reason, code, whole_seconds(Clock::now() - session->start));
  const auto duration_ms = audit::ms_since(session->start);
  session.reset();
  prepared->term.reset();
  prepared.reset();  // the permit goes back

  log::info(kLog, "terminal for {} closed: {}", caller.node, summary);
  if (s->audit) {
    const audit::AuditRecord r = audit::make_record(
        {caller.ip_text, caller.node, caller.user, caller.route},
        {.method = "WS", .endpoint = "/v1/terminal", .scope = "run", .decision = "session-end", .status = 200,
         .result = audit::truncate_with_ellipsis(summary, 200), .duration_ms = duration_ms});
    auto appending = s->audit->append_logged(r);
    co_await std::move(appending);
  }
}

}  // namespace

asio::awaitable<j8::http::Response> open_terminal(std::shared_ptr<TerminalServices> s, TerminalCaller caller,
                                                  records::TerminalQuery query, http::WsUpgrade upgrade) {
  const std::uint16_t cols = clamp_size(query.cols.value_or(80));
  const std::uint16_t rows = clamp_size(query.rows.value_or(24));
  const std::string shell = resolve_shell(query.shell);

  auto prepared = std::make_shared<Prepared>(Prepared{s->slots, s->slots->try_take(), nullptr, 0});
  if (!prepared->permit) throw ApiError::busy("too many terminal sessions are open");
  // Subscribed before the check, so an engage in between is never missed.
  prepared->kill_seen = s->kill->changes();
  if (s->kill->engaged()) throw ApiError::locked("the kill switch is engaged");

  TerminalSpec spec;
  spec.program = shell;
  spec.args = shell_args_for(shell);
  spec.cwd = profile_folder();
  spec.cols = cols;
  spec.rows = rows;
  prepared->term = start_terminal(spec);
  log::info(kLog, "terminal opened for {} ({}), shell {}", caller.node, caller.ip, shell);

  auto response = upgrade.accept([s, caller, prepared](j8::http::WebSocket& ws) mutable -> asio::awaitable<void> {
    ws.set_message_limit(kMaxMessage);
    // The session owns the terminal from here on.
    auto mine = std::move(prepared);
    return run_terminal_session(s, caller, std::move(mine), ws);
  });
  response.extensions.insert(j8::http::AuditNote{fmt::format("shell={} {}x{}", shell, cols, rows)});
  co_return response;
}

TerminalLimits terminal_limits_from_environment() {
  TerminalLimits limits;
  limits.idle = j8::process::shortened_by_environment("J8_TEST_TERMINAL_IDLE_S", limits.idle);
  return limits;
}

}  // namespace j8::daemon::terminal
