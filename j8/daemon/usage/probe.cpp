/*
 * Asks a locally installed agent program for its account and usage limits, and turns each way this
 * can go wrong into a ProbeFailure with text for a person. Claude Code is run as a child that
 * takes JSON lines on stdin; a reader thread parses its output into a bounded queue, and the probe
 * takes answers from it until a deadline. Codex is reached through an AppServerClient that an
 * injected starter creates, one request after another. Both probes do their talking inside a
 * lambda, so that its returns all lead to the same cleanup, which kills the child's process tree.
 */
#include "j8/daemon/usage/probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/json/member.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "remote/shared/j8-agentkit/src/readers/jsonrpc.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// 8 MiB. It bounds both a complete line and the unfinished text held while waiting for a newline.
constexpr std::size_t kMaxLine = 8'388'608;  // newline included
// The agent cannot make us hold more than this many parsed answers: the
// reader waits while the probe has not taken them.
constexpr std::size_t kQueueCapacity = 64;

// Parsed output lines of one child, handed from its reader thread.
class LineQueue {
 public:
  // False once the taker has gone.
  bool push(bj::value v) {
    // Blocks while the queue is full. The taker has to call close when it stops taking, or a
    // reader waiting here would never wake.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < kQueueCapacity || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Called by the reader when no more lines will come. Items already queued stay available to
  // take.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Called by the taker. It releases a reader blocked in push and makes later pushes return false.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  enum class Took { value, timeout, ended };
  // Hands out queued items before it reports the end, so answers printed just before the child
  // exits are not lost. An item that is already waiting is returned even when the deadline has
  // passed.
  Took take(Clock::time_point deadline, bj::value& out) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || ended_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      // Wakes a reader that waits for room. Both sides share one condition variable, which is why
      // the notifications go to all waiters.
      cv_.notify_all();
      return Took::value;
    }
    return ended_ ? Took::ended : Took::timeout;
  }

 private:
  mutable std::mutex mu_;
  // Guarded by mu_, like the deque and the flags: ended_ is set from the reader's side, closed_
  // from the taker's.
  std::condition_variable cv_;
  std::deque<bj::value> items_;
  bool ended_ = false, closed_ = false;
};

// Reads JSON lines until the output ends, a line is too long, a read fails
// or the taker closes the queue.
void queue_lines(int fd, std::shared_ptr<LineQueue> q) {
  // Holds the bytes not yet split into lines. This function owns fd and closes it at the end, and
  // it shares ownership of the queue.
  std::string buf;
  char chunk[65536];
  bool stop = false;
  while (!stop && !q->closed()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout makes the loop look at closed() again even while the child prints
    // nothing; a blocking read could hold up the join in the probe.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output. Text left in buf without a newline is dropped, as only
    // complete lines are parsed.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      // The newline itself counts, hence the plus one.
      if (nl - start + 1 > kMaxLine) {
        stop = true;
        break;
      }
      boost::system::error_code ec;
      bj::value v = bj::parse(std::string_view(buf).substr(start, nl - start), ec);
      start = nl + 1;
      // A line that is not valid JSON is skipped and reading goes on; only a closed queue stops
      // the loop here.
      if (!ec && !q->push(std::move(v))) {
        stop = true;
        break;
      }
    }
    // Removes the consumed lines in one go, leaving at most one unfinished line.
    buf.erase(0, start);
    // With this many bytes and no newline yet, the line would be over the limit even if the
    // newline came next.
    if (buf.size() >= kMaxLine) stop = true;
  }
  ::close(fd);
  q->end();
}

using j8::json::member;

// Accepts a null pointer, so the result of a member lookup can be passed straight in. Missing,
// non-string and blank values all become none.
std::optional<std::string> trimmed_text(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(text::trim_white_space(std::string_view(v->as_string())));
  if (t.empty()) return std::nullopt;
  return t;
}

ProbeFailure failed(std::string message) { return {LimitCheckState::probe_failed, std::move(message)}; }

