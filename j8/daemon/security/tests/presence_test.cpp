/*
 * Checks how a security confirmation is worded, shown, queued, recorded and turned into an API
 * error. The asynchronous tests build a Presence around a fake or hand-written verifier, drive it
 * in a coroutine that run() blocks on, and then look at the prompts and at the showing and waiting
 * state. A held fake verifier keeps one prompt on the screen, so that requests pile up behind it
 * until the test releases it. The audited tests add a log in a temporary directory and read it
 * back from disk.
 */
#include "j8/daemon/security/presence.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include "j8/daemon/security/tests/temp_files.hpp"

#include "base/async/async.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "platform/fake_presence_verifier.hpp"

namespace j8::daemon::security {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::FakePresenceVerifier;

// Takes a callable and not a ready awaitable: a lambda coroutine reads its captures through the
// closure, so the closure must live until the coroutine ends. Here `f` is a parameter that
// outlasts block_on. The Runtime is local, so each call starts and ends its own.
template <class F>
void run(F f) {
  async::Runtime rt;
  rt.block_on(f());
}

// Waits on the runtime until `cond` holds (at most 5 s).
template <class F>
asio::awaitable<void> until(F cond) {
  // The condition is tested before each sleep, so one that already holds costs no wait. Running
  // out of the 500 rounds is not reported; the loop just ends, so a caller that depends on the
  // condition has to check it again. Sleeping suspends the coroutine, which lets spawned requests
  // make progress meanwhile.
  for (int i = 0; i < 500 && !cond(); ++i) co_await async::sleep_for(10ms);
}

// ask_presence with its arguments in the frame (no temporaries in co_await).
// `requester` null for a caller on this machine.
asio::awaitable<PresenceOutcome> ask(const std::shared_ptr<Presence>& p, const char* requester, const char* change) {
  // A std::string must not be built from a null pointer, so null becomes an empty optional, and
  // the prompt then leaves out its "let ..." part.
  std::optional<std::string> r;
  if (requester) r = requester;
  auto a = ask_presence(p, std::move(r), change);
  co_return co_await std::move(a);
}

TEST(PresencePrompt, Texts) {
  struct Case {
    std::optional<std::string> requester;
    std::string change;
    std::string want;
  } cases[] = {
      {std::nullopt, "change the access policy", "J8 wants to change the access policy."},
      {"phone", "change the access policy", "J8 wants to let phone change the access policy."},
      {std::nullopt, "release the kill switch. . ", "J8 wants to release the kill switch."},
      {std::nullopt, "read the notes...", "J8 wants to read the notes..."},
      {std::nullopt, "open\x1b[2Jfile", "J8 wants to open\\u{1b}[2Jfile."},
      {std::string(130, 'p'), "x", "J8 wants to let " + std::string(128, 'p') + "... x."},
  };
  for (const auto& c : cases) EXPECT_EQ(presence_prompt_message(c.requester, c.change), c.want) << c.change;

  // 600 bytes at most, cut on a character boundary, and then no full stop.
  std::string change = std::string(599, 'a') + "é and more";
  // The é takes two bytes in UTF-8, so 599 + 2 = 601 and a cut at exactly 600 would leave half a
  // character. The text therefore ends after the 599 letters, and the dots that mark the cut stand
  // in place of the full stop.
  std::string msg = presence_prompt_message(std::nullopt, change);
  EXPECT_EQ(msg, "J8 wants to " + std::string(599, 'a') + "...");
}

// Known reasons are reworded for the person who reads them: the bracketed pkcheck exit code
// disappears and the machine's name is worked in. A reason that is not recognised, such as
// "something else", is left out and only the general sentence remains.
TEST(PresencePrompt, UnavailableText) {
  struct Case {
    std::string reason, want;
  } cases[] = {
      {"nobody is signed in", "nobody could confirm at box: nobody is signed in on box's screen"},
      {"the password dialog could not be shown (pkcheck exit 127)",
       "nobody could confirm at box: the desktop's password dialog could not be shown"},
      {"polkit isn't installed", "nobody could confirm at box: polkit isn't installed"},
      {"polkit's service did not answer", "nobody could confirm at box: polkit's service did not answer"},
      {"something else", "nobody could confirm at box"},
  };
  for (const auto& c : cases) EXPECT_EQ(presence_unavailable_text("box", c.reason), c.want);
}

// All the PresenceRequired messages are put together in one order: `head`, what went wrong,
// `tail`, and last any advice that fits the reason. The verifier's own words, if it gave some, go
// in brackets right after what went wrong, even when the reason itself is not recognised. Too many
// waiting is the exception, with a short text of its own and the kind Busy.
TEST(PresenceRefusal, EachOutcome) {
  const std::string tail = ". Nothing was changed. Run it again while someone is at box, or make the change there";
  const std::string head =
      "this change needs the person at box to confirm it with the computer's own sign-in (the account password) on "
      "box's screen; ";
  struct Case {
    PresenceOutcome outcome;
    ApiErrorKind kind;
    std::string message;
  } cases[] = {
      {platform::PresenceCancelled{}, ApiErrorKind::PresenceRequired,
       head + "the person at the machine cancelled, or authentication failed" + tail},
      {platform::PresenceTimedOut{}, ApiErrorKind::PresenceRequired, head + "nobody confirmed within 60 s" + tail},
      {platform::PresenceUnavailable{"polkit isn't installed"}, ApiErrorKind::PresenceRequired,
       head + "nobody could confirm at box: polkit isn't installed" + tail +
           ". Install polkit on box (the polkitd package), then run it again"},
      // Nothing could ask: polkit's own words, then what the person can do.
      {platform::PresenceUnavailable{"the password dialog could not be shown",
                                     "Authorization requires authentication but no agent is available"},
       ApiErrorKind::PresenceRequired,
       head +
           "nobody could confirm at box: the desktop's password dialog could not be shown (Authorization requires "
           "authentication but no agent is available)" +
           tail +
           ". Without a desktop (over SSH too), run the j8 command in a terminal on box: it asks for the account's "
           "password there"},
      {platform::PresenceUnavailable{"polkit's service did not answer", "Error getting authority: Could not connect"},
       ApiErrorKind::PresenceRequired,
       head + "nobody could confirm at box: polkit's service did not answer (Error getting authority: Could not "
              "connect)" +
           tail + ". Start polkit's service on box (`sudo systemctl start polkit`), then run it again"},
      {platform::PresenceUnavailable{"something else", "its words"}, ApiErrorKind::PresenceRequired,
       head + "nobody could confirm at box (its words)" + tail},
      {platform::PresenceTooManyWaiting{}, ApiErrorKind::Busy,
       "too many security confirmations are waiting on this machine; try again in a minute"},
      {platform::PresenceScreenBusy{}, ApiErrorKind::PresenceRequired,
       head + "another security confirmation was still open on its screen" + tail},
  };
  // A confirmation gives an empty result and no error, so the table holds only the outcomes that
  // stop a change.
  EXPECT_FALSE(presence_refusal("box", platform::PresenceConfirmed{}));
  for (const auto& c : cases) {
    auto e = presence_refusal("box", c.outcome);
    // This has to be an ASSERT, because the next lines dereference `e`.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(e->display(), c.message);
  }
  // The status follows the kind: Busy becomes 429, which tells a client to try again later, and
  // PresenceRequired becomes 403.
  EXPECT_EQ(presence_refusal("box", platform::PresenceTooManyWaiting{})->status(), 429u);
  EXPECT_EQ(presence_refusal("box", platform::PresenceCancelled{})->status(), 403u);
}

// The fake confirms unless an answer was queued, so the first request passes and the second gets
// the queued cancellation. The machine's name is given as "MyBox" and kept in lower case.
TEST(AskPresence, ConfirmsShowsAndNotifies) {
  auto v = std::make_shared<FakePresenceVerifier>();
  auto p = Presence::create("MyBox", v);
  std::vector<std::pair<std::string, std::string>> notes;
  // The notifier is handed string views, so the texts are copied into `notes` to be read after the
  // call.
  p->set_notifier([&](std::string_view t, std::string_view b) { notes.emplace_back(t, b); });
  EXPECT_EQ(p->machine_name(), "mybox");
  run([&]() -> asio::awaitable<void> {
    auto o = co_await ask(p, "laptop", "engage the kill switch");
    EXPECT_TRUE(std::holds_alternative<platform::PresenceConfirmed>(o));
    v->queue(platform::PresenceCancelled{});
    o = co_await ask(p, nullptr, "x");
    EXPECT_TRUE(std::holds_alternative<platform::PresenceCancelled>(o));
  });
  EXPECT_EQ(v->prompts(), (std::vector<std::string>{"J8 wants to let laptop engage the kill switch.", "J8 wants to x."}));
  // One notification goes out for each prompt, the cancelled one included, and its body is the
  // same sentence that the dialog shows.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].first, "Confirm a security change");
  EXPECT_EQ(notes[0].second, "J8 wants to let laptop engage the kill switch.");
  EXPECT_FALSE(p->showing());
}

// Five requests fill the Presence: one is on the held screen and four wait behind it. The one on
// the screen is not counted by waiting(), which is why five are accepted while the count stands at
// 4.
TEST(AskPresence, FourWaitAndTheSixthIsRefusedAtOnce) {
  auto v = std::make_shared<FakePresenceVerifier>();
  v->hold();
  auto p = Presence::create("box", v);
  std::vector<PresenceOutcome> outcomes;
  std::mutex mu;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      // The lambda has no captures because its closure is a temporary that is gone before the
      // coroutine finishes. What it needs comes in as parameters, which live in the coroutine's
      // frame. `outcomes` and `mu` are passed by reference and belong to the test body, outside
      // run(), so they outlast the runtime.
      async::spawn(ex, [](std::shared_ptr<Presence> p, std::vector<PresenceOutcome>& out,
                          std::mutex& mu) -> asio::awaitable<void> {
        auto o = co_await ask(p, nullptr, "x");
        // The lock is taken after the co_await, so it is not held while the coroutine is
        // suspended. The wait at the end of the test reads `outcomes` under the same mutex.
        std::lock_guard g(mu);
        out.push_back(o);
      }(p, outcomes, mu));
    }
    // Spawning does not mean that a request has reached the queue yet. Without this wait the sixth
    // request could find a free place and then hang on the held verifier.
    co_await until([&] { return p->showing() && p->waiting() == 4; });
    EXPECT_TRUE(p->showing());
    EXPECT_EQ(p->waiting(), 4u);
    auto sixth = co_await ask(p, nullptr, "sixth");
    EXPECT_TRUE(std::holds_alternative<platform::PresenceTooManyWaiting>(sixth));
    EXPECT_EQ(v->prompts().size(), 1u);  // nothing shown for it
    // A single release is enough for the prompt on the screen and for the four that follow it,
    // each of which is still shown in its turn: five prompts in all, with none for the sixth
    // request.
    v->release();
    co_await until([&] {
      std::lock_guard g(mu);
      return outcomes.size() == 5;
    });
  });
  ASSERT_EQ(outcomes.size(), 5u);
  for (const auto& o : outcomes) EXPECT_TRUE(std::holds_alternative<platform::PresenceConfirmed>(o));
  EXPECT_EQ(v->prompts().size(), 5u);
  EXPECT_EQ(p->waiting(), 0u);
}

