#include "j8/daemon/run/command.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/own_strand.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/paths.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/audit/record.hpp"
#include "j8/daemon/files/paths.hpp"

namespace j8::daemon::run {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A child of the program may hold a pipe open after the program has ended.
constexpr auto kCollectWait = std::chrono::seconds(2);
// Between SIGTERM to a stopped run's group and SIGKILL to what is left of it.
constexpr auto kKillGrace = std::chrono::milliseconds(1000);

// What one output stream's reader kept; read by the handler only once done.
struct Capture {
  std::string kept;
  bool truncated = false;
  async::Event done;
};

// Drains the stream to its end so the program never blocks on a full pipe,
// keeping at most `limit` bytes. A read error ends it like the end of the
// stream.
asio::awaitable<void> read_capped_output(int fd, std::size_t limit, std::shared_ptr<Capture> out) {
  try {
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
    std::vector<char> buf(kReadSize);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      const std::size_t room = limit - std::min(limit, out->kept.size());
      if (n > room) out->truncated = true;
      out->kept.append(buf.data(), std::min(room, n));
    }
  } catch (...) {
  }
  out->done.set();
}

asio::awaitable<void> end_group(std::shared_ptr<process::Child> child) {
  co_await child->async_end_group(kKillGrace);
}

// Ends the run's whole group when the handler lets go of a program that has
// not ended: a failure, the caller gone, the daemon stopping.
struct ChildGuard {
  std::shared_ptr<process::Child> child;
  ~ChildGuard() {
    if (!child || child->reaped()) return;
    child->kill_group(SIGTERM);  // at once, even when no task can run any more
    try {
      async::spawn(end_group(child));
    } catch (...) {
    }
  }
};

// Completes once the kill switch is engaged after `seen`; a notice that finds
// it released again is no reason to stop.
asio::awaitable<void> kill_engaged(std::shared_ptr<approvals::KillSwitch> kill, std::uint64_t seen) {
  for (;;) {
    seen = co_await kill->changed(seen);
    if (kill->engaged()) co_return;
  }
}

// Completes when the caller closes its connection; never without a watch.
asio::awaitable<void> caller_gone(std::optional<j8::http::ClientWatch> caller) {
  if (caller && caller->gone) {
    co_await caller->gone();
  } else {
    co_await async::until_cancelled();
  }
}

struct FolderCheck {
  std::filesystem::path resolved;
  bool is_folder = false;
};

asio::awaitable<std::filesystem::path> working_folder(std::string cwd) {
  std::filesystem::path checked = files::validate_destination_path(cwd);
  auto check = [checked] {
    FolderCheck c;
    c.resolved = fs::resolve_working_folder(checked);
    struct stat st {};
    c.is_folder = ::stat(c.resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return c;
  };
  FolderCheck c = co_await async::run_blocking(std::move(check));
  if (!c.is_folder) throw ApiError::bad_request("cwd is not a directory: " + cwd);
  co_return c.resolved;
}

process::Child start(const process::SpawnOptions& o, const std::string& cmd) {
  try {
    return process::spawn(o);
  } catch (const process::SpawnError& e) {
    const std::string context = "failed to start " + text::debug_quoted(cmd);
    if (e.error() == ENOENT) throw ApiError::not_found(context + ": program not found");
    std::string message = context + ": " + os_error_text(std::error_code(e.error(), std::generic_category()));
    if (e.error() == EACCES || e.error() == EPERM) throw ApiError::forbidden(std::move(message));
    throw ApiError::internal(std::move(message));
  }
}

std::shared_ptr<Capture> start_reader(int fd, const asio::any_io_executor& ex) {
  auto capture = std::make_shared<Capture>();
  async::spawn(ex, read_capped_output(fd, kCaptureMax, capture));
  return capture;
}

// The kept bytes and flag, or nothing when the reader is not done in time
// (it then finishes on its own and its result is dropped).
asio::awaitable<std::pair<std::string, bool>> collect(std::shared_ptr<Capture> c) {
  auto done = c->done.wait();
  bool finished = co_await async::with_timeout(kCollectWait, std::move(done));
  if (!finished) co_return std::pair<std::string, bool>{};
  co_return std::pair<std::string, bool>{std::move(c->kept), c->truncated};
}

}  // namespace

