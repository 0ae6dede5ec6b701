#include "j8/daemon/screen/helper.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/process/environment_limit.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/screen/common.hpp"

extern char** environ;

namespace j8::daemon::screen {

namespace asio = boost::asio;
namespace bj = boost::json;
using Descriptor = asio::posix::stream_descriptor;

namespace {
constexpr std::string_view kHelperLog = "j8_computer_use";
constexpr std::size_t kReadChunk = 8192;
}  // namespace

struct RunningHelper {
  process::Child child;
  std::unique_ptr<Descriptor> in;
  std::unique_ptr<Descriptor> out;
  std::string buffered;  // read ahead, kept from one exchange to the next
  std::string cursor_color;
  std::chrono::steady_clock::time_point last_used;
  std::uint64_t next_id = 1;
  // Its output ended, or its input was closed (a write met a broken pipe):
  // the process is gone, or about to be, whether or not it can be reaped
  // yet. A process being killed closes its pipes before it can be reaped.
  bool output_ended = false;
  bool input_closed = false;
  // Dropping the record ends the process.
  ~RunningHelper() { child.kill_group(SIGKILL); }
};

namespace {

bool id_is(const bj::value* id, std::uint64_t want) {
  if (!id) return false;
  if (id->is_uint64()) return id->as_uint64() == want;
  if (id->is_int64()) return id->as_int64() >= 0 && std::uint64_t(id->as_int64()) == want;
  return false;
}

// Writes the request, then reads lines until the answer to `id` comes.
asio::awaitable<bj::object> round_trip(RunningHelper& h, std::uint64_t id, std::string request) {
  request += '\n';
  boost::system::error_code ec;
  co_await asio::async_write(*h.in, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // A time limit that struck ends the wait as a cancellation, for the caller's limit to see.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == asio::error::broken_pipe) h.input_closed = true;
  if (ec) throw ApiError::unavailable(fmt::format("the computer-use helper is gone: {}", ec.message()));
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    std::size_t nl = h.buffered.find('\n');
    bool ended = false;
    while (nl == std::string::npos) {
      if (h.buffered.size() > kMaxHelperLine) throw ApiError::internal("the computer-use helper sent an oversized response");
      std::size_t n = co_await h.out->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec == asio::error::eof) {
        h.output_ended = true;
        if (h.buffered.empty()) throw ApiError::unavailable("the computer-use helper exited unexpectedly");
        ended = true;
        break;
      }
      if (ec) throw ApiError::unavailable(fmt::format("reading from the computer-use helper: {}", ec.message()));
      h.buffered.append(chunk.data(), n);
      nl = h.buffered.find('\n');
    }
    std::size_t take = ended ? h.buffered.size() : nl + 1;
    if (take > kMaxHelperLine) throw ApiError::internal("the computer-use helper sent an oversized response");
    std::string line = h.buffered.substr(0, take);
    h.buffered.erase(0, take);
    if (!text::is_valid_utf8(line)) {
      throw ApiError::unavailable("reading from the computer-use helper: stream did not contain valid UTF-8");
    }
    boost::system::error_code pec;
    bj::value v = bj::parse(trim_space(line), pec);
    if (pec || !v.is_object()) {
      if (ended) throw ApiError::unavailable("the computer-use helper exited unexpectedly");
      continue;
    }
    bj::object& o = v.as_object();
    // With one request outstanding, an error without an id (the helper
    // could not read the request) can only be about this one.
    const bj::value* answer_id = o.if_contains("id");
    const bool unread = answer_id && answer_id->is_null() && o.contains("error");
    if (!unread && !id_is(answer_id, id)) {
      if (ended) throw ApiError::unavailable("the computer-use helper exited unexpectedly");
      continue;
    }
    if (const bj::value* err = o.if_contains("error")) {
      std::string message = "unknown error";
      if (err->is_object()) {
        if (const bj::value* m = err->as_object().if_contains("message"); m && m->is_string()) message = m->as_string();
      }
      throw ApiError::internal(fmt::format("computer-use helper error: {}", message));
    }
    co_return std::move(o);
  }
}

// Logs the helper's standard error at debug level, line by line.
asio::awaitable<void> log_helper_stderr(int fd) {
  Descriptor sd(co_await asio::this_coro::executor, fd);
  std::string line;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    line.append(chunk.data(), n);
    for (std::size_t nl; (nl = line.find('\n')) != std::string::npos;) {
      std::string_view l(line.data(), nl);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      log::debug(kHelperLog, "{}", l);
      line.erase(0, nl + 1);
    }
    if (line.size() > kReadChunk) line.clear();
  }
}