// The wait for the screen is only 200 ms here, so the second request gives up while the first is
// still held on it.
TEST(AskPresence, ScreenBusyAfterTheScreenWait) {
  auto v = std::make_shared<FakePresenceVerifier>();
  v->hold();
  auto p = Presence::create("box", v, 200ms, 10s);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::spawn(ex, [](std::shared_ptr<Presence> p) -> asio::awaitable<void> {
      co_await ask(p, nullptr, "first");
    }(p));
    // The order matters: if the second request came first, it would take the screen itself and not
    // find it busy.
    co_await until([&] { return p->showing(); });
    auto o = co_await ask(p, nullptr, "second");
    EXPECT_TRUE(std::holds_alternative<platform::PresenceScreenBusy>(o));
    // A request that gives up also leaves the queue, so it does not go on using one of the waiting
    // places.
    EXPECT_EQ(p->waiting(), 0u);
    // The first request is still held in the verifier. It is let go and given time to return the
    // screen before run() ends its runtime.
    v->release();
    co_await until([&] { return !p->showing(); });
  });
}

TEST(AskPresence, AVerifierThatDoesNotReturnTimesOutAndKeepsTheScreen) {
  auto v = std::make_shared<FakePresenceVerifier>();
  v->hold();
  // The verifier's own limit is long; the requester gives up first.
  auto p = Presence::create("box", v, 150ms, 200ms, 60s);
  run([&]() -> asio::awaitable<void> {
    auto o = co_await ask(p, nullptr, "first");
    EXPECT_TRUE(std::holds_alternative<platform::PresenceTimedOut>(o));
    // The requester has gone; its cancel flag stops the verifier, which then
    // gives the screen back.
    co_await until([&] { return !p->showing(); });
    // until() ends quietly when its time is up, so the state is checked once more here.
    EXPECT_FALSE(p->showing());
    // The hold is still in force for new prompts; it has to be lifted or the next request would
    // time out as well.
    v->release();
    o = co_await ask(p, nullptr, "next");
    EXPECT_TRUE(std::holds_alternative<platform::PresenceConfirmed>(o));
  });
  // The message names 60 s although this Presence was created with far shorter waits:
  // presence_refusal gets only the machine's name and the outcome, so its text cannot depend on
  // them.
  EXPECT_EQ(presence_refusal("box", platform::PresenceTimedOut{})->display().find("nobody confirmed within 60 s") !=
                std::string::npos,
            true);
}

