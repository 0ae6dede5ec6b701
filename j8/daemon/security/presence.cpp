/*
 * Gets a person at the machine to confirm a change and turns the answer into a pass or an
 * ApiError. ask_presence() waits for the single screen lock, then hands it with the verifier call
 * to a VerifierJob on a blocking thread and waits for that job's event. The job and the requester
 * share their state through shared pointers, because either may end first. require_presence()
 * throws on a refusal; confirm_presence_audited() writes the decision to the audit log before it
 * throws.
 */
#include "j8/daemon/security/presence.hpp"

#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/escape.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/record.hpp"
#include "platform/machine_kind.hpp"

namespace j8::daemon::security {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPresenceLog = "j8::daemon::presence";
constexpr std::size_t kChangeBytes = 600;
constexpr std::size_t kRequesterBytes = 128;
constexpr std::size_t kAuditArgsBytes = 2000;

// Cuts before escaping, so an escape sequence is never split. The limit counts raw bytes: the
// result can be longer through the escapes and the added dots.
std::string cut_escaped(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text::escape_untrusted(text);
  std::string cut(text::cut_at_char_boundary(text, max));
  cut += "...";
  return text::escape_untrusted(cut);
}

// Leaves a text that ends in the cut mark alone. Otherwise "open the port. " becomes "open the
// port", so that the prompt's own full stop is not doubled.
void drop_trailing_dots_and_blanks(std::string& s) {
  if (s.ends_with("...")) return;
  while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

// The reason is set in mid-sentence and followed by a full stop, so it must not bring its own. The
// text itself ends without one, which lets presence_refusal() append a next step.
std::string with_machine(std::string_view machine, std::string_view reason) {
  return fmt::format(
      "this change needs the person at {0} to confirm it with the computer's own sign-in ({2}) on {0}'s screen; {1}. "
      "Nothing was changed. Run it again while someone is at {0}, or make the change there",
      machine, reason, platform::sign_in_choices(platform::kThisMachine, "the account password"));
}

// Runs one verifier call on a blocking thread. The screen lock and the
// showing flag are the worker's until the verifier returns, whatever
// happens to the requester.
struct VerifierRun {
  // Guards outcome, which the worker writes and the requester reads.
  std::mutex mu;
  std::optional<PresenceOutcome> outcome;
  async::Event done;
};

struct VerifierJob {
  std::shared_ptr<VerifierRun> run;
  std::shared_ptr<Presence::Screen> screen;
  std::shared_ptr<platform::PresenceVerifier> verifier;
  std::shared_ptr<std::atomic<bool>> showing;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string prompt;
  std::chrono::milliseconds limit;
  std::optional<platform::LocalCaller> from;
  // Tells the destructor that the job was started or finished, so the screen is not given back a
  // second time.
  bool ran = false;

  void operator()();
  void finish(PresenceOutcome o);
  // Moving empties run, which is how the destructor of a moved-from job knows it has nothing to
  // give back.
  VerifierJob(VerifierJob&&) = default;
  VerifierJob(std::shared_ptr<VerifierRun> r, std::shared_ptr<Presence::Screen> s,
              std::shared_ptr<platform::PresenceVerifier> v, std::shared_ptr<std::atomic<bool>> sh,
              std::shared_ptr<std::atomic<bool>> c, std::string p, std::chrono::milliseconds l,
              std::optional<platform::LocalCaller> f)
      : run(std::move(r)), screen(std::move(s)), verifier(std::move(v)), showing(std::move(sh)),
        cancel(std::move(c)), prompt(std::move(p)), limit(l), from(f) {}
  // A job dropped unrun (the pool shutting down) still gives the screen back.
  ~VerifierJob() {
    if (run && !ran) finish(platform::PresenceUnavailable{"the confirmation failed: the worker was stopped"});
  }
};

}  // namespace

struct Presence::Screen {
  // Taken by the requester's coroutine but unlocked by the worker in finish(), often on another
  // thread, which a std::mutex would not allow.
  async::Mutex lock;
};

namespace {

// Gives the screen back and publishes the outcome. The outcome must be stored before done is set,
// because ask_presence() dereferences it as soon as its wait succeeds.
void VerifierJob::finish(PresenceOutcome o) {
  ran = true;
  screen->lock.unlock();
  {
    std::lock_guard g(run->mu);
    run->outcome = std::move(o);
  }
  run->done.set();
}

void VerifierJob::operator()() {
  ran = true;
  showing->store(true);
  PresenceOutcome o;
  // ran is already true, so the destructor would no longer unlock the screen. Whatever the
  // verifier throws therefore becomes an outcome, and finish() is still reached.
  try {
    o = verifier->confirm_for(from, prompt, limit, *cancel);
  } catch (const std::exception& e) {
    o = platform::PresenceUnavailable{fmt::format("the confirmation failed: {}", error_chain(e))};
  } catch (...) {
    o = platform::PresenceUnavailable{"the confirmation failed: unknown error"};
  }
  // Cleared before finish() unlocks the screen: the next job may start at once and set the shared
  // flag, which a later store here would wipe out.
  showing->store(false);
  finish(std::move(o));
}

// Uses the current runtime's blocking pool, or a detached thread where there is no runtime. The
// job owns all it uses, so neither way depends on the requester staying alive.
void start_worker(VerifierJob job) {
  if (auto* rt = async::Runtime::current()) {
    rt->blocking_pool().submit(async::detail::Job(std::move(job)));
    return;
  }
  std::thread([j = std::move(job)]() mutable { j(); }).detach();
}

// Takes back the waiting count if the requester is dropped while it waits.
class WaitingSlot {
 public:
  explicit WaitingSlot(std::atomic<std::size_t>& w) : w_(&w) {}
  ~WaitingSlot() { leave(); }
  void leave() {
    // The pointer is cleared on the first call, so an early leave() followed by the destructor
    // lowers the count only once.
    if (w_) std::exchange(w_, nullptr)->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* w_;
};

// Raises the cancel flag on every way out, the requester's drop included.
struct RaiseOnExit {
  // Shared with the job, since the verifier may still be reading the flag after the requester's
  // coroutine is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~RaiseOnExit() { flag->store(true); }
};

}  // namespace

// screen_wait bounds the wait for the lock, limit is passed to the verifier, and worker_wait
// bounds the wait for its answer. If worker_wait is the shorter of the last two, a requester can
// time out while the verifier is still running.
std::shared_ptr<Presence> Presence::create(std::string machine_name,
                                           std::shared_ptr<platform::PresenceVerifier> verifier,
                                           std::chrono::milliseconds screen_wait,
                                           std::chrono::milliseconds worker_wait, std::chrono::milliseconds limit) {
  std::shared_ptr<Presence> p(new Presence());
  p->machine_ = text::ascii_lowercase(std::move(machine_name));
  p->verifier_ = std::move(verifier);
  p->screen_ = std::make_shared<Screen>();
  p->screen_wait_ = screen_wait;
  p->worker_wait_ = worker_wait;
  p->limit_ = limit;
  return p;
}

// The change must read as a verb phrase. With requester "laptop" and change "share a folder." the
// stop is dropped and the result is "J8 wants to let laptop share a folder."; without a requester
// it is "J8 wants to share a folder."
std::string presence_prompt_message(const std::optional<std::string>& requester, std::string_view change) {
  std::string text = cut_escaped(change, kChangeBytes);
  drop_trailing_dots_and_blanks(text);
  if (requester) text = fmt::format("let {} {}", cut_escaped(*requester, kRequesterBytes), text);
  std::string out = "J8 wants to " + text;
  if (!out.ends_with("...")) out += '.';
  return out;
}

// The reason is matched by its beginning, so text after a known prefix does no harm. An unknown
// reason gives just the first clause, and no full stop is added because with_machine() supplies
// it.
std::string presence_unavailable_text(std::string_view machine, std::string_view reason) {
  std::string out = fmt::format("nobody could confirm at {}", machine);
  if (reason.starts_with(platform::kPresenceNobodySignedIn)) {
    out += fmt::format(": nobody is signed in on {}'s screen", machine);
  } else if (reason.starts_with(platform::kPresenceNoDialog)) {
    out += ": the desktop's password dialog could not be shown";
  } else if (reason.starts_with(platform::kPresenceNoPolkit)) {
    out += ": polkit isn't installed";
  } else if (reason.starts_with(platform::kPresenceNoService)) {
    out += ": polkit's service did not answer";
  }
  return out;
}

// An empty result means there is no special advice, as when nobody is signed in;
// presence_refusal() then appends nothing.
std::string presence_next_step(std::string_view machine, std::string_view reason) {
  if (reason.starts_with(platform::kPresenceNoDialog)) {
    return fmt::format(
        "Without a desktop (over SSH too), run the j8 command in a terminal on {}: it asks for the account's password "
        "there",
        machine);
  }
  if (reason.starts_with(platform::kPresenceNoPolkit)) {
    return fmt::format("Install polkit on {} (the polkitd package), then run it again", machine);
  }
  if (reason.starts_with(platform::kPresenceNoService)) {
    return fmt::format("Start polkit's service on {} (`sudo systemctl start polkit`), then run it again", machine);
  }
  return "";
}

// Parameters are taken by value so that they live in the coroutine frame across its suspensions.
asio::awaitable<PresenceOutcome> ask_presence(std::shared_ptr<Presence> p, std::optional<std::string> requester,
                                              std::string change, std::optional<platform::LocalCaller> from) {
  std::string prompt = presence_prompt_message(requester, change);

  // fetch_add returns the count before this caller. With kMaxPresenceWaiting - 1 waiting the
  // caller gets in; with kMaxPresenceWaiting it takes its own count back and is turned away.
  if (p->waiting_.fetch_add(1) >= kMaxPresenceWaiting) {
    p->waiting_.fetch_sub(1);
    co_return platform::PresenceTooManyWaiting{};
  }
  // A free screen is taken at once, so the one about to be shown is not
  // counted among those waiting.
  bool granted = p->screen_->lock.try_lock();
  if (granted) {
    p->waiting_.fetch_sub(1);
  } else {
    // The slot lives only in this block, so the count drops when the lock is granted, when the
    // wait runs out, or when the coroutine is destroyed while suspended.
    WaitingSlot slot(p->waiting_);
    // Named awaitables: g++ 12 destroys some temporaries of a co_await too early.
    asio::awaitable<void> lock = p->screen_->lock.lock();
    async::Duration wait = p->screen_wait_;
    granted = co_await async::with_timeout(wait, std::move(lock));
  }
  if (!granted) co_return platform::PresenceScreenBusy{};

  // The lock is held from here; the worker gives it back. No suspension
  // until the worker has it.
  std::string method = p->verifier_->name();
  log::warn(kPresenceLog, "presence: asking the person at this machine ({}): {}", method, prompt);
  if (p->notify_) {
    // The notification is an extra. Its failure is logged and the confirmation goes ahead, which
    // also matters because the screen lock is already held.
    try {
      p->notify_(kPresenceNotificationTitle, prompt);
    } catch (const std::exception& e) {
      log::debug(kPresenceLog, "presence: the notification could not be shown: {}", e.what());
    }
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Lives until the coroutine ends, so a requester that timed out or was dropped tells the
  // verifier to stop.
  RaiseOnExit raise{cancel};
  auto run = std::make_shared<VerifierRun>();
  // From here unlocking is the job's duty, in finish() or in its destructor. The prompt is copied
  // because it is logged again below.
  start_worker(VerifierJob(run, p->screen_, p->verifier_, p->showing_, cancel, prompt, p->limit_, from));

  asio::awaitable<void> done = run->done.wait();
  async::Duration worker_wait = p->worker_wait_;
  bool finished = co_await async::with_timeout(worker_wait, std::move(done));
  // Stands when the worker did not answer in time. run->outcome may still be empty then and must
  // not be read; the screen also stays locked until the verifier returns, so later requesters can
  // find it busy.
  PresenceOutcome outcome = platform::PresenceTimedOut{};
  if (finished) {
    std::lock_guard g(run->mu);
    outcome = *run->outcome;
  }
  if (std::holds_alternative<platform::PresenceConfirmed>(outcome)) {
    log::warn(kPresenceLog, "presence: confirmed: {}", prompt);
  } else if (auto* u = std::get_if<platform::PresenceUnavailable>(&outcome)) {
    if (u->detail.empty()) {
      log::warn(kPresenceLog, "presence: no confirmation could be shown ({}): {}", method, u->reason);
    } else {
      log::warn(kPresenceLog, "presence: no confirmation could be shown ({}): {} ({})", method, u->reason, u->detail);
    }
  }
  co_return outcome;
}

// An empty result means the change may go ahead; every other outcome gives the error to send.
std::optional<ApiError> presence_refusal(std::string_view m, const PresenceOutcome& outcome) {
  // One overload per outcome and no catch-all, so an alternative added to PresenceOutcome does not
  // compile until it has its own answer here.
  struct Visit {
    std::string_view m;
    std::optional<ApiError> operator()(const platform::PresenceConfirmed&) const { return std::nullopt; }
    std::optional<ApiError> operator()(const platform::PresenceCancelled&) const {
      return ApiError::presence_required(
          with_machine(m, "the person at the machine cancelled, or authentication failed"));
    }
    std::optional<ApiError> operator()(const platform::PresenceTimedOut&) const {
      return ApiError::presence_required(with_machine(m, "nobody confirmed within 60 s"));
    }
    std::optional<ApiError> operator()(const platform::PresenceUnavailable& u) const {
      std::string why = presence_unavailable_text(m, u.reason);
      // The pieces are joined in order: the known reason, the verifier's detail in brackets, the
      // fixed sentences of with_machine(), then the next step if there is one.
      if (!u.detail.empty()) why += fmt::format(" ({})", u.detail);
      std::string text = with_machine(m, why);
      if (std::string next = presence_next_step(m, u.reason); !next.empty()) text += ". " + next;
      return ApiError::presence_required(std::move(text));
    }
    std::optional<ApiError> operator()(const platform::PresenceTooManyWaiting&) const {
      // Too many waiters is reported as busy, not as presence_required: nobody was asked, and
      // trying again later can succeed.
      return ApiError::busy("too many security confirmations are waiting on this machine; try again in a minute");
    }
    std::optional<ApiError> operator()(const platform::PresenceScreenBusy&) const {
      return ApiError::presence_required(with_machine(m, "another security confirmation was still open on its screen"));
    }
  };
  return std::visit(Visit{m}, outcome);
}

asio::awaitable<void> require_presence(std::shared_ptr<Presence> presence, std::optional<std::string> requester,
                                       std::string change, std::optional<platform::LocalCaller> from) {
  // Copied before presence is moved into ask_presence(), as the refusal text still needs the name
  // afterwards.
  std::string machine = presence->machine_name();
  asio::awaitable<PresenceOutcome> ask =
      ask_presence(std::move(presence), std::move(requester), std::move(change), from);
  PresenceOutcome o = co_await std::move(ask);
  if (auto refusal = presence_refusal(machine, o)) throw *refusal;
}

audit::AuditRecord presence_audit_record(const audit::AuditCaller& caller, std::string_view method,
                                         std::string_view endpoint, std::string_view change,
                                         std::string_view decision, std::uint16_t status, std::string_view result) {
  // The scope is "admin" for every confirmation, whatever the endpoint, and a long change text is
  // shortened to kAuditArgsBytes.
  return audit::make_record(caller, {.method = std::string(method),
                                     .endpoint = std::string(endpoint),
                                     .scope = "admin",
                                     .decision = std::string(decision),
                                     .args = audit::truncate_with_ellipsis(change, kAuditArgsBytes),
                                     .status = status,
                                     .result = std::string(result),
                                     // the record of a confirmation, not of a request
                                     .duration_ms = std::nullopt});
}

// caller is a reference, so it must outlive the awaitable; confirm_presence_audited() keeps it in
// its own frame while it waits. Without a log this does nothing.
asio::awaitable<void> audit_presence_decision(audit::AuditLog* log, const audit::AuditCaller& caller,
                                              std::string method, std::string endpoint, std::string change,
                                              std::string decision, std::uint16_t status, std::string result) {
  if (!log) co_return;
  audit::AuditRecord r = presence_audit_record(caller, method, endpoint, change, decision, status, result);
  asio::awaitable<void> append = log->append_logged(r);
  co_await std::move(append);
}

asio::awaitable<void> confirm_presence_audited(std::shared_ptr<Presence> presence, audit::AuditLog* log,
                                               audit::AuditCaller caller, std::optional<std::string> requester,
                                               std::string method, std::string endpoint, std::string change,
                                               std::optional<platform::LocalCaller> from) {
  std::string machine = presence->machine_name();
  // change is copied here and not moved, because the audit record below needs it too.
  asio::awaitable<PresenceOutcome> ask = ask_presence(std::move(presence), std::move(requester), change, from);
  PresenceOutcome o = co_await std::move(ask);
  std::optional<ApiError> refusal = presence_refusal(machine, o);
  // The record takes status and text from the refusal itself, so the log matches what the
  // requester is told. A confirmation is recorded with 200 and "confirmed".
  std::string decision = refusal ? "deny:presence" : "allow:presence";
  auto status = static_cast<std::uint16_t>(refusal ? refusal->status() : 200);
  std::string result = refusal ? refusal->display() : "confirmed";
  asio::awaitable<void> write = audit_presence_decision(log, caller, std::move(method), std::move(endpoint),
                                                        std::move(change), std::move(decision), status,
                                                        std::move(result));
  co_await std::move(write);
  // Thrown only after the record was awaited, so refusals reach the audit log as well as
  // confirmations.
  if (refusal) throw *refusal;
}

}  // namespace j8::daemon::security
