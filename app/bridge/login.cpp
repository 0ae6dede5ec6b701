/*
 * Signs in to an account by running the j8 tool as a child process and turning its JSON output
 * lines into events for the caller. login_start launches the child and a reader coroutine; output
 * lines, typed codes, cancellation and the grace timer all arrive in one inbox that only this
 * coroutine reads, so the loop state and the child's stdin have a single owner. The slot holds the
 * current sign-in, and its mutex guards the pointer. When its loop ends, the reader kills the
 * process group, waits briefly for the child and then wakes end_sign_in.
 */
#include "app/bridge/login.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "app/core/program.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kOutputLimit = 1 << 20;
constexpr auto kGrace = 3s;
constexpr auto kExitWait = 5s;

struct Line {
  std::string text;
};
struct OutputEnd {};
struct Code {
  std::string digits;
};
// Queued by cancel() behind whatever already waits in the inbox; the cancelled flag is what takes
// effect at once.
struct Cancel {};
// Carries the number of the signed_in event that started the timer, so a timer overtaken by a
// later signed_in is ignored.
struct GraceOver {
  std::uint64_t generation;
};
using Input = std::variant<Line, OutputEnd, Code, Cancel, GraceOver>;

}  // namespace

// Shared by the slot, the reader and whoever waits in end_sign_in, so it outlives its removal from
// the slot.
struct SignIn {
  std::shared_ptr<async::Channel<Input>> inbox = std::make_shared<async::Channel<Input>>();
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  void cancel() {
    cancelled = true;
    (void)inbox->try_send(Cancel{});
  }
  // Closing the inbox makes later sends from the output reader or a timer fail. Setting done under
  // the mutex keeps a waiter from missing the wake-up between its check and its sleep.
  void finish() {
    ended = true;
    inbox->close();
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  }
};

namespace {

constexpr std::string_view kEvents[] = {"code_needed", "code_rejected", "signed_in", "waiting_for_approval",
                                        "approved",    "expired",       "failed"};

bool is_final(std::string_view e) { return e == "approved" || e == "expired" || e == "failed"; }

asio::awaitable<void> read_output(int fd, std::shared_ptr<async::Channel<Input>> inbox) {
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, fd);
  // The buffer's cap bounds a single line: 1 MiB without a newline makes the read fail, which ends
  // the output like end of file does.
  asio::streambuf buf(kOutputLimit);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(out, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    total += n;
    // Bytes that are not UTF-8 end the reading; the loop then sees OutputEnd, as if the child had
    // closed its output.
    if (!text::is_valid_utf8(line)) break;
    if (!inbox->try_send(Line{std::move(line)})) co_return;
    // Bounds the whole output too. The line that reaches the limit has already been passed on.
    if (total >= kOutputLimit) break;
  }
  (void)inbox->try_send(OutputEnd{});
}

asio::awaitable<void> grace_timer(std::shared_ptr<async::Channel<Input>> inbox, std::uint64_t generation) {
  auto sleeping = async::sleep_for(kGrace);
  co_await std::move(sleeping);
  (void)inbox->try_send(GraceOver{generation});
}

// Builds the outgoing event from known fields only; the tool's own failure text is reduced to a
// kind and not forwarded.
json::value login_event(std::string_view event, const json::object& line) {
  json::object e{{"event", event}};
  if (event == "code_rejected") {
    std::uint64_t left = 0;
    if (const json::value* t = line.if_contains("tries_left")) {
      // Accepts any JSON number form that is a whole, non-negative count: 3 and 3.0 give 3, while
      // 2.5, -1 or a missing field give 0. The cap below turns 50 into 10.
      if (t->is_uint64()) left = t->get_uint64();
      else if (t->is_int64() && t->get_int64() >= 0) left = static_cast<std::uint64_t>(t->get_int64());
      else if (t->is_double() && t->get_double() >= 0 && t->get_double() == static_cast<double>(static_cast<std::uint64_t>(t->get_double())))
        left = static_cast<std::uint64_t>(t->get_double());
    }
    e["tries_left"] = std::min<std::uint64_t>(left, 10);
  } else if (event == "failed") {
    const json::value* m = line.if_contains("message");
    e["kind"] = classify_login_failure(m && m->is_string() ? std::string_view(m->get_string()) : std::string_view());
  }
  return e;
}