// Fails by exception and not by returning an outcome, to show that the exception ends up as a
// PresenceUnavailable whose reason carries its text.
struct ThrowingVerifier final : platform::PresenceVerifier {
  PresenceOutcome confirm(const std::string&, std::chrono::milliseconds, const std::atomic<bool>&) override {
    throw std::runtime_error("the dialog crashed");
  }
  std::string name() const override { return "throwing"; }
};

// The verifier learns which program on this machine asks, so that its own
// agent may answer; a request without one reaches it without.
struct SubjectVerifier final : platform::PresenceVerifier {
  // One entry for each call, in call order. The test reads it after run() has returned, when both
  // requests have been awaited.
  std::vector<std::optional<platform::LocalCaller>> seen;
  PresenceOutcome confirm(const std::string&, std::chrono::milliseconds, const std::atomic<bool>&) override {
    // If Presence called this entry, the requesting program would be lost on the way, so reaching
    // it fails the test.
    ADD_FAILURE() << "confirm_for is the verifier's entry";
    return platform::PresenceCancelled{};
  }
  PresenceOutcome confirm_for(const std::optional<platform::LocalCaller>& from, const std::string&,
                              std::chrono::milliseconds, const std::atomic<bool>&) override {
    seen.push_back(from);
    return platform::PresenceConfirmed{};
  }
  std::string name() const override { return "subject"; }
};

