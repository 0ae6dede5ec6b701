// `j8 selftest <peer>`: plans the checks the peer can take, runs them one
// after the other against its daemon, and prints the report.
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>

#include "base/async/time.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "j8/cli/cli.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/http.hpp"
#include "j8/client/refusal.hpp"
#include "j8/client/routing.hpp"
#include "j8/commands/dispatch.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/selftest_report.hpp"
#include "j8/commands/selftest_run.hpp"
#include "j8/copy/driver.hpp"
#include "j8/copy/requests.hpp"
#include "platform/clipboard.hpp"

namespace j8::commands {

namespace selftest {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

// Keeps the first 4 of the 16 random bytes, as 8 hex digits. Two runs can therefore draw the same
// id, which make_run_folder handles by asking for another.
std::string new_run_id() {
  auto b = crypto::random_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return crypto::hex_encode(b).substr(0, 8);
}

// The user id in the name keeps users of a shared temporary folder apart. The folder is checked
// again after it is made, because one that was already there may belong to someone else or be open
// to others; the self-test then stops rather than work in it.
stdfs::path selftest_user_folder(const stdfs::path& temp) {
  stdfs::path dir = temp / fmt::format("j8-{}", ::getuid());
  fs::ensure_private_dir(dir);
  if (auto why = fs::check_private_path(dir)) {
    throw j8::Error(fmt::format("the self-test's folder {} is not private: {}", dir.string(), *why));
  }
  return dir;
}

// mkdir both tests and creates in one step and fails on any existing name, a link included, so the
// folder returned was made by this call. A taken name leads to a new id, up to 16 times; any other
// error throws at once, since a new name would not cure it.
RunFolder make_run_folder(const stdfs::path& parent, const std::function<std::string()>& new_id) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string id = new_id();
    stdfs::path p = parent / ("j8-selftest-" + id);
    if (::mkdir(p.c_str(), 0700) == 0) return RunFolder{id, p};
    // errno is saved first, because the formatting below may change it.
    int err = errno;
    if (err != EEXIST) {
      throw j8::Error(fmt::format("cannot make the self-test's work folder {}: {}", p.string(), std::strerror(err)));
    }
  }
  throw j8::Error(fmt::format("cannot make a self-test work folder in {}: every name tried exists", parent.string()));
}

namespace {

// Progress goes to standard error, which leaves standard output to the report that print_report
// writes, so JSON output can be piped.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Clock is the steady clock, so the result cannot go negative when the system time is set back
// during a check.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Gives the fallback for a null pointer and for a value that is not a string, so it can wrap
// member() directly without a check in between.
std::string text_of(const bj::value* v, std::string fallback) {
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}
// Null when the value is not an object or lacks the key. The pointer leads into `v`, so it must
// not outlive it.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Accepts two shapes: a plain boolean, or an object with a boolean `engaged`. Anything else, a
// missing field included, counts as not engaged.
bool kill_engaged(const bj::value& info) {
  const auto* k = member(info, "kill_switch");
  if (!k) return false;
  if (k->is_bool()) return k->get_bool();
  const auto* e = member(*k, "engaged");
  return e && e->is_bool() && e->get_bool();
}

// State shared by the checks of one run. check_info fills in the peer's system, the caller, the
// capabilities and the info answer; later checks read them, so before it has run each capability
// test says no and those checks skip. The first three fields are set by position in
// selftest_command, so their order matters.
struct Context {
  client::DaemonClient client;
  std::string run_id;
  stdfs::path work_dir;
  std::string peer_os = "?";
  std::string caller;
  std::set<std::string> capabilities;
  // Names, relative to the peer's home folder, of test files that may still be there. Checks add
  // to it through remote_test_path, and check_run empties it once its cleanup command has
  // succeeded.
  std::vector<std::string> leftover;
  std::optional<stdfs::path> keep_dir;
  // Seconds that check_kill waits for a person to release the switch on the peer when the release
  // from here fails.
  std::uint64_t kill_wait = 120;
  std::uint32_t file_mb = 1;
  bool allow_kill_test = false;
  bj::value info;
  bool local_clipboard_touched = false, peer_clipboard_touched = false;

  const std::string& peer() const { return client.name; }
  bool has_capability(std::string_view c) const { return capabilities.contains(std::string(c)); }
  // Records the name as left over before anything exists under it, so a transfer that breaks off
  // half way is still named for cleanup. For run id 1a2b3c4d and suffix -mic.raw the result is
  // ~/.j8-selftest-1a2b3c4d-mic.raw.
  std::string remote_test_path(std::string_view suffix) {
    std::string name = fmt::format(".j8-selftest-{}{}", run_id, suffix);
    leftover.push_back(name);
    return "~/" + name;
  }
};

// ---- approvals on the peer ----

std::set<std::string> pending_ids(const bj::value& v) {
  // Entries without a string id are passed over, and an answer that is not an array gives an empty
  // set.
  std::set<std::string> ids;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (const auto* id = member(e, "id"); id && id->is_string()) ids.insert(std::string(id->get_string()));
    }
  }
  return ids;
}

struct PendingApproval {
  std::string id, scope, summary;
};