std::string run_audit_note(const RunRequest& r, std::optional<int> exit_code, bool timed_out) {
  bj::array args;
  for (const auto& a : r.args) args.emplace_back(a);
  std::string note = "cmd=" + audit::truncate_with_ellipsis(r.cmd, 200);
  note += " args=" + audit::truncate_with_ellipsis(json::write_compact(args), 400);
  note += " cwd=" + (r.cwd ? *r.cwd : std::string("-"));
  note += " -> exit=" + (exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None"));
  note += timed_out ? " timed_out=true" : " timed_out=false";
  return note;
}

asio::awaitable<j8::http::Response> run_command(std::shared_ptr<RunServices> services, RunRequest request,
                                                std::optional<j8::http::ClientWatch> caller) {
  const std::chrono::seconds limit = validate_run_request(request);
  // Held until the handler ends.
  files::Permits::Held slot = services->slots->try_take();
  if (!slot) throw ApiError::busy("too many commands are running at once; try again shortly");
  // Subscribed before the check, so an engage in between is never missed.
  const std::uint64_t seen = services->kill->changes();
  if (services->kill->engaged()) throw ApiError::locked("the kill switch is engaged");
  const auto started = Clock::now();

  process::SpawnOptions o;
  o.argv.reserve(request.args.size() + 1);
  o.argv.push_back(request.cmd);
  for (const auto& a : request.args) o.argv.push_back(a);
  for (const auto& [name, value] : request.env) o.env_changes[name] = value;
  o.in = process::Stdio::Null;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  if (request.cwd) o.cwd = co_await working_folder(*request.cwd);

  ChildGuard guard{std::make_shared<process::Child>(start(o, request.cmd))};
  process::Child& child = *guard.child;
  const int out_fd = child.take_stdout();
  if (out_fd < 0) throw ApiError::internal("no stdout pipe");
  const int err_fd = child.take_stderr();
  if (err_fd < 0) {
    ::close(out_fd);
    throw ApiError::internal("no stderr pipe");
  }
  auto ex = co_await asio::this_coro::executor;
  auto out = start_reader(out_fd, ex);
  auto err = start_reader(err_fd, ex);

  std::optional<int> exit_code;
  bool timed_out = false;
  bool kill_stopped = false;
  std::size_t which = 0;
  process::ExitStatus status;
  try {
    auto ended = child.async_wait();
    auto timer = async::sleep_for(limit);
    auto engaged = kill_engaged(services->kill, seen);
    auto leaving = caller_gone(std::move(caller));
    auto first =
        co_await async::on_own_strand(std::move(ended) || std::move(timer) || std::move(engaged) || std::move(leaving));
    which = first.index();
    if (which == 0) status = std::get<0>(first);
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    throw ApiError::internal(std::string("waiting for process: ") + e.what());
  }
  if (which == 0) {
    exit_code = status.code ? *status.code : 128 + status.signal.value_or(0);
  } else {
    timed_out = which == 1;
    kill_stopped = which == 2;
    co_await child.async_end_group(kKillGrace);
    if (which == 3) throw ApiError::bad_request("the caller closed the connection; the command was stopped");
  }

  auto [out_bytes, out_cut] = co_await collect(out);
  auto [err_bytes, err_cut] = co_await collect(err);
  if (kill_stopped) throw ApiError::locked("the kill switch was engaged; the command was stopped");

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  bj::object reply;
  reply["exit_code"] = exit_code ? bj::value(*exit_code) : bj::value(nullptr);
  reply["stdout"] = text::to_valid_utf8(out_bytes);
  reply["stderr"] = text::to_valid_utf8(err_bytes);
  reply["timed_out"] = timed_out;
  reply["stdout_truncated"] = out_cut;
  reply["stderr_truncated"] = err_cut;
  reply["duration_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
  auto response = j8::http::Response::json(200, reply);
  response.extensions.insert(j8::http::AuditNote{run_audit_note(request, exit_code, timed_out)});
  co_return response;
}

}  // namespace j8::daemon::run