// The two requests are awaited one after the other, so `seen` has a fixed order: first the caller
// exactly as it was passed in, then nothing, because the second call leaves that argument out.
TEST(AskPresence, PassesTheRequestingConnection) {
  auto v = std::make_shared<SubjectVerifier>();
  auto p = Presence::create("box", v);
  const platform::LocalCaller from{{0x7f000001, 40000}, {0x7f000001, 7313}};
  run([&]() -> asio::awaitable<void> {
    auto with = require_presence(p, std::nullopt, "release the kill switch", from);
    co_await std::move(with);
    auto without = require_presence(p, std::string("phone"), "release the kill switch");
    co_await std::move(without);
  });
  ASSERT_EQ(v->seen.size(), 2u);
  EXPECT_EQ(v->seen[0], from);
  EXPECT_EQ(v->seen[1], std::nullopt);
}

// The request is made twice on purpose. If the first failure left the screen taken, the second
// request would find it busy and end in another outcome.
TEST(AskPresence, AFailedWorkerIsUnavailableAndFreesTheScreen) {
  auto p = Presence::create("box", std::make_shared<ThrowingVerifier>());
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto o = co_await ask(p, nullptr, "x");
      auto* u = std::get_if<platform::PresenceUnavailable>(&o);
      // ASSERT macros leave the function with a plain return, which a coroutine does not allow, so
      // the failure is recorded by hand and the loop goes on.
      if (!u) {
        ADD_FAILURE() << "not unavailable";
        continue;
      }
      EXPECT_EQ(u->reason, "the confirmation failed: the dialog crashed");
    }
  });
}