// A control response's id and its outcome: the success's own response, or
// an error text.
struct ControlAnswer {
  // Stays empty when the response has no string id, and then matches neither request of the probe.
  std::string id;
  // The alternative held is the verdict: a JSON value means success, a string means an error.
  std::variant<bj::value, std::string> outcome;
};
// Expects the outer "response" object to hold the id, the subtype and, on success, another
// "response" with the payload. A success without a payload gives JSON null, and anything other
// than "success" counts as an error, with the text "error" if none is given.
ControlAnswer control_answer(const bj::value& v) {
  const bj::value* r = member(v, "response");
  const bj::value response = r ? *r : bj::value(nullptr);
  ControlAnswer a;
  if (const auto* id = member(response, "request_id"); id && id->is_string()) a.id = std::string(id->as_string());
  const auto* subtype = member(response, "subtype");
  if (subtype && subtype->is_string() && subtype->as_string() == "success") {
    const auto* inner = member(response, "response");
    a.outcome = inner ? *inner : bj::value(nullptr);
  } else {
    auto e = trimmed_text(member(response, "error"));
    a.outcome = e ? *e : std::string("error");
  }
  return a;
}

std::string_view reason_of(int error) {
  switch (error) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return "other error";
  }
}

}  // namespace

// Sorts an error by words found in its lower-cased text. The unsupported words are tested first,
// so a text such as "unknown request, please login" is reported as unsupported and not as signed
// out. Whatever matches neither list is quoted in its original case, cut to 120 characters.
ProbeFailure classify_claude_usage_error(std::string_view error) {
  const std::string lower = text::ascii_lowercase(error);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (any({"unknown", "unsupported", "not supported", "unrecognized", "invalid subtype"})) {
    return {LimitCheckState::unsupported,
            "This Claude Code does not support the usage report yet. Limits will show once a run of this account "
            "reports them."};
  }
  if (any({"login", "authenticat", "sign in", "signed in", "not logged"})) {
    return {LimitCheckState::signed_out,
            "Claude Code is not signed in with this account. Run `claude` in a terminal once to sign in."};
  }
  return failed(fmt::format("Claude Code could not read its usage ({}).", text::first_chars(error, 120)));
}