asio::awaitable<void> login_reader(std::shared_ptr<SignIn> sign_in, process::Child child, Channel events) {
  auto inbox = sign_in->inbox;
  int in = child.take_stdin();
  // Safe to call twice: the -1 also makes a code that arrives later be dropped instead of written
  // to a closed descriptor.
  auto close_in = [&] {
    if (in >= 0) ::close(in);
    in = -1;
  };
  auto wait_exit = [&](std::chrono::seconds limit) -> asio::awaitable<void> {
    auto waiting = async::with_timeout(limit, child.async_wait());
    (void)co_await std::move(waiting);
  };
  bool finished = false, signed_in = false;
  std::uint64_t generation = 0;
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, read_output(child.take_stdout(), inbox));
  for (bool over = false; !over;) {
    auto receiving = inbox->receive();
    std::optional<Input> input = co_await std::move(receiving);
    if (!input || std::holds_alternative<Cancel>(*input)) break;
    if (auto* g = std::get_if<GraceOver>(&*input)) {
      if (g->generation == generation) break;
      continue;
    }
    if (auto* c = std::get_if<Code>(&*input)) {
      if (in >= 0) {
        std::string line = c->digits + "\n";
        (void)!::write(in, line.data(), line.size());
      }
      continue;
    }
    if (std::holds_alternative<OutputEnd>(*input)) {
      // The output can end before the process does, so the exit gets up to 5 s. "stopped" is
      // reported only if no signed_in or final event came first and nobody cancelled.
      auto waiting = wait_exit(kExitWait);
      co_await std::move(waiting);
      if (!finished && !sign_in->cancelled) events.send(json::object{{"event", "failed"}, {"kind", "stopped"}});
      break;
    }
    std::string_view text = text::trim_white_space(std::get<Line>(*input).text);
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    const json::value* ev = o ? o->if_contains("event") : nullptr;
    if (!ev || !ev->is_string()) continue;
    std::string_view name = ev->get_string();
    if (std::find(std::begin(kEvents), std::end(kEvents), name) == std::end(kEvents)) continue;
    // The flag is set before Cancel is queued, so lines still ahead of it in the inbox produce no
    // event.
    if (sign_in->cancelled) break;
    if (name == "signed_in" || is_final(name)) finished = true;
    if (name == "signed_in") {
      signed_in = true;
      events.send(login_event(name, *o));
      // After signed_in the child has 3 s to end by itself. A second signed_in raises the
      // generation from 1 to 2, so the first timer no longer matches and the wait starts anew.
      async::spawn(ex, grace_timer(inbox, ++generation));
    } else if (!signed_in) {
      events.send(login_event(name, *o));
      if (is_final(name)) {
        // Ending the child's input before waiting lets a tool that still reads codes see end of
        // file.
        close_in();
        auto waiting = wait_exit(kExitWait);
        co_await std::move(waiting);
        over = true;
      }
    } else if (is_final(name)) {
      // Once signed_in was sent, a final event only ends the loop and is not reported.
      over = true;
    }
  }
  close_in();
  // Set before the reaping below, which can take 2 s with the inbox still open, so login_code
  // refuses codes meanwhile.
  sign_in->ended = true;
  child.kill_group(SIGKILL);
  auto reaping = async::with_timeout(2s, child.async_wait());
  (void)co_await std::move(reaping);
  sign_in->finish();
}

}  // namespace