using testing::TempDir;

// A confirmed request writes an allow record and returns. A refused one writes a deny record, with
// the refusal's status and message, and then throws the ApiError, so the caller cannot go on by
// overlooking a result.
TEST(ConfirmPresenceAudited, RecordsEachDecision) {
  TempDir dir;
  auto v = std::make_shared<FakePresenceVerifier>();
  auto p = Presence::create("box", v);
  audit::AuditCaller remote{"connect", "phone", "me", "connect"};
  audit::AuditCaller local{"127.0.0.1", "box", "me", ""};
  // The é fills bytes 2,000 and 2,001, so a cut at 2,000 would split it. The record is expected to
  // keep the 1,999 letters before it, followed by three dots.
  std::string long_change = std::string(1999, 'c') + "é";  // 2,001 bytes
  run([&]() -> asio::awaitable<void> {
    auto log = audit::AuditLog::open(dir.path() / "audit.log", audit::kAuditMaxBytes);
    auto first = confirm_presence_audited(p, log.get(), remote, "phone", "POST", "/v1/invites", long_change);
    co_await std::move(first);
    v->queue(platform::PresenceCancelled{});
    try {
      auto second = confirm_presence_audited(p, log.get(), local, std::nullopt, "PUT", "/v1/policy", "change policy");
      co_await std::move(second);
      ADD_FAILURE() << "a cancelled confirmation passed";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiErrorKind::PresenceRequired);
    }
  });
  auto records = audit::read_recent_records(dir.path() / "audit.log", 10, std::nullopt);
  ASSERT_EQ(records.size(), 2u);
  // The newest record comes first, so the confirmed request, which was written first, is at index
  // 1.
  const auto& allowed = records[1];
  EXPECT_EQ(allowed.decision, "allow:presence");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.result, "confirmed");
  EXPECT_EQ(allowed.scope, "admin");
  // The route is the last field of the AuditCaller: "connect" for the remote caller, and empty for
  // the local one below.
  EXPECT_EQ(allowed.route, "connect");
  EXPECT_EQ(allowed.caller_ip, "connect");
  EXPECT_EQ(allowed.args, std::string(1999, 'c') + "...");
  const auto& denied = records[0];
  EXPECT_EQ(denied.decision, "deny:presence");
  EXPECT_EQ(denied.status, 403);
  EXPECT_TRUE(denied.result.starts_with("this change needs the person at box"));
  EXPECT_EQ(denied.route, "");
  EXPECT_EQ(denied.endpoint, "/v1/policy");
}

// Every write to /dev/full fails with "no space left on device", so the log opens but cannot store
// the record. `passed` is set only if the confirmation returns without throwing, which shows that
// a lost record does not turn a yes into a no.
TEST(ConfirmPresenceAudited, AnUnwritableLogDoesNotChangeTheOutcome) {
  TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir.path() / "audit.log");
  auto p = Presence::create("box", std::make_shared<FakePresenceVerifier>());
  bool passed = false;
  run([&]() -> asio::awaitable<void> {
    auto log = audit::AuditLog::open(dir.path() / "audit.log", audit::kAuditMaxBytes);
    audit::AuditCaller local{"127.0.0.1", "box", "me", ""};
    auto confirm = confirm_presence_audited(p, log.get(), local, std::nullopt, "POST", "/v1/kill",
                                            "release the kill switch");
    co_await std::move(confirm);
    passed = true;
  });
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace j8::daemon::security