std::variant<ClaudeUsageReading, ProbeFailure> probe_claude_usage(const std::filesystem::path& program,
                                                                  const std::optional<std::string>& version_text,
                                                                  const agentkit::EnvPairs& env_pairs,
                                                                  const std::vector<std::string>& env_remove,
                                                                  const std::optional<std::string>& path,
                                                                  std::chrono::nanoseconds time_limit) {
  // Checked before a process is started. A version text that cannot be parsed does not stop the
  // probe; the program then gets to answer for itself.
  if (version_text) {
    if (auto v = agentkit::parse_version(*version_text); v && !v->at_least(kClaudeUsageMinimum)) {
      return ProbeFailure{LimitCheckState::unsupported,
                          fmt::format("Claude Code {} is older than {}, which is the first version that can report "
                                      "its usage without a prompt. Update it to see limits here.",
                                      *version_text, kClaudeUsageMinimum)};
    }
  }
  agentkit::RunSpec spec;
  spec.program = program;
  spec.args = {"-p", "--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
               "--no-session-persistence"};
  spec.env = env_pairs;
  spec.path = path;
  std::error_code ec;
  // The child runs in the temporary directory instead of the daemon's own working directory.
  spec.cwd = std::filesystem::temp_directory_path(ec);
  if (ec) spec.cwd = "/tmp";
  process::Child child;
  try {
    child = agentkit::spawn_agent_child(spec, env_remove);
  } catch (const process::SpawnError& e) {
    return failed(fmt::format("Claude Code could not be started ({}).", reason_of(e.error())));
  }
  if (child.stdin_fd() < 0) {
    agentkit::kill_process_tree(child);
    return failed("no stdin");
  }
  if (child.stdout_fd() < 0) {
    agentkit::kill_process_tree(child);
    return failed("no stdout");
  }
  auto queue = std::make_shared<LineQueue>();
  // The reader takes over the stdout descriptor and its own reference to the queue. From here on
  // the thread has to be joined before the function returns, which the cleanup at the end does.
  std::thread reader(queue_lines, child.take_stdout(), queue);

  auto outcome = [&]() -> std::variant<ClaudeUsageReading, ProbeFailure> {
    // The first request brings the account details, the second the limits. The ids tell the two
    // answers apart, so they may arrive in either order.
    bj::object init{{"type", "control_request"}, {"request_id", "j8-init"},
                    {"request", bj::object{{"subtype", "initialize"}}}};
    bj::object usage{{"type", "control_request"}, {"request_id", "j8-usage"},
                     {"request", bj::object{{"subtype", "get_usage"}, {"skip_behaviors", true}}}};
    const std::string lines = j8::json::write_compact(init) + "\n" + j8::json::write_compact(usage) + "\n";
    // Both requests are written together before any answer is read. A true result here means that
    // the write failed.
    if (j8::fs::write_all(child.stdin_fd(), lines)) return failed("Claude Code closed its input before it answered.");
    // The time limit starts once the requests are written and covers the whole wait, not each
    // line.
    const auto deadline = Clock::now() + time_limit;
    std::optional<bj::value> initialized;
    std::optional<std::variant<bj::value, std::string>> answer;
    while (!answer) {
      bj::value v;
      switch (queue->take(deadline, v)) {
        case LineQueue::Took::timeout: {
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
          // Whole seconds round down, so a limit of 500 ms would read as 0 s; the message says at
          // least 1.
          return failed(fmt::format("Claude Code did not report its usage within {} s.", std::max<long long>(secs, 1)));
        }
        case LineQueue::Took::ended:
          return failed("Claude Code exited before it reported its usage.");
        case LineQueue::Took::value:
          break;
      }
      const auto* type = member(v, "type");
      // The stream can carry other messages too, and they are passed over.
      if (!type || !type->is_string() || type->as_string() != "control_response") continue;
      ControlAnswer a = control_answer(v);
      if (a.id == "j8-init") {
        // A failed initialize is not fatal: the account details stay empty and the loop still
        // waits for the usage answer.
        if (auto* ok = std::get_if<bj::value>(&a.outcome)) initialized = std::move(*ok);
      } else if (a.id == "j8-usage") {
        answer = std::move(a.outcome);
      }
    }
    // The usage answer may come first. The account details then get a short extra wait of 200 ms
    // for the next line, and the probe goes on without them if none arrives.
    if (!initialized) {
      for (;;) {
        bj::value v;
        if (queue->take(Clock::now() + std::chrono::milliseconds(200), v) != LineQueue::Took::value) break;
        const auto* r = member(v, "response");
        if (!r) continue;
        const auto* id = member(*r, "request_id");
        const auto* subtype = member(*r, "subtype");
        if (id && id->is_string() && id->as_string() == "j8-init" && subtype && subtype->is_string() &&
            subtype->as_string() == "success") {
          if (const auto* inner = member(*r, "response")) initialized = *inner;
          break;
        }
      }
    }
    if (auto* error = std::get_if<std::string>(&*answer)) return classify_claude_usage_error(*error);
    ClaudeUsageReading reading;
    const bj::value account = initialized ? (member(*initialized, "account") ? *member(*initialized, "account")
                                                                             : bj::value(nullptr))
                                          : bj::value(nullptr);
    reading.email = trimmed_text(member(account, "email"));
    reading.organization = trimmed_text(member(account, "organization"));
    reading.api_provider = trimmed_text(member(account, "apiProvider"));
    const auto subscription = trimmed_text(member(account, "subscriptionType"));
    // "none" is what a signed-out Claude Code reports as its token source.
    auto source_named = [&](std::string_view name) {
      auto t = trimmed_text(member(account, name));
      return t && *t != "none";
    };
    // One sign is enough: an email, a subscription, or a token or key source other than "none".
    reading.signed_in = reading.email || subscription || source_named("tokenSource") || source_named("apiKeySource");
    reading.limits = read_claude_usage(std::get<bj::value>(*answer));
    // The plan named in the usage answer is preferred, and the account's subscription only fills a
    // gap.
    if (!reading.limits.plan_raw) reading.limits.plan_raw = subscription;
    return reading;
  }();

  // The order lets the join finish. Killing the tree ends the output, and closing the queue frees
  // a reader that is stuck in push on a full queue.
  agentkit::kill_process_tree(child);
  queue->close();
  child.close_stdin();
  reader.join();
  return outcome;
}