bool valid_signin_address(std::string_view a) {
  std::size_t at = a.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  if (domain.empty() || domain.size() > 255 || domain.find('@') != std::string_view::npos) return false;
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.')) return false;
  if (a.ends_with('.') || a.starts_with('-')) return false;
  for (unsigned char c : a) {
    if (c < 0x21 || c > 0x7E) return false;
    if (std::string_view("\"'\\<>(),;:[]`").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// The first match wins, so order matters: a text with both "too many times" and "expired" gives
// too_many_codes. Matching is on lower-cased text, and an empty message gives "failed".
std::string classify_login_failure(std::string_view message) {
  std::string m = text::unicode_lower(message);
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("cannot reach") || has("did not finish the sign-in") || has("sign-in did not finish")) return "unreachable";
  if (has("not set up")) return "not_set_up";
  if (has("limiting")) return "busy";
  if (has("too many times")) return "too_many_codes";
  if (has("expired")) return "expired";
  if (has("removed from the account")) return "removed";
  if (has("does not verify") || has("could not be verified")) return "untrusted";
  return "failed";
}

void login_start(SignInSlot& slot, std::string email, Channel events) {
  if (!valid_signin_address(email)) throw CommandError("bad_email", "that does not look like an email address");
  auto program = j8_program();
  if (!program)
    throw CommandError("not_found",
                       "the j8 command line tool is not bundled with this build and is not installed on this machine.");
  // The address and the program were checked first, so a refusal there leaves a running sign-in
  // alone. From here on the old one is given up, even if the spawn fails.
  std::shared_ptr<SignIn> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::move(slot.current);
  }
  if (old) old->cancel();
  process::SpawnOptions o;
  o.argv = {program->string(), "account", "signin", "--email=" + email, "--json"};
  o.env_changes["J8_JOIN_CODE"] = std::nullopt;
  o.in = process::Stdio::Pipe;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Null;
  process::Child child;
  try {
    child = process::spawn(o);
  } catch (const std::exception& e) {
    throw CommandError("spawn", e.what());
  }
  if (child.stdout_fd() < 0) {
    child.kill_group(SIGKILL);
    throw CommandError("spawn", "no output from j8");
  }
  auto sign_in = std::make_shared<SignIn>();
  async::spawn(login_reader(sign_in, std::move(child), std::move(events)));
  std::shared_ptr<SignIn> replaced;
  {
    std::lock_guard lock(slot.mutex);
    // Another login_start may have filled the slot during the spawn; the one stored last stays and
    // the other is cancelled.
    replaced = std::exchange(slot.current, sign_in);
  }
  if (replaced) replaced->cancel();
}

void login_code(SignInSlot& slot, std::string_view code) {
  if (code.size() > 64) throw CommandError("bad_code", "the code is 6 digits");
  std::string digits;
  for (std::size_t i = 0; i < code.size();) {
    std::size_t at = i;
    char32_t c = text::decode_utf8_at(code, i);
    // White space and hyphens are dropped, so "123-456" and "123 456" both become "123456". Other
    // characters are kept whole and fail the digit check.
    if (text::is_white_space(c) || c == U'-') continue;
    digits.append(code.substr(at, i - at));
  }
  bool six = digits.size() == 6;
  for (char c : digits) six = six && c >= '0' && c <= '9';
  if (!six) throw CommandError("bad_code", "the code is 6 digits");
  std::lock_guard lock(slot.mutex);
  if (!slot.current) throw CommandError("no_signin", "there is no sign-in waiting for a code");
  if (slot.current->ended || !slot.current->inbox->try_send(Code{digits}))
    throw CommandError("no_signin", "the sign-in has ended");
}

void login_cancel(SignInSlot& slot) {
  std::shared_ptr<SignIn> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::move(slot.current);
  }
  if (old) old->cancel();
}

// Blocks the calling thread for up to limit, so the reader needs another thread to make progress.
// Returns on timeout as well, without telling the two apart.
void end_sign_in(SignInSlot& slot, std::chrono::milliseconds limit) {
  std::shared_ptr<SignIn> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::move(slot.current);
  }
  if (!old) return;
  old->cancel();
  std::unique_lock lock(old->done_mutex);
  old->done_cv.wait_for(lock, limit, [&] { return old->done; });
}

}  // namespace j8::app::bridge