bool owned_safely(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool usable_program(const std::filesystem::path& p) {
  std::error_code ec;
  auto real = std::filesystem::canonical(p, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_safely(st)) return false;
  if ((st.st_mode & S_IXUSR) == 0) return false;
  struct stat dir {};
  return ::stat(real.parent_path().c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && owned_safely(dir);
}

std::optional<std::string> normalized_colour(std::string_view text) {
  text = trim_space(text);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::map<std::string, std::string> our_environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

}  // namespace

bool HelperCallResult::session_ended() const {
  if (!is_error) return false;
  std::optional<std::string> code;
  if (structured.is_object()) {
    const auto& o = structured.as_object();
    if (const bj::value* r = o.if_contains("refusal"); r && r->is_object()) {
      if (const bj::value* c = r->as_object().if_contains("code"); c && c->is_string()) code = std::string(c->as_string());
    }
    if (!code) {
      if (const bj::value* c = o.if_contains("code"); c && c->is_string()) code = std::string(c->as_string());
    }
  }
  if (code && (*code == "session_not_started" || *code == "session_ended")) return true;
  return text.find("has ended; call start_session") != std::string::npos;
}

HelperCallResult read_tool_result(const bj::object& answer) {
  const bj::value* result = answer.if_contains("result");
  if (!result) throw ApiError::internal("computer-use helper reply has no result");
  HelperCallResult r;
  if (!result->is_object()) return r;
  const auto& o = result->as_object();
  if (const bj::value* content = o.if_contains("content"); content && content->is_array()) {
    bool first = true;
    for (const auto& item : content->as_array()) {
      if (!item.is_object()) continue;
      const bj::value* t = item.as_object().if_contains("text");
      if (!t || !t->is_string()) continue;
      if (!first) r.text += '\n';
      r.text += t->as_string();
      first = false;
    }
  }
  if (const bj::value* e = o.if_contains("isError"); e && e->is_bool()) r.is_error = e->as_bool();
  if (const bj::value* s = o.if_contains("structuredContent")) r.structured = *s;
  return r;
}

std::string initialize_request() {
  bj::object o{{"jsonrpc", "2.0"},
               {"id", 0},
               {"method", "initialize"},
               {"params", bj::object{{"protocolVersion", "2025-06-18"},
                                     {"capabilities", bj::object{}},
                                     {"clientInfo", bj::object{{"name", "j8d"}, {"version", "0.1.10-beta"}}}}}};
  return j8::json::write_compact(o);
}

std::string initialized_notification() {
  return j8::json::write_compact(bj::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

std::string tool_call_request(std::uint64_t id, std::string_view tool, const bj::object& args) {
  bj::object o{{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "tools/call"},
               {"params", bj::object{{"name", tool}, {"arguments", args}}}};
  return j8::json::write_compact(o);
}

std::optional<std::filesystem::path> locate_helper_program(const std::optional<std::string>& env_value,
                                                           const std::filesystem::path& daemon_dir) {
  if (env_value && !env_value->empty()) {
    std::filesystem::path p(*env_value);
    if (p.is_absolute() && usable_program(p)) return p;
  }
  if (!daemon_dir.empty()) {
    auto p = daemon_dir / kHelperProgramName;
    if (usable_program(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_helper_program() {
  std::optional<std::string> env;
  if (const char* v = std::getenv("J8_COMPUTER_USE_BIN")) env = v;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return locate_helper_program(env, ec ? std::filesystem::path() : exe.parent_path());
}

std::string cursor_color_for_helper(const std::filesystem::path& data_folder) {
  std::ifstream in(data_folder / "config.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (!ec && v.is_object()) {
    if (const bj::value* c = v.as_object().if_contains("cursor_color"); c && c->is_string()) {
      if (auto n = normalized_colour(c->as_string())) return *n;
    }
  }
  return "FF6A00";
}

std::map<std::string, std::string> helper_environment(const std::map<std::string, std::string>& ours,
                                                      const std::filesystem::path& home, const std::string& colour) {
  std::map<std::string, std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "HOME", "LANG", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (auto it = ours.find(name); it != ours.end()) env[name] = it->second;
  }
  env["DO_NOT_TRACK"] = "1";
  env["CUA_TELEMETRY"] = "0";
  env["CUA_TELEMETRY_ENABLED"] = "0";
  env["CUA_DRIVER_RS_UPDATE_CHECK"] = "false";
  env["CUA_HOME"] = home.string();
  env["J8_CURSOR_COLOR"] = colour;
  return env;
}

HelperSupervisor::HelperSupervisor(std::filesystem::path program, std::filesystem::path data_folder)
    : program_(std::move(program)), home_(data_folder / "computer-use"), data_folder_(std::move(data_folder)) {}

HelperSupervisor::~HelperSupervisor() = default;

asio::awaitable<void> HelperSupervisor::start() {
  try {
    fs::ensure_private_dir(home_);
  } catch (...) {
    // The helper can do without its folder.
  }
  std::string colour = cursor_color_for_helper(data_folder_);
  process::SpawnOptions o;
  o.argv = {program_.string(), "mcp", "--direct"};
  o.env = helper_environment(our_environment(), home_, colour);
  o.in = o.out = o.err = process::Stdio::Pipe;
  auto h = std::make_unique<RunningHelper>();
  try {
    h->child = process::spawn(o);
  } catch (const process::SpawnError& e) {
    std::string text = fmt::format("starting the computer-use helper {}: {}", program_.string(), std::strerror(e.error()));
    if (e.error() == ENOENT) throw ApiError::not_found(text);
    if (e.error() == EACCES || e.error() == EPERM) throw ApiError::forbidden(text);
    throw ApiError::internal(text);
  }
  auto ex = co_await asio::this_coro::executor;
  int in = h->child.take_stdin(), out = h->child.take_stdout(), err = h->child.take_stderr();
  if (in < 0) throw ApiError::internal("no helper stdin");
  if (out < 0) throw ApiError::internal("no helper stdout");
  h->in = std::make_unique<Descriptor>(ex, in);
  h->out = std::make_unique<Descriptor>(ex, out);
  if (err >= 0) async::spawn(ex, log_helper_stderr(err));
  h->last_used = std::chrono::steady_clock::now();
  h->cursor_color = colour;
  auto hello = round_trip(*h, 0, initialize_request());
  std::optional<bj::object> answered = co_await async::with_timeout(
      j8::process::shortened_by_environment("J8_TEST_HELPER_HANDSHAKE_S", kHandshakeLimit), std::move(hello));
  if (!answered) throw ApiError::unavailable("the computer-use helper did not start in time");
  std::string note = initialized_notification() + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(*h->in, asio::buffer(note), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw ApiError::unavailable(fmt::format("the computer-use helper is gone: {}", ec.message()));
  h->next_id = 1;
  link_ = std::move(h);
}

asio::awaitable<HelperCallResult> HelperSupervisor::call_helper_tool(std::string tool, bj::object args) {
  for (int attempt = 0;; ++attempt) {
    if (!link_) co_await start();
    RunningHelper& h = *link_;
    std::uint64_t id = h.next_id++;
    h.last_used = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    std::optional<bj::object> answer;
    try {
      auto trip = round_trip(h, id, tool_call_request(id, tool, args));
      answer = co_await async::with_timeout(kCallLimit, std::move(trip));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && !answer) {
      link_.reset();
      throw ApiError::unavailable(fmt::format("the computer-use helper did not answer `{}` within 45 s", tool));
    }
    if (!failure) co_return read_tool_result(*answer);
    std::optional<process::ExitStatus> exited;
    try {
      exited = link_->child.try_wait();
    } catch (...) {
    }
    // A helper whose pipes closed has exited even when it cannot be reaped yet.
    const bool gone = exited || link_->output_ended || link_->input_closed;
    link_.reset();
    if (gone && attempt == 0) {
      log::warn(kComputerLog, "computer-use helper exited; restarting it");
      continue;
    }
    std::rethrow_exception(failure);
  }
}

asio::awaitable<HelperCallResult> HelperSupervisor::call_session_tool(std::string tool, bj::object args) {
  std::optional<std::string> session;
  if (const bj::value* s = args.if_contains("session"); s && s->is_string()) {
    session = std::string(s->as_string());
    std::lock_guard lock(sessions_mu_);
    used_sessions_.insert(*session);
  }
  auto guard = co_await link_mu_.scoped_lock();
  if (link_ && cursor_color_for_helper(data_folder_) != link_->cursor_color) link_.reset();
  for (unsigned restarts = 0;;) {
    HelperCallResult r = co_await call_helper_tool(tool, args);
    if (!session || !r.session_ended()) co_return r;
    if (restarts == 2) {
      throw ApiError::unavailable(fmt::format(
          "the computer-use helper keeps refusing session '{}' as ended even after restarting it 2 times; restart "
          "the j8d service if this persists",
          *session));
    }
    ++restarts;
    log::warn(kComputerLog, "computer-use session '{}' had ended; starting it again ({}/2)", *session, restarts);
    // Named arguments: g++ 12 mishandles temporaries inside co_await.
    std::string start_tool = "start_session";
    bj::object start_args{{"session", *session}};
    HelperCallResult started = co_await call_helper_tool(std::move(start_tool), std::move(start_args));
    if (started.is_error) {
      std::string reason = started.text.substr(0, started.text.find('\n'));
      throw ApiError::unavailable(fmt::format("the computer-use helper could not restart session '{}': {}", *session,
                                              reason.empty() ? "unknown reason" : reason));
    }
  }
}

asio::awaitable<void> HelperSupervisor::stop_helper(bool force) {
  auto guard = co_await link_mu_.scoped_lock();
  if (link_ && (force || std::chrono::steady_clock::now() - link_->last_used >= kIdleStop)) link_.reset();
}

asio::awaitable<void> HelperSupervisor::end_all_sessions() {
  std::set<std::string> names;
  {
    std::lock_guard lock(sessions_mu_);
    names.swap(used_sessions_);
  }
  auto guard = co_await link_mu_.scoped_lock();
  if (link_) {
    for (const auto& name : names) {
      try {
        std::string end_tool = "end_session";
        bj::object end_args{{"session", name}};
        auto call = call_helper_tool(std::move(end_tool), std::move(end_args));
        (void)co_await async::with_timeout(std::chrono::seconds(3), std::move(call));
      } catch (...) {
        // Ignored: the helper goes below in any case.
      }
      if (!link_) break;
    }
  }
  link_.reset();
}

asio::awaitable<int> HelperSupervisor::helper_pid() {
  auto guard = co_await link_mu_.scoped_lock();
  co_return link_ && !link_->child.reaped() ? int(link_->child.pid()) : 0;
}

ComputerUseFacts info_capabilities(const HelperSupervisor* supervisor, bool display_reachable) {
  ComputerUseFacts f;
  f.available = supervisor != nullptr && display_reachable;
  if (supervisor) f.cursor_color = "#" + cursor_color_for_helper(supervisor->data_folder());
  return f;
}

}  // namespace j8::daemon::screen