// No value means that the list could not be read, which callers can tell apart from an empty list.
// Errors stay here because watching for approvals is an aid and must not make the watched step
// fail.
asio::awaitable<std::optional<bj::value>> list_approvals(const client::DaemonClient& c) {
  try {
    co_return co_await c.get_json("/v1/approvals", {}, client::kShortLimit);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The baseline for find_new_pending: requests already waiting before a step starts are not taken
// for the step's own. An unreadable list gives an empty baseline.
asio::awaitable<std::set<std::string>> probe_approvals(const client::DaemonClient& c) {
  auto v = co_await list_approvals(c);
  co_return v ? pending_ids(*v) : std::set<std::string>{};
}

// Returns the first request that is not in `seen` and whose endpoint starts with the prefix. With
// prefix /v1/files a request for /v1/files/stat matches and one for /v1/run does not. A request
// without an endpoint matches only an empty prefix.
std::optional<PendingApproval> find_new_pending(const bj::value& v, const std::set<std::string>& seen,
                                                std::string_view prefix) {
  const auto* a = v.if_array();
  if (!a) return std::nullopt;
  for (const auto& e : *a) {
    const auto* id = member(e, "id");
    if (!id || !id->is_string() || seen.contains(std::string(id->get_string()))) continue;
    const auto* ep = member(e, "endpoint");
    bool match = ep && ep->is_string() ? std::string_view(ep->get_string()).starts_with(prefix) : prefix.empty();
    if (!match) continue;
    return PendingApproval{std::string(id->get_string()), text_of(member(e, "scope"), ""),
                           text_of(member(e, "summary"), "")};
  }
  return std::nullopt;
}

// Prints the id inside a ready command, since the approval is given on the peer and not here. The
// description stands in when the peer sent no summary.
void print_pending_approval(std::string_view peer, const PendingApproval& p, std::string_view description) {
  say(fmt::format("  waiting: {} is asking a person to approve: {} [{}]", peer,
                  p.summary.empty() ? std::string(description) : p.summary, p.scope));
  say(fmt::format("           on {}, run:  j8 approvals approve {}     (to refuse: j8 approvals deny {})", peer, p.id,
                  p.id));
}

// Polls until one new request for the route shows up and announces it once. It does not return by
// itself: a normal return would count as a success and win the race in with_approval_watch,
// cancelling the step that is still waiting for its approval.
asio::awaitable<void> watch_for_approval(const client::DaemonClient& c, std::set<std::string> seen,
                                         std::string route, std::string description) {
  while (true) {
    if (auto v = co_await list_approvals(c)) {
      if (auto p = find_new_pending(*v, seen, route)) {
        print_pending_approval(c.name, *p, description);
        co_await async::until_cancelled();
      }
    }
    co_await async::sleep_for(1200ms);
  }
}

// The step's failure counts as its end: the race below waits for a success.
template <typename T>
asio::awaitable<std::optional<T>> ended(asio::awaitable<T> step, std::exception_ptr& failure) {
  // The exception is stored and an empty value returned, so that a failed step also completes the
  // race. If it escaped, the race would go on waiting for the watcher, which has no end of its
  // own. `failure` is a reference and must outlive this coroutine.
  try {
    co_return co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::nullopt;
}

// Runs `step` while watching the peer's approvals for its route.
template <typename T>
asio::awaitable<T> with_approval_watch(const client::DaemonClient& c, asio::awaitable<T> step, std::string route,
                                       std::string description) {
  // The step does not start until the race awaits it, so this baseline is taken before the step
  // can raise a request of its own.
  auto seen = co_await probe_approvals(c);
  std::exception_ptr failure;
  auto race = co_await (ended(std::move(step), failure) ||
                        watch_for_approval(c, std::move(seen), std::move(route), std::move(description)));
  // A stored failure must be rethrown before the result is used, as the optional is empty in that
  // case. Index 0 is the step's side; the watcher's side is not expected to finish first.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*std::get<0>(race));
}

// Waits until the child's session on the peer counts as open; the child's
// error output when it ended first.
asio::awaitable<std::optional<std::string>> wait_for_session(const client::DaemonClient& c, process::Child& child,
                                                             std::string endpoint, std::string description) {
  // Empty while the child runs. Once it has ended, the result is its error output, or fixed words
  // when that is blank, so a value always means that the child is gone.
  auto ended_output = [&]() -> std::optional<std::string> {
    if (!child.try_wait()) return std::nullopt;
    std::string err;
    char buf[4096];
    ssize_t n;
    while (child.stderr_fd() >= 0 && (n = ::read(child.stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, n);
    return text::trim_white_space(err).empty() ? std::string("the child ended") : err;
  };
  auto baseline = co_await probe_approvals(c);
  // The approval wait is held between 30 and 900 seconds, and a minute is added for connecting. A
  // wait of 120 gives a deadline of 180 seconds; a wait of 5 is raised to 30 and gives 90.
  auto w = std::clamp<std::int64_t>(client::client_approval_wait().count(), 30, 900);
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(w + 60);
  std::optional<std::string> pending;
  // The child does not report that its session is open, so this is inferred. The loop ends with a
  // result when the child ends, and goes on to the last test below when its request has left the
  // pending list or when 6 seconds pass without one.
  while (true) {
    if (auto out = ended_output()) co_return out;
    if (Clock::now() > deadline) throw j8::Error(fmt::format("{} did not open the session in time", c.name));
    auto v = co_await list_approvals(c);
    if (!pending) {
      auto found = v ? find_new_pending(*v, baseline, endpoint) : std::nullopt;
      if (found) {
        print_pending_approval(c.name, *found, description);
        // From here on the loop follows this one id, and the 6 second limit no longer applies, as
        // a person may need minutes to answer.
        pending = found->id;
      } else if (Clock::now() - start > 6s) {
        break;
      }
    } else if (!v || !pending_ids(*v).contains(*pending)) {
      break;
    }
    co_await async::sleep_for(600ms);
  }
  // A request leaves the list when it is denied as well as when it is approved. The pause gives a
  // refused child time to end, and the second look then returns its error output instead of
  // reporting an open session.
  co_await async::sleep_for(1500ms);
  co_return ended_output();
}

// The defaults let most checks give just a status and a detail; without a fix the report has no
// advice, and without data it gets a JSON null.
CheckOutcome outcome(CheckStatus s, std::string detail, std::optional<std::string> fix = std::nullopt,
                     bj::value data = nullptr) {
  return CheckOutcome{s, std::move(detail), std::move(fix), std::move(data)};
}

// A child of this program that opens a session on the peer; its process
// group is ended when the check is done with it.
struct SessionChild {
  // Copying is deleted because two owners would both end and reap the same process.
  process::Child child;
  SessionChild() = default;
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;
  // Covers the paths that leave a check early, by a return or an exception, without ending the
  // child in the gentler way. The reaped test matters: after reaping, the system may give the same
  // process id to an unrelated process.
  ~SessionChild() {
    if (child.pid() > 0 && !child.reaped()) {
      child.kill_group(SIGKILL);
      child.wait();
    }
  }
};

// Starts `j8 <command> <args>` and waits until its session on the peer
// (`endpoint`) is open. The check's outcome when it is not: the command
// could not start, or it ended first (blocked when the peer refused and a
// person can lift that, else failed).
asio::awaitable<std::optional<CheckOutcome>> open_session_child(Context& ctx, SessionChild& run, std::string command,
                                                                std::vector<std::string> args, bool pipe_out,
                                                                std::string endpoint, std::string description) {
  std::error_code ec;
  // The link names the running program itself, so the child is the same program even when another
  // j8 comes first on the search path.
  auto self = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) co_return outcome(CheckStatus::fail, "cannot find this program: " + ec.message());
  try {
    process::SpawnOptions o;
    // The first argument is the program's own path and the second the command, followed by the
    // caller's arguments, as if typed in a shell.
    o.argv = {self.string(), command};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = process::Stdio::Null;
    o.out = pipe_out ? process::Stdio::Pipe : process::Stdio::Null;
    // Error output must be a pipe: wait_for_session reads it to learn why the child ended, and the
    // refusal is explained from that text.
    o.err = process::Stdio::Pipe;
    run.child = process::spawn(o);
  } catch (const std::exception& e) {
    co_return outcome(CheckStatus::fail, fmt::format("cannot start `j8 {}`: {}", command, e.what()));
  }
  // Holds why there is no session, be it the child's error output or the message of a timeout.
  // Empty means that the session is open, and the caller then owns a running child.
  std::optional<std::string> ended;
  try {
    ended = co_await wait_for_session(ctx.client, run.child, std::move(endpoint), std::move(description));
  } catch (const std::exception& e) {
    ended = e.what();
  }
  if (!ended) co_return std::nullopt;
  auto r = client::explain_api_refusal(ctx.peer(), command, *ended);
  // A refusal with a next step is one that a person can lift, so it is reported as blocked with
  // that step as the fix. Other text is a failure and is shown with the command's name.
  const bool refused = r.next_step.has_value();
  co_return outcome(refused ? CheckStatus::blocked : CheckStatus::fail,
                    refused ? r.message : fmt::format("{}: {}", command, report_line(*ended)), r.next_step);
}

// ---- checks ----

asio::awaitable<CheckOutcome> check_info(Context& ctx) {
  // The time measured covers the whole call, with whatever connecting it needs, not just the
  // network's round trip.
  auto t = Clock::now();
  bj::value v;
  try {
    v = co_await ctx.client.info();
  } catch (const std::exception& e) {
    auto o = selftest_approval_hint(e, ctx.peer(), "info");
    // When the very first call fails, the likely causes are the daemon and the network, so this
    // question replaces the advice that came with the error.
    o.fix = fmt::format(
        "Is `j8 daemon` running on {0} (`j8 doctor --device {0}`), and does the tailnet allow this connection?",
        ctx.peer());
    co_return o;
  }
  auto rtt = ms_since(t);
  // From here to the info line, the context is filled for the later checks: the system picks the
  // cleanup command, the caller feeds the approval forecast, and the capabilities decide which
  // checks are skipped.
  ctx.peer_os = text_of(member(v, "os"), "?");
  ctx.caller = text_of(member(v, "caller"), "");
  if (const auto* caps = member(v, "capabilities"); caps && caps->is_array()) {
    for (const auto& c : caps->get_array()) {
      if (c.is_string()) ctx.capabilities.insert(std::string(c.get_string()));
    }
  }
  ctx.info = v;
  std::string version = text_of(member(v, "version"), "?");
  auto o = outcome(CheckStatus::pass,
                   fmt::format("j8 {} on {}/{}, {} capabilities, answered in {} ms, it sees us as {}", version,
                               ctx.peer_os, text_of(member(v, "arch"), "?"), ctx.capabilities.size(), rtt,
                               ctx.caller));
  if (kill_engaged(v)) {
    o.detail += "; the kill switch is ENGAGED";
    o.fix = fmt::format("On {}: `j8 kill --off` (the checks that change anything will be blocked until then).",
                        ctx.peer());
    // A warning and not a failure: run_checks stops the other checks after a failed info, but here
    // the peer did answer and its read-only checks can still run.
    o.status = CheckStatus::warn;
  } else if (version != cli::kVersion) {
    // A different version is only mentioned in the detail and leaves the status at pass. An
    // engaged kill switch takes precedence, and the version is then not compared.
    o.detail += fmt::format("; this machine runs j8 {}", cli::kVersion);
  }
  const auto* ver = member(v, "version");
  const auto* caps = member(v, "capabilities");
  o.data = bj::object{{"version", ver ? *ver : bj::value(nullptr)},
                      {"os", ctx.peer_os},
                      {"capabilities", caps ? *caps : bj::value(nullptr)},
                      {"rtt_ms", rtt}};
  co_return o;
}

asio::awaitable<CheckOutcome> check_doctor(Context& ctx) {
  if (!ctx.has_capability("doctor")) co_return outcome(CheckStatus::skip, "the peer is too old to have `doctor`");
  bj::value v;
  try {
    v = co_await ctx.client.get_json("/v1/doctor", {}, client::Limit{60'000});
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "doctor");
  }
  const auto* checks = member(v, "checks");
  bj::array none;
  // Falls back to an empty local array when the answer has no list, so the code below needs no
  // special case. `none` must live as long as this reference.
  const bj::array& list = checks && checks->is_array() ? checks->get_array() : none;
  bj::array warn, fail;
  std::optional<std::string> first_fix;
  for (const auto& e : list) {
    const auto* id = member(e, "id");
    if (!id || !id->is_string()) continue;
    std::string status = text_of(member(e, "status"), "");
    if (status == "warn") warn.push_back(*id);
    if (status == "fail") {
      // Keeps the advice of the first failing entry, since the outcome has room for one fix.
      if (fail.empty()) first_fix = text_of(member(e, "fix"), "");
      fail.push_back(*id);
    }
  }
  auto join = [](const bj::array& a) {
    std::string s;
    for (const auto& x : a) s += (s.empty() ? "" : ", ") + std::string(x.get_string());
    return s;
  };
  // Whatever is neither warn nor fail counts as ok, unknown statuses included. With 10 entries, 2
  // of them warn and 1 fail, this gives 7.
  std::size_t ok = list.size() - warn.size() - fail.size();
  // Blockers found by the peer's doctor make this check a warning, not a failure: the doctor
  // itself worked, and that is what is tested here. Advisory entries leave it at pass.
  auto o = outcome(fail.empty() ? CheckStatus::pass : CheckStatus::warn,
                   fmt::format("{} checks: {} ok, {} advisory ({}), {} restart blockers ({})", list.size(), ok,
                               warn.size(), join(warn), fail.size(), join(fail)),
                   first_fix);
  const auto* st = member(v, "status");
  o.data = bj::object{{"status", st ? *st : bj::value(nullptr)}, {"warn", warn}, {"fail", fail}};
  co_return o;
}

asio::awaitable<CheckOutcome> check_screenshot(Context& ctx) {
  if (!ctx.has_capability("screenshot")) co_return outcome(CheckStatus::skip, "the peer cannot take screenshots");
  copy::Call call;
  call.method = "GET";
  call.path = "/v1/screenshot";
  // A reduced picture is enough to show that capturing works, and it keeps the transfer small.
  call.query.emplace_back("scale", "0.3");
  call.limit = 60s;
  // The shift makes this 256 MiB, an upper bound for the answer's body.
  call.answer_limit = 256ull << 20;
  client::RawAnswer a;
  try {
    a = co_await copy::send_call(ctx.client, std::move(call));
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "screenshot");
  }
  // Reads a size header made of digits alone. A missing or empty header, or one with any other
  // character, gives 0, so 1280 is shown as it is while 1280px becomes 0.
  auto number = [&](std::string_view h) -> std::uint64_t {
    auto t = a.header(h);
    if (!t || t->empty()) return 0;
    std::uint64_t n = 0;
    for (char c : *t) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  std::string type = a.header("content-type").value_or("image/jpeg");
  // The type is text from the peer that ends up on this terminal, so a value with control or
  // non-ASCII characters is replaced.
  if (std::any_of(type.begin(), type.end(), [](char c) { return c < 0x20 || c > 0x7e; })) type = "image/jpeg";
  const auto& b = a.body;
  // Goes by the leading bytes of JPEG and PNG and not by the content type. The size test comes
  // first, which also keeps the four index reads within the body; a body under 500 bytes is not
  // accepted as a picture.
  bool image = b.size() >= 500 && ((b[0] == 0xff && b[1] == 0xd8) ||
                                   (b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4e && b[3] == 0x47));
  if (!image) {
    co_return outcome(CheckStatus::fail,
                      fmt::format("the peer returned {} bytes that are not an image ({})", b.size(), type));
  }
  co_return outcome(CheckStatus::pass,
                    fmt::format("{}x{} {}, {} KB", number("x-j8-width"), number("x-j8-height"), type, b.size() / 1024),
                    std::nullopt, bj::object{{"bytes", b.size()}});
}

std::string blake3_hex_of(const stdfs::path& p) {
  try {
    auto d = crypto::blake3_file(p, 0);
    return crypto::hex_encode(d);
  } catch (const std::exception&) {
    auto d = crypto::blake3({});
    return crypto::hex_encode(d);
  }
}

// The JSON parser stores a number as one of three kinds depending on how it was written, so 12 and
// 12.5 arrive differently and each kind must be handled. Missing or non-numeric gives 0.
double number_of(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}
// JSON has no infinity and no NaN, so such values are written as null.
bj::value finite(double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); }

// Sends a folder with one generated file, asks the peer for the stored size, fetches the file back
// and compares hashes. Each step returns at its first failure. The remote copy is left in place
// for check_run to remove.
asio::awaitable<CheckOutcome> check_files(Context& ctx) {
  if (!ctx.has_capability("files")) co_return outcome(CheckStatus::skip, "the peer has no file transfer");
  // Widened before multiplying: 4096 MiB is 4294967296 bytes, one more than 32 bits can hold.
  std::uint64_t size = std::uint64_t{ctx.file_mb} * 1'048'576;
  // The file has a folder to itself because the whole folder is sent below; down.bin is later put
  // outside it.
  stdfs::path up = ctx.work_dir / "upload" / "up.bin";
  std::string sent;
  try {
    stdfs::create_directories(up.parent_path());
    std::ofstream f(up, std::ios::binary | std::ios::trunc);
    // Made and written in pieces that stay in the cache.
    SelftestPayload payload(ctx.run_id);
    std::string piece(4u << 20, '\0');
    // Goes in pieces of 4 MiB, so 10 MiB is written as 4, 4 and 2. A failed stream also ends the
    // loop, and the test after close turns that into an error.
    for (std::uint64_t left = size; left > 0 && f;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      payload.fill(std::span<char>(piece.data(), n));
      f.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // Closing flushes the last buffered bytes, so a write error that shows up this late is still
    // caught by the next line.
    f.close();
    if (!f) throw j8::Error("write failed");
  } catch (const std::exception& e) {
    co_return outcome(CheckStatus::fail,
                      fmt::format("cannot write the test file in {}: {}", ctx.work_dir.string(), error_chain(e)));
  }
  // Hashed from the file on disk, so the value stands for what is really sent.
  sent = blake3_hex_of(up);
  std::string folder = ctx.remote_test_path("");
  std::string remote = folder + "/up.bin";
  // Said before the transfer starts, because the copy may then sit waiting for a person on the
  // peer.
  say(fmt::format("  sending a {} MiB test file to {} ({}). Unless {} allows file writes from this device, a person "
                  "on {} must approve it (once, for the folder {}).",
                  ctx.file_mb, ctx.peer(), remote, ctx.peer(), ctx.peer(), folder));
  // Both directions use this: the folder as target of the upload, and the single file as source of
  // the download.
  auto device = [&](std::string path) { return copy::CopyEndpoint{copy::DeviceEnd{ctx.peer(), ctx.client, path}}; };
  bj::object up_report, down_report;
  try {
    copy::CopyEndpoint src = copy::LocalEnd{up.parent_path()};
    copy::CopyEndpoint dst = device(folder);
    auto sending = copy::run_copy(std::move(src), std::move(dst), copy::transfer_tuning_from_env(), true);
    up_report = co_await with_approval_watch(ctx.client, std::move(sending), "/v1/files", "send a test file");
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "upload");
  }
  // The peer's own hash is compared only when the report has one; without it the check relies on
  // the stored size and the hash of the file fetched back.
  if (const auto* h = up_report.if_contains("blake3"); h && h->is_string() && h->get_string() != sent) {
    std::string theirs(h->get_string());
    co_return outcome(CheckStatus::fail, fmt::format("upload hash mismatch: sent {}, the peer reports {}",
                                                     sent.substr(0, 16), theirs.substr(0, 16)));
  }
  try {
    client::Query q;
    q.emplace_back("path", remote);
    auto st = co_await ctx.client.get_json("/v1/files/stat", std::move(q), client::Limit{30'000});
    const auto* s = member(st, "size");
    std::optional<std::uint64_t> theirs;
    // The parser gives ordinary positive sizes as signed numbers and only very large ones as
    // unsigned, so both kinds are read. An answer without a usable size is tolerated.
    if (s && s->is_uint64()) theirs = s->get_uint64();
    if (s && s->is_int64() && s->get_int64() >= 0) theirs = static_cast<std::uint64_t>(s->get_int64());
    if (theirs && *theirs != size) {
      co_return outcome(CheckStatus::fail, fmt::format("the peer stored {} bytes, expected {}", *theirs, size));
    }
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "stat after upload");
  }
  stdfs::path down = ctx.work_dir / "down.bin";
  try {
    copy::CopyEndpoint src = device(remote);
    copy::CopyEndpoint dst = copy::LocalEnd{down};
    auto fetching = copy::copy_one_file(std::move(src), std::move(dst), copy::transfer_tuning_from_env());
    down_report = co_await with_approval_watch(ctx.client, std::move(fetching), "/v1/files", "fetch the test file back");
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "download");
  }
  // This is the decisive comparison: it covers the way up, the peer's storage and the way down in
  // one value.
  std::string got = blake3_hex_of(down);
  if (got != sent) {
    co_return outcome(CheckStatus::fail, fmt::format("round-trip hash mismatch: sent {}, got back {}",
                                                     sent.substr(0, 16), got.substr(0, 16)));
  }
  // A report without a speed gives 0 here, which shows in the detail but does not affect the
  // status.
  double up_speed = number_of(up_report, "mb_per_s"), down_speed = number_of(down_report, "mb_per_s");
  co_return outcome(CheckStatus::pass,
                    fmt::format("{} MiB up and back, BLAKE3 {} identical ({:.1f} MB/s up, {:.1f} MB/s down)",
                                ctx.file_mb, sent.substr(0, 12), up_speed, down_speed),
                    std::nullopt,
                    bj::object{{"bytes", size},
                               {"blake3", sent},
                               {"up_mb_s", finite(up_speed)},
                               {"down_mb_s", finite(down_speed)}});
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// Runs one command on the peer that prints the token and deletes what earlier checks left there.
// It should therefore come after the checks that create remote files; names added later are not
// cleaned up by it.
asio::awaitable<CheckOutcome> check_run(Context& ctx) {
  std::string token = "j8-selftest-" + ctx.run_id;
  ProgramCall call = selftest_cleanup_command(ctx.peer_os, ctx.run_id, token);
  say(fmt::format("  asking {0} to run one harmless command (it prints a token and removes this test's files). A "
                  "person on {0} must approve it.",
                  ctx.peer()));
  bj::value answer;
  try {
    auto running = ctx.client.run(call.program, call.args, std::nullopt, 20, {});
    answer = co_await with_approval_watch(ctx.client, std::move(running), "/v1/run", "run the self-test command");
  } catch (const std::exception& e) {
    auto o = selftest_approval_hint(e, ctx.peer(), "run");
    if (!ctx.leftover.empty()) {
      // The command that failed was also the cleanup, so the user is told which files to delete by
      // hand.
      o.detail += fmt::format(" (test files remain in the home folder on {}: {})", ctx.peer(), joined(ctx.leftover));
    }
    co_return o;
  }
  const auto* code = member(answer, "exit_code");
  std::string out = text_of(member(answer, "stdout"), "");
  // The exit code may be stored as signed or unsigned. A missing code does not count as zero and
  // so fails the check.
  bool zero = code && ((code->is_int64() && code->get_int64() == 0) || (code->is_uint64() && code->get_uint64() == 0));
  // Both are required: the exit code shows that the command ended well, and the token, which holds
  // this run's id, shows that the output comes from this very command.
  if (!zero || out.find(token) == std::string::npos) {
    co_return outcome(CheckStatus::fail,
                      fmt::format("the command did not behave: exit {} stdout {} stderr {}",
                                  code ? json::write_compact(*code) : "null",
                                  text::debug_quoted(text::trim_white_space(out)),
                                  text::debug_quoted(text::trim_white_space(text_of(member(answer, "stderr"), "")))));
  }
  std::vector<std::string> left = std::move(ctx.leftover);
  // A moved-from vector may hold anything, so it is cleared to be certainly empty for the note at
  // the end of run_checks.
  ctx.leftover.clear();
  std::vector<std::string> still;
  for (const auto& name : left) {
    try {
      // The removal is checked from here and not taken from the exit code. A stat that succeeds
      // means that the file is still there; one that throws is read as the file being gone.
      client::Query q;
      q.emplace_back("path", "~/" + name);
      co_await ctx.client.get_json("/v1/files/stat", std::move(q), client::Limit{20'000});
      still.push_back(name);
    } catch (const std::exception&) {
    }
  }
  // The command itself worked, so remaining files make this a warning and not a failure.
  if (!still.empty()) co_return outcome(CheckStatus::warn, "ran, but could not remove: " + joined(still));
  const auto* d = member(answer, "duration_ms");
  std::uint64_t ms = d && d->is_uint64() ? d->get_uint64() : (d && d->is_int64() && d->get_int64() >= 0 ? d->get_int64() : 0);
  co_return outcome(CheckStatus::pass,
                    fmt::format("ran `{}` on the peer (exit 0, {} ms); test files removed", call.program, ms),
                    std::nullopt, bj::object{{"duration_ms", d ? *d : bj::value(nullptr)}});
}

// No value for a clipboard that is empty or holds something other than text, so neither can equal
// one of the test strings.
std::optional<std::string> peer_clip_text(const bj::value& v) {
  if (text_of(member(v, "kind"), "") == "text") {
    if (const auto* t = member(v, "text"); t && t->is_string()) return std::string(t->get_string());
  }
  return std::nullopt;
}

// Saves both clipboards, starts a clip-sync child, sends one text each way, then ends the child
// and puts the saved texts back. It skips before touching anything when either side holds an
// image, as only text can be restored here.
asio::awaitable<CheckOutcome> check_clip(Context& ctx) {
  if (!ctx.has_capability("clipboard_sync")) co_return outcome(CheckStatus::skip, "the peer has no clipboard sync");
  std::unique_ptr<platform::Clipboard> local;
  std::optional<std::string> saved_local;
  try {
    local = platform::open_clipboard();
    try {
      saved_local = local->get_text();
    } catch (const platform::ClipboardError& e) {
      // Only "no content" leads on, since it may mean empty or not text, and the image read tells
      // which. If that read succeeds, the check skips; if it fails, the clipboard is taken as
      // empty and saved_local stays without a value.
      if (e.kind() != platform::ClipboardFailure::no_content) throw;
      try {
        local->get_image_png();
        co_return outcome(CheckStatus::skip, "the clipboard on this machine holds an image; it is not overwritten");
      } catch (const platform::ClipboardError&) {
      }
    }
  } catch (const std::exception& e) {
    co_return outcome(CheckStatus::skip, fmt::format("no usable clipboard on this machine ({})", e.what()));
  }
  std::optional<std::string> saved_peer;
  try {
    auto v = co_await ctx.client.get_json("/v1/clipboard", {}, client::Limit{30'000});
    // A missing kind is treated as empty. Any kind other than text and empty skips the check,
    // because it could not be put back.
    std::string kind = text_of(member(v, "kind"), "empty");
    if (kind != "text" && kind != "empty") {
      co_return outcome(CheckStatus::skip,
                        fmt::format("the clipboard on {} holds an image; it is not overwritten", ctx.peer()));
    }
    saved_peer = peer_clip_text(v);
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "clipboard");
  }
  say(fmt::format("  starting clipboard sync with {} (a person there may have to approve once)", ctx.peer()));
  SessionChild run;
  process::Child& child = run.child;
  // The time limit makes the child end by itself after 120 seconds, even if this process dies
  // before it can stop it.
  std::vector<std::string> args{"--no-images", "--seconds", "120", "--reconnect-timeout", "0", ctx.peer()};
  std::optional<CheckOutcome> failed = co_await open_session_child(
      ctx, run, std::string("clip-sync"), std::move(args), false, std::string("/v1/clipboard/sync"),
      std::string("keep the clipboards in sync"));
  // Nothing has been written to either clipboard yet, so this return needs no restoring.
  if (failed) co_return std::move(*failed);
  // The two texts differ so that the second direction cannot pass on the text that the first one
  // left behind. The run id keeps them apart from those of another run.
  std::string text_here = fmt::format("j8-selftest-clip-{}-a", ctx.run_id);
  std::string text_there = fmt::format("j8-selftest-clip-{}-b", ctx.run_id);
  ctx.local_clipboard_touched = ctx.peer_clipboard_touched = true;
  CheckOutcome result;
  try {
    // Set only after the session is open, so that it is a change the child can notice. An error is
    // not reported here; the text then fails to arrive, and the wait below ends in a failure.
    local->set_text(text_here);
  } catch (const std::exception&) {
  }
  auto t = Clock::now();
  std::optional<std::uint64_t> forward, back;
  // Polls the peer about every 400 ms. Failed reads are ignored and tried again until the 10
  // seconds are over, so the time reported can be late by one pause and one request.
  while (!forward && Clock::now() - t < 10s) {
    co_await async::sleep_for(400ms);
    try {
      auto v = co_await ctx.client.get_json("/v1/clipboard", {}, client::Limit{30'000});
      if (peer_clip_text(v) == text_here) forward = ms_since(t);
    } catch (const std::exception&) {
    }
  }
  if (!forward) {
    result = outcome(CheckStatus::fail,
                     fmt::format("text copied here did not reach the clipboard on {} within 10 s", ctx.peer()));
  } else {
    bool set_there = true;
    bj::object body;
    body["text"] = text_there;
    try {
      auto setting = ctx.client.send_json("PUT", "/v1/clipboard", std::move(body), client::kConfirmLimit);
      co_await with_approval_watch(ctx.client, std::move(setting), "/v1/clipboard", "set the clipboard (test text)");
    } catch (const std::exception& e) {
      set_there = false;
      auto h = selftest_approval_hint(e, ctx.peer(), "set the peer's clipboard");
      // A refusal that a person could lift says nothing against the sync, and the first direction
      // has already worked, so the check passes with a remark. A real failure is reported as it
      // is.
      result = h.status == CheckStatus::fail
                   ? h
                   : outcome(CheckStatus::pass,
                             fmt::format("here -> {} in {} ms; {} -> here not tested ({})", ctx.peer(), *forward,
                                         ctx.peer(), h.detail),
                             std::nullopt, bj::object{{"forward_ms", *forward}});
    }
    if (set_there) {
      auto t2 = Clock::now();
      while (!back && Clock::now() - t2 < 10s) {
        co_await async::sleep_for(400ms);
        try {
          // Read from this machine's clipboard directly, so it shows that the child really wrote
          // the text here.
          if (local->get_text() == text_there) back = ms_since(t2);
        } catch (const std::exception&) {
        }
      }
      result = back ? outcome(CheckStatus::pass,
                              fmt::format("plain text synced both ways ({} ms here -> {}, {} ms back); both "
                                          "clipboards restored",
                                          *forward, ctx.peer(), *back),
                              std::nullopt, bj::object{{"forward_ms", *forward}, {"back_ms", *back}})
                    : outcome(CheckStatus::fail,
                              fmt::format("text set on {} did not reach this machine's clipboard within 10 s",
                                          ctx.peer()));
    }
  }
  // The child must end before the restore below. While it still syncs, the text restored on one
  // side would be carried over the other side's clipboard.
  co_await child.async_end_group(1s);
  bool local_failed = false;
  std::string peer_failed;
  try {
    // A clipboard that had no text gets an empty string, so the test text does not stay behind.
    local->set_text(saved_local.value_or(""));
  } catch (const std::exception&) {
    local_failed = true;
  }
  bj::object restore;
  restore["text"] = saved_peer.value_or("");
  try {
    auto restoring = ctx.client.send_json("PUT", "/v1/clipboard", std::move(restore), client::kConfirmLimit);
    co_await with_approval_watch(ctx.client, std::move(restoring), "/v1/clipboard", "restore the clipboard");
  } catch (const std::exception& e) {
    peer_failed = error_chain(e);
  }
  if (local_failed || !peer_failed.empty()) {
    std::string l = local_failed ? "this machine's clipboard" : "";
    std::string p = peer_failed.empty() ? "" : fmt::format("{}the clipboard on {}: {}", l.empty() ? "" : ", ",
                                                           ctx.peer(), peer_failed);
    result.detail += fmt::format(" (could not restore: {}{})", l, p);
    // The detail already claims that both clipboards were restored, so a pass is lowered to a
    // warning beside the added remark. A failure keeps its status.
    if (result.status == CheckStatus::pass) result.status = CheckStatus::warn;
  }
  co_return result;
}

// What the child wrote on `fd` until its end or `limit`, whichever is first.
std::string read_fd_for(int fd, std::chrono::milliseconds limit) {
  std::string text;
  if (fd < 0) return text;
  auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The deadline may pass between the loop test and the subtraction, which leaves zero or less.
    // A negative timeout would make poll wait without end, so it is raised to 1 ms.
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 1))) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::size_t session_count(const bj::value& v) {
  const auto* s = member(v, "sessions");
  return s && s->is_array() ? s->get_array().size() : 0;
}

// Takes the highest count among the sessions in mic mode, as nothing here identifies the one that
// belongs to our child. Sessions with 7 and 30 packets give 30; without a mic session the result
// is 0.
std::uint64_t mic_packets(const bj::value& v) {
  std::uint64_t most = 0;
  const auto* s = member(v, "sessions");
  if (!s || !s->is_array()) return 0;
  for (const auto& e : s->get_array()) {
    if (text_of(member(e, "mode"), "") != "mic") continue;
    const auto* p = member(e, "packets_rx");
    if (p && p->is_uint64()) most = std::max(most, p->get_uint64());
    if (p && p->is_int64() && p->get_int64() >= 0) most = std::max(most, static_cast<std::uint64_t>(p->get_int64()));
  }
  return most;
}

// Other lines may surround the statistics, so lines that do not start with a brace or do not parse
// are passed over. Null when no line holds an object.
bj::value first_json_object_line(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text::trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() != '{') continue;
    boost::system::error_code ec;
    auto v = bj::parse(line, ec);
    if (!ec && v.is_object()) return v;
  }
  return nullptr;
}

// Streams a test tone into the peer's virtual microphone, waits until packets arrive, records the
// microphone on Linux peers, and at last checks that the session goes away. voice_loop_outcome
// turns these findings into the verdict.
asio::awaitable<CheckOutcome> check_voice(Context& ctx) {
  constexpr std::uint64_t kPackets = 25;
  if (!ctx.has_capability("voice")) co_return outcome(CheckStatus::skip, "the peer has no voice support");
  bj::value v;
  try {
    v = co_await ctx.client.get_json("/v1/voice", {}, client::Limit{30'000});
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "voice status");
  }
  const auto* mic = member(v, "virtual_mic");
  // Skips only on an explicit false; an answer without the field lets the check go on.
  if (const auto* a = member(v, "available"); a && a->is_bool() && !a->get_bool()) {
    co_return outcome(CheckStatus::skip, fmt::format("the peer has no virtual microphone: {}",
                                                     text_of(mic ? member(*mic, "how_to_use") : nullptr,
                                                             "no audio backend")));
  }
  // Counted before our child connects, so the end of the check can tell when the number is back to
  // this level despite sessions of other callers.
  const std::size_t before = session_count(v);
  const bool mic_unavailable = text_of(mic ? member(*mic, "state") : nullptr, "") == "unavailable";
  say(fmt::format("  sending a 440 Hz test tone to {}'s virtual microphone", ctx.peer()));
  SessionChild run;
  process::Child& child = run.child;
  // The 120 seconds must cover the packet wait and the recording below, since the tone has to play
  // while the peer records.
  std::vector<std::string> args{ctx.peer(), "--mode",       "mic",          "--source",         "tone:440",
                                "--seconds", "120",          "--stats-json", "--reconnect-timeout", "0"};
  std::optional<CheckOutcome> failed =
      co_await open_session_child(ctx, run, std::string("voice"), std::move(args), true,
                                  std::string("/v1/voice/session"), std::string("open a voice session"));
  if (failed) co_return std::move(*failed);
  std::uint64_t packets = 0;
  auto t = Clock::now();
  // Stops at 25 packets, after 20 seconds, or as soon as the child has ended, since no further
  // packets can come then.
  while (Clock::now() - t < 20s && packets < kPackets && !child.try_wait()) {
    try {
      packets = mic_packets(co_await ctx.client.get_json("/v1/voice", {}, client::Limit{15'000}));
    } catch (const std::exception&) {
    }
    co_await async::sleep_for(500ms);
  }
  if (packets < kPackets) {
    // Error output is read only from a child that has ended; one that still runs would hold the
    // read until its limit.
    std::string report = child.reaped() ? read_fd_for(child.stderr_fd(), 2s) : "";
    co_await child.async_end_group(1s);
    co_return outcome(CheckStatus::fail,
                      fmt::format("the peer received {} audio packets in 20 s (UDP blocked between the machines?) {}",
                                  packets, text::trim_white_space(report)));
  }
  std::string note;
  std::optional<ToneMeasurement> tone;
  if (ctx.peer_os == "linux" && !mic_unavailable) {
    // The shell command writes to $HOME under this name, and remote_test_path below builds the
    // same name behind ~/, so the suffixes must agree for the fetch and the cleanup to find the
    // file.
    std::string name = fmt::format(".j8-selftest-{}-mic.raw", ctx.run_id);
    std::string remote = ctx.remote_test_path("-mic.raw");
    // Takes 480000 bytes: 48000 samples a second of 2 bytes on one channel are 96000 bytes a
    // second, so 5 seconds of sound. The timeout ends the recording after 12 seconds when less
    // sound arrives.
    std::vector<std::string> args{
        "-c", fmt::format("timeout 12 parec -d j8_mic --rate=48000 --channels=1 --format=s16le --raw 2>/dev/null | "
                          "head -c 480000 > \"$HOME/{}\"; echo captured",
                          name)};
    bool recorded = false;
    try {
      auto running = ctx.client.run("sh", std::move(args), std::nullopt, 20, {});
      auto answer =
          co_await with_approval_watch(ctx.client, std::move(running), "/v1/run", "record the virtual microphone");
      const auto* code = member(answer, "exit_code");
      bool zero =
          code && ((code->is_int64() && code->get_int64() == 0) || (code->is_uint64() && code->get_uint64() == 0));
      if (zero) {
        recorded = true;
      } else {
        // A recording problem does not end the check. It goes into the note, the tone stays
        // without a value, and the session is still closed and examined below.
        note = fmt::format("the recording command failed on {}: {}", ctx.peer(),
                           text::trim_white_space(text_of(member(answer, "stderr"), "")));
      }
    } catch (const std::exception& e) {
      note = selftest_approval_hint(e, ctx.peer(), "recording").detail;
    }
    if (recorded) {
      stdfs::path local = ctx.work_dir / "mic.raw";
      bool fetched = false;
      try {
        copy::CopyEndpoint src = copy::DeviceEnd{ctx.peer(), ctx.client, remote};
        copy::CopyEndpoint dst = copy::LocalEnd{local};
        auto fetching = copy::copy_one_file(std::move(src), std::move(dst), copy::transfer_tuning_from_env());
        co_await with_approval_watch(ctx.client, std::move(fetching), "/v1/files", "fetch the recording");
        fetched = true;
      } catch (const std::exception& e) {
        note = selftest_approval_hint(e, ctx.peer(), "fetching the recording").detail;
      }
      if (fetched) {
        std::ifstream in(local, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
          note = fmt::format("cannot read {}", local.string());
        } else {
          if (ctx.keep_dir) {
            // Keeping a copy is an extra: errors while making the folder or writing the file are
            // not reported and leave the measurement alone.
            std::error_code kc;
            stdfs::create_directories(*ctx.keep_dir, kc);
            std::ofstream keep(*ctx.keep_dir / "voice-mic.raw", std::ios::binary | std::ios::trunc);
            keep.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          }
          // The bytes are handed over raw, as 16-bit little-endian mono samples, the format that
          // the recording command asked for.
          tone = analyze_tone_recording(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        }
      }
    }
  } else {
    note = fmt::format("measuring the microphone is only implemented for Linux peers (this one is {})", ctx.peer_os);
  }
  // SIGTERM first: the child writes its statistics line as it ends.
  if (!child.reaped()) co_await child.async_end_group(10s);
  // What the child wrote stays in the pipe after it has ended, so its statistics can still be read
  // here.
  bj::value client_stats = first_json_object_line(read_fd_for(child.stdout_fd(), 2s));
  // Starts one above the baseline, so if no status answer arrives the session counts as still
  // open. With 2 sessions before ours the loop waits for the count to drop from 3 to 2.
  std::size_t now = before + 1;
  auto t2 = Clock::now();
  // The peer may need a while to drop the session after the child has gone, so this asks again for
  // up to 16 seconds.
  while (Clock::now() - t2 < 16s) {
    try {
      auto s = co_await ctx.client.get_json("/v1/voice", {}, client::Limit{15'000});
      if (const auto* a = member(s, "sessions"); a && a->is_array()) now = a->get_array().size();
    } catch (const std::exception&) {
    }
    if (now <= before) break;
    co_await async::sleep_for(700ms);
  }
  // Stays null when nothing was measured, so the report tells that apart from a tone measured as 0
  // Hz.
  bj::value tone_json = nullptr;
  if (tone) {
    tone_json = bj::object{{"hz", finite(tone->hz)},
                           {"rms", finite(tone->rms)},
                           {"spread_hz", finite(tone->spread_hz)},
                           {"windows", tone->windows}};
  }
  bj::object data{{"host_packets_rx", packets}, {"tone", tone_json}, {"client_stats", client_stats}};
  co_return voice_loop_outcome(ctx.peer(), packets, tone, note, now <= before, std::move(data));
}

asio::awaitable<CheckOutcome> check_stream(Context&) {
  co_return outcome(CheckStatus::skip, "the stream smoke test is not implemented for this operating system yet");
}

// Engages the peer's kill switch, tests what it blocks and what it leaves working, and releases
// it. Findings are collected and not returned at once, because an early return would leave the
// peer locked.
asio::awaitable<CheckOutcome> check_kill(Context& ctx) {
  if (!ctx.has_capability("kill_switch")) co_return outcome(CheckStatus::skip, "the peer has no kill switch");
  if (!ctx.allow_kill_test) {
    co_return outcome(CheckStatus::skip, "not run: it briefly locks the peer; add --allow-kill-test to run it");
  }
  say(fmt::format("  engaging the kill switch on {} for a moment", ctx.peer()));
  try {
    co_await ctx.client.set_kill_switch(true);
  } catch (const std::exception& e) {
    co_return selftest_approval_hint(e, ctx.peer(), "engage kill switch");
  }
  std::vector<std::string> problems;
  try {
    if (!kill_engaged(co_await ctx.client.info())) problems.emplace_back("info does not show the kill switch engaged");
  } catch (const std::exception& e) {
    problems.push_back("info failed while engaged: " + error_chain(e));
  }
  try {
    std::vector<std::string> x{"x"};
    // Success is the fault here: a locked peer must refuse it. The command is a plain echo,
    // harmless if it does run.
    co_await ctx.client.run("echo", std::move(x), std::nullopt, 5, {});
    problems.emplace_back("run still worked with the kill switch engaged");
  } catch (const client::ApiFailure& f) {
    // Status 423 is the expected refusal and adds no problem. This handler must stand before the
    // general one, which would otherwise take the same exception and report it.
    if (f.status() != 423) problems.push_back("run was refused for another reason: " + error_chain(f));
  } catch (const std::exception& e) {
    problems.push_back("run was refused for another reason: " + error_chain(e));
  }
  try {
    // Asked once more after the refused command, to see that reading still works while the peer is
    // locked.
    co_await ctx.client.info();
  } catch (const std::exception&) {
    problems.emplace_back("reads stopped working");
  }
  bool released = false;
  try {
    co_await ctx.client.set_kill_switch(false);
    // Set only after the call has returned, so a release that was refused or got no answer leads
    // to the wait below.
    released = true;
  } catch (const std::exception&) {
  }
  if (!released) {
    say(fmt::format("  the kill switch is ENGAGED on {}. A release must be done there: run   j8 kill --off   "
                    "(waiting up to {} s)",
                    ctx.peer(), ctx.kill_wait));
    auto deadline = Clock::now() + std::chrono::seconds(ctx.kill_wait);
    while (!released && Clock::now() < deadline) {
      co_await async::sleep_for(1s);
      try {
        // A person may release the switch on the peer at any moment, so its state is read about
        // once a second. Failed reads are ignored until kill_wait has passed.
        released = !kill_engaged(co_await ctx.client.info());
      } catch (const std::exception&) {
      }
    }
  }
  // An unreleased switch outweighs the collected problems, since the peer stays locked until
  // someone acts; the fix tells how.
  if (!released) {
    co_return outcome(CheckStatus::fail,
                      fmt::format("the kill switch was engaged on {} and nobody released it in time", ctx.peer()),
                      fmt::format("On {}: `j8 kill --off`", ctx.peer()));
  }
  if (problems.empty()) {
    co_return outcome(CheckStatus::pass, "engaged: info shows it, run answered 423, reads kept working; released");
  }
  std::string d;
  for (const auto& p : problems) d += (d.empty() ? "" : "; ") + p;
  co_return outcome(CheckStatus::fail, d);
}

// Maps a plan key to its check. The last line is reached for "run" and for any key without a line
// of its own, so a new check needs its line above it.
asio::awaitable<CheckOutcome> run_check(const std::string& key, Context& ctx) {
  if (key == "info") co_return co_await check_info(ctx);
  if (key == "doctor") co_return co_await check_doctor(ctx);
  if (key == "files") co_return co_await check_files(ctx);
  if (key == "screenshot") co_return co_await check_screenshot(ctx);
  if (key == "clip") co_return co_await check_clip(ctx);
  if (key == "voice") co_return co_await check_voice(ctx);
  if (key == "stream") co_return co_await check_stream(ctx);
  if (key == "kill") co_return co_await check_kill(ctx);
  co_return co_await check_run(ctx);
}

// Tells the user beforehand how many approvals to expect, so that someone can be at the peer. It
// needs the caller and the system that check_info stored, so run_checks calls it after that check.
asio::awaitable<void> print_forecast(Context& ctx, const std::vector<std::string>& plan) {
  bj::value policy;
  try {
    policy = co_await ctx.client.get_json("/v1/policy", {}, client::kShortLimit);
  } catch (const std::exception&) {
    policy = nullptr;
  }
  // The forecast is only a help: without the policy a remark is printed and the checks go on.
  if (policy.is_null()) {
    say(fmt::format("  (could not read {}'s access policy, so the number of approvals is unknown)", ctx.peer()));
    co_return;
  }
  auto groups = forecast_approvals(policy, ctx.caller, plan, ctx.peer_os);
  if (groups.empty()) {
    say(fmt::format("  {} will not need anyone to approve anything for these checks.", ctx.peer()));
  }
  for (const auto& g : groups) {
    // Only scopes in mode ask lead to prompts. For the other groups no person is asked, so their
    // checks are announced as blocked.
    if (g.mode == "ask") {
      say(fmt::format("  expect up to {} approval prompt(s) on {} for scope {} ({}). Approve each with `j8 approvals "
                      "approve <id>` there; the id is printed here when it arrives.",
                      g.count, ctx.peer(), g.scope, joined(g.checks)));
    } else {
      say(fmt::format("  {}'s policy is {} for scope {}: {} will be reported blocked.", ctx.peer(), g.mode, g.scope,
                      joined(g.checks)));
    }
  }
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The format yields 20 characters and a terminator for a four-digit year, which fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Runs the plan in order, one check at a time, since they share the context and some depend on
// earlier ones. The report gets one entry for each key, skipped checks included.
asio::awaitable<void> run_checks(Context& ctx, const std::vector<std::string>& plan, SelftestReport& report) {
  auto start = Clock::now();
  say(fmt::format("j8 selftest: {} -> {} ({}); checks: {}", report.local.name, report.peer.name, report.profile,
                  joined(plan)));
  bool info_ok = true;
  for (const auto& key : plan) {
    // After a failed info the rest is entered as skipped without being run, which saves waiting
    // for each one's time limit on a peer that does not answer.
    if (key != "info" && !info_ok) {
      report.checks.push_back(
          make_check(key, key, outcome(CheckStatus::skip, "the peer did not answer the first check"), 0));
      continue;
    }
    auto t = Clock::now();
    CheckOutcome o;
    try {
      o = co_await run_check(key, ctx);
    } catch (const std::exception& e) {
      // An exception that escapes a check becomes its failed result, so the checks after it still
      // run.
      o = outcome(CheckStatus::fail, fmt::format("{}: {}", key, error_chain(e)));
    }
    auto c = make_check(key, key, std::move(o), ms_since(t));
    say(progress_line(c));
    if (key == "info") {
      // A warning, such as an engaged kill switch, still counts as an answer; only a failure stops
      // the rest.
      info_ok = c.status != CheckStatus::fail;
      if (info_ok) co_await print_forecast(ctx, plan);
    }
    report.checks.push_back(std::move(c));
  }
  // Printed only when the plan has no run check, as that one does the cleanup and reports
  // remaining files itself.
  if (!ctx.leftover.empty() && std::find(plan.begin(), plan.end(), "run") == plan.end()) {
    say(fmt::format("note: test files were left in the home folder on {}: {}", ctx.peer(), joined(ctx.leftover)));
  }
  // Filled in at the end from what check_info stored; question marks remain when it got no answer.
  report.peer.name = ctx.client.name;
  report.peer.os = ctx.peer_os;
  report.peer.version = text_of(member(ctx.info, "version"), "?");
  report.duration_ms = ms_since(start);
}

void print_report(const SelftestReport& r, bool as_json) {
  // The JSON form holds the report alone. The text form adds a summary meant for sharing, which
  // goes through redact_home_paths.
  std::string out = as_json ? json::write_pretty(selftest_report_json(r)) + "\n"
                            : print_selftest_report(r) + "\nShare this summary:\n" + redact_home_paths(r) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

}  // namespace selftest

boost::asio::awaitable<void> selftest_command(cli::SelftestArgs args) {
  using namespace selftest;
  auto plan = plan_checks(args.include, args.full);
  auto started = Clock::now();
  SelftestReport report;
  report.peer = HostFacts{args.peer, "?", "?"};
  report.local = HostFacts{"this machine", "linux", std::string(cli::kVersion)};
  report.profile = args.full ? "full" : "quick";
  report.started_at = utc_now();
  try {
    // Asks this machine's own daemon for the name. Without it the HOSTNAME variable is used, and
    // failing that the words set above remain.
    report.local.name = (co_await client::DaemonClient::local()).name;
  } catch (const std::exception&) {
    if (const char* h = std::getenv("HOSTNAME"); h && *h) report.local.name = h;
  }
  std::optional<client::DaemonClient> peer;
  try {
    peer = co_await client::for_device(args.peer);
  } catch (const std::exception& e) {
    // An unknown peer still yields a full report: a failed first entry with advice, and the other
    // planned checks as skipped. So the output has the same form, and the command ends with status
    // 1 below.
    auto c = make_check("info", "peer answers",
                        CheckOutcome{CheckStatus::fail, fmt::format("cannot find {}: {}", args.peer, error_chain(e)),
                                     "`j8 devices` lists the devices on your tailnet; the peer must be online and run "
                                     "`j8 daemon`.",
                                     nullptr},
                        ms_since(started));
    say(progress_line(c));
    report.checks.push_back(std::move(c));
    for (const auto& k : plan) {
      if (k == "info") continue;
      report.checks.push_back(make_check(k, k, CheckOutcome{CheckStatus::skip, "peer not reachable", {}, nullptr}, 0));
    }
    report.duration_ms = ms_since(started);
  }
  if (peer) {
    // The folder is made only once a peer is found, so the failure path above leaves nothing to
    // remove.
    auto folder = make_run_folder(selftest_user_folder(stdfs::temp_directory_path()), new_run_id);
    Context ctx{*peer, folder.run_id, folder.path};
    ctx.keep_dir = args.keep_dir;
    ctx.kill_wait = args.kill_wait;
    ctx.file_mb = args.file_mb;
    ctx.allow_kill_test = args.allow_kill_test;
    // The exception is held back so that the work folder is removed first, then thrown on.
    // Failures of single checks do not come this way, as run_checks turns them into results.
    std::exception_ptr failed;
    try {
      co_await run_checks(ctx, plan, report);
    } catch (...) {
      failed = std::current_exception();
    }
    std::error_code ec;
    // The error code form does not throw on a file error, so a failed removal cannot hide the
    // outcome of the checks.
    stdfs::remove_all(folder.path, ec);
    if (failed) std::rethrow_exception(failed);
  }
  print_report(report, args.json);
  // Thrown after the report is printed, so scripts get exit status 1 and the reader still sees the
  // results.
  if (any_failed(report)) throw CommandExit{1};
}

}  // namespace j8::commands