namespace {

// The stage is named only in the timeout text; a JSON-RPC error shows its code instead. An encode
// error falls through to the general sentence at the end.
std::string codex_failure_text(const AppServerError& e, std::string_view stage) {
  switch (e.kind) {
    case AppServerError::Kind::start:
      return "Codex could not be started to read usage.";
    case AppServerError::Kind::timeout:
      return fmt::format("Codex did not answer the {} request in time.", stage);
    case AppServerError::Kind::ended:
      return "Codex exited before it could report usage.";
    case AppServerError::Kind::rpc:
      return fmt::format("Codex could not read usage (JSON-RPC {}).", e.code);
    case AppServerError::Kind::encode:
      break;
  }
  return "Codex could not be reached to read usage.";
}

}  // namespace

std::variant<CodexUsageReading, ProbeFailure> probe_codex_usage(const AppServerStarter& start,
                                                                const std::filesystem::path& program,
                                                                const std::optional<std::filesystem::path>& codex_home,
                                                                const agentkit::EnvPairs& env_pairs,
                                                                const std::optional<std::string>& path,
                                                                std::chrono::nanoseconds time_limit) {
  agentkit::RunSpec spec = agentkit::codex_app_server_command(program, time_limit);
  spec.path = path;
  spec.env = env_pairs;
  // Added after the caller's pairs, and only when a home is given.
  if (codex_home) spec.env.emplace_back("CODEX_HOME", codex_home->string());
  std::error_code ec;
  spec.cwd = std::filesystem::temp_directory_path(ec);
  if (ec) spec.cwd = "/tmp";
  // An empty starter is reported like a failed start, as calling an empty std::function would
  // throw.
  if (!start) return failed(codex_failure_text({AppServerError::Kind::start}, "start"));
  auto started = start(spec);
  if (auto* e = std::get_if<AppServerError>(&started)) return failed(codex_failure_text(*e, "start"));
  std::unique_ptr<AppServerClient> client = std::move(std::get<std::unique_ptr<AppServerClient>>(started));

  auto outcome = [&]() -> std::variant<CodexUsageReading, ProbeFailure> {
    using namespace std::chrono_literals;
    // The caps apply to each request, not to the probe as a whole. With a time limit of 20 s,
    // initialize gets 15 s and each later request 10 s, so the probe can take 45 s; with 8 s, each
    // request gets 8 s.
    const auto init_limit = std::min<std::chrono::nanoseconds>(time_limit, 15s);
    const auto limit = std::min<std::chrono::nanoseconds>(time_limit, 10s);
    bj::object params{{"clientInfo", agentkit::app_server_client_info()}, {"capabilities", bj::object{}}};
    auto init = client->request("initialize", params, init_limit);
    if (auto* e = std::get_if<AppServerError>(&init)) return failed(codex_failure_text(*e, "initialize"));
    // The handshake has to be complete before the account requests: the initialize answer first,
    // then this notification.
    if (auto e = client->notify("initialized", nullptr)) return failed(codex_failure_text(*e, "initialize"));
    auto account = client->request("account/read", bj::object{}, limit);
    if (auto* e = std::get_if<AppServerError>(&account)) return failed(codex_failure_text(*e, "account"));
    CodexUsageReading reading;
    const auto* a = member(std::get<bj::value>(account), "account");
    // No account object is a valid reading and not a failure; it goes back without limits or
    // usage.
    if (!a || !a->is_object()) return reading;
    const auto* type = member(*a, "type");
    reading.account_kind = !type || !type->is_string()        ? CodexAccountKind::other
                           : type->as_string() == "apiKey"     ? CodexAccountKind::api_key
                           : type->as_string() == "chatgpt"    ? CodexAccountKind::chatgpt
                                                               : CodexAccountKind::other;
    // Limits are asked for only with a ChatGPT account. An API key account returns with just its
    // kind.
    if (reading.account_kind != CodexAccountKind::chatgpt) return reading;
    reading.plan_type = trimmed_text(member(*a, "planType"));
    reading.email = trimmed_text(member(*a, "email"));
    auto limits = client->request("account/rateLimits/read", nullptr, limit);
    // Without the limits the probe fails, even though the account is already known.
    if (auto* e = std::get_if<AppServerError>(&limits)) return failed(codex_failure_text(*e, "rate limits"));
    reading.limits = read_codex_rate_limits_answer(std::get<bj::value>(limits));
    if (!reading.limits->plan_raw) reading.limits->plan_raw = reading.plan_type;
    auto usage = client->request("account/usage/read", nullptr, limit);
    // The usage summary is optional: an error here is dropped and the reading keeps its limits.
    if (auto* u = std::get_if<bj::value>(&usage)) reading.usage = agentkit::read_codex_usage_summary(*u);
    return reading;
  }();
  // Reached from each return in the lambda, so the started server does not outlive the probe.
  client->kill_child_tree();
  return outcome;
}

namespace {

// Adapts the agent kit's client, which throws its errors, to the interface used here, which
// returns them. Only the kit's own AppServerError is translated; other exceptions pass through.
class KitAppServer final : public AppServerClient {
 public:
  explicit KitAppServer(std::unique_ptr<agentkit::AppServerClient> c) : c_(std::move(c)) {}

  std::variant<bj::value, AppServerError> request(std::string_view method, const bj::value& params,
                                                  std::chrono::nanoseconds limit) override {
    try {
      // The kit takes milliseconds, so a finer limit is cut down: 1500 microseconds become 1 ms.
      return c_->request(method, params, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    } catch (const agentkit::AppServerError& e) {
      return error_of(e);
    }
  }

  std::optional<AppServerError> notify(std::string_view method, const bj::value& params) override {
    try {
      c_->notify(method, params);
    } catch (const agentkit::AppServerError& e) {
      return error_of(e);
    }
    // None means that the notification went out without an error.
    return std::nullopt;
  }

  void kill_child_tree() override { c_->kill_child_tree(); }

 private:
  // An exit and an I/O error are both reported as ended, since either way the server can no longer
  // answer. Only an rpc error carries a code.
  static AppServerError error_of(const agentkit::AppServerError& e) {
    using K = agentkit::AppServerError::Kind;
    switch (e.kind()) {
      case K::start: return {AppServerError::Kind::start};
      case K::timeout: return {AppServerError::Kind::timeout};
      case K::rpc: return {AppServerError::Kind::rpc, e.code()};
      case K::exited:
      case K::io: break;
    }
    return {AppServerError::Kind::ended};
  }

  std::unique_ptr<agentkit::AppServerClient> c_;
};

}  // namespace

// The starter probe_codex_usage can be given to run a real server. Whatever kind the kit reports
// while starting, the caller sees a start error, so a timeout at this point is not told apart.
AppServerStarter kit_app_server_starter() {
  return [](const agentkit::RunSpec& spec) -> std::variant<std::unique_ptr<AppServerClient>, AppServerError> {
    try {
      return std::make_unique<KitAppServer>(agentkit::AppServerClient::start(spec));
    } catch (const agentkit::AppServerError&) {
      return AppServerError{AppServerError::Kind::start};
    }
  };
}

}  // namespace j8::daemon::usage
