/*
 * Exercises the approval gate against an in-memory policy, a kill switch kept in a temporary
 * directory and a real approval queue, and checks the tag or refusal text of each decision.
 * Harness owns those parts and hands the gate callbacks that read the harness's own fields, so a
 * test steers the gate by setting fields. The table tests build a fresh harness and runtime per
 * row, send one request through the gate, and let a second coroutine answer whatever lands in the
 * queue. The client-leaving test calls the gate directly to see its ClientLeft exception, and the
 * last test checks the stream-pair rule without a gate.
 */
#include "j8/daemon/approvals/gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/async.hpp"
#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace j8::daemon::approvals {
namespace {

namespace asio = boost::asio;
using http::Scope;

// A policy of default modes plus per-caller overrides, answering as the
// access policy does: local-only passes only the local caller.
class FakePolicy : public PolicySource {
 public:
  // A scope missing here and in the caller's overrides counts as ask.
  std::map<Scope, Mode> defaults;
  // std::less<> lets decide() look a node up by string_view without building a string.
  // remember_allow() writes here too, which is how a test sees that an approval was remembered.
  std::map<std::string, std::map<Scope, Mode>, std::less<>> callers;
  std::uint64_t timeout_s = 120;
  bool fail_save = false;

  // The caller's own entry wins over the default, scope by scope: an override for admin leaves the
  // same caller's run scope on its default.
  Mode decide(std::string_view node, Scope sc) override {
    if (auto it = callers.find(node); it != callers.end() && it->second.contains(sc)) return it->second.at(sc);
    return defaults.contains(sc) ? defaults.at(sc) : Mode::ask;
  }
  // Deny is the one mode that also refuses the local caller; ask and local_only both let it
  // through. The ask and local_only branches wrap one side in ScopeCheck because the two sides of
  // ?: are otherwise unrelated types.
  http::ScopeCheck scope_refusal(std::string_view node, Scope sc, bool local, bool) override {
    switch (decide(node, sc)) {
      case Mode::allow: return http::ScopeAllowed{};
      case Mode::ask: return local ? http::ScopeCheck(http::ScopeAllowed{}) : http::ScopeNeedsApproval{};
      case Mode::deny: return http::ScopeRefused{"denied " + std::string(http::scope_name(sc))};
      case Mode::local_only:
        return local ? http::ScopeCheck(http::ScopeAllowed{}) : http::ScopeRefused{"local only"};
    }
    return http::ScopeAllowed{};
  }
  bool has_overrides(std::string_view node) override { return callers.contains(node); }
  std::uint64_t approval_timeout_s() override { return timeout_s; }
  void remember_allow(std::string_view node, Scope sc) override {
    // Throws before the map is touched, so a failed save leaves no override behind.
    if (fail_save) throw Error("saving policy: disk full");
    callers[std::string(node)][sc] = Mode::allow;
  }
};

// The default node "laptop" is the key under which tests place overrides and look for remembered
// ones. The key and id stay "n1" whatever the node is called.
state::Caller tailnet(std::string node = "laptop") {
  state::Caller c;
  c.node = node;
  c.label = node;
  c.key = state::TailnetNode{"n1"};
  c.id = "n1";
  c.ip = *IpAddress::parse("100.64.0.2");
  return c;
}
// Built from a tailnet caller, so it keeps the tailnet key and id; the flag, the route of arrival
// and the loopback address are what make it local.
state::Caller local_caller() {
  state::Caller c = tailnet("me");
  c.is_local = true;
  c.via = state::CallerVia::local;
  c.ip = *IpAddress::parse("127.0.0.1");
  return c;
}
// With nullopt the tailnet key from tailnet() stays in place, giving a caller that arrived over
// connect but carries no account device, a mix the gate must refuse.
state::Caller connect_caller(std::optional<std::string> device = "dev1") {
  state::Caller c = tailnet("connect:" + std::string(64, 'a'));
  c.via = state::CallerVia::connect;
  if (device) c.key = state::AccountDevice{std::move(*device)};
  return c;
}

// The callbacks made by gate() capture this, so a harness must outlive its gates and must not be
// copied or moved while one is in use.
struct Harness {
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<KillSwitch> kill;
  std::shared_ptr<ApprovalQueue> queue = std::make_shared<ApprovalQueue>();
  bool showing = false;
  int pairs_cleared = 0;
  bool grant_covered = false;
  std::vector<std::string> grants_recorded;
  bool recent_pair = false;
  // When set, require_presence throws with this text; when empty, the confirmation succeeds at
  // once.
  std::optional<std::string> presence_refusal;
  j8::fs::test::TempDir temp;
  // Initialised from temp, so it has to be declared after it.
  const std::filesystem::path dir = temp.path();

  Harness() {
    kill = KillSwitch::load(dir / "state.json");
    // These modes decide which rows reach the queue: a tailnet caller gets view at once, is asked
    // for run, and is refused admin.
    policy->defaults = {{Scope::view, Mode::allow}, {Scope::observe, Mode::ask}, {Scope::files, Mode::ask},
                        {Scope::files_write, Mode::ask}, {Scope::run, Mode::ask}, {Scope::control, Mode::ask},
                        {Scope::agents, Mode::allow}, {Scope::admin, Mode::local_only}};
  }

  // Policy, kill switch and queue are shared with the gate, and the callbacks read the fields when
  // called, so a change made after this returns still takes effect.
  Gate gate() {
    GateServices s;
    s.policy = policy;
    s.kill = kill;
    s.queue = queue;
    s.confirmation_showing = [this] { return showing; };
    s.clear_recent_pairs = [this] { ++pairs_cleared; };
    s.take_recent_pair = [this](std::string_view, std::string_view) { return recent_pair; };
    s.grant_covers = [this](const GrantSubject&, std::string_view) { return grant_covered; };
    // This text is joined to the request's summary in refusals. It says "writes" for any kind of
    // grant, so the read grant on "observe" in AskingThePerson also yields "further writes into
    // observe for 10 minutes".
    s.grant_describe = [](const GrantSubject& g) -> std::optional<std::string> {
      return "and further writes into " + g.value + " for 10 minutes";
    };
    s.grant_record = [this](const GrantSubject& g, std::string_view) { grants_recorded.push_back(g.value); };
    s.connect_bulk_refusal = [](std::string_view route) -> std::optional<std::string> {
      if (route == "voice_session_create") return "bulk";
      return std::nullopt;
    };
    s.require_presence = [this](const state::Caller&, std::string) -> asio::awaitable<void> {
      if (presence_refusal) throw ApiError::presence_required(*presence_refusal);
      co_return;
    };
    return Gate(std::move(s));
  }
};

// An allowed request fills tag alone; a refused one gets its tag from the error kind, plus the
// kind and the message.
struct Outcome {
  std::string tag;
  std::optional<ApiErrorKind> kind;
  std::string text;
};

// Turns an ApiError into an Outcome so that allowed and refused requests can be compared in one
// table. The gate and caller are held by reference and must live until the coroutine ends.
asio::awaitable<Outcome> run_check(Gate& gate, const state::Caller& c, std::string_view route, GateInput in) {
  const http::RouteEntry* e = http::route_by_name(route);
  EXPECT_TRUE(e) << route;
  // Named locals: g++ 12 frees some temporaries around co_await too early.
  Outcome out;
  try {
    std::string tag = co_await gate.check(c, *e, std::move(in));
    out.tag = std::move(tag);
  } catch (const ApiError& err) {
    out.tag = refusal_tag(err.kind());
    out.kind = err.kind();
    out.text = err.display();
  }
  co_return out;
}

TEST(Gate, DecisionTableWithoutWaiting) {
  struct Case {
    std::string name;
    state::Caller caller;
    std::string route;
    GateInput in;
    // Runs on the fresh harness before the gate is built; null means the defaults are enough.
    std::function<void(Harness&)> setup;
    std::string tag;
    std::string text;  // checked when not empty
  };
  // The same kill route engages with this input and releases with an empty one. The rows show
  // engaging allowed even to a caller denied admin, while releasing from a device is refused.
  GateInput engaged;
  engaged.engaged = true;
  GateInput change;
  change.security_change = "change the access policy";
  GateInput write_refused;
  write_refused.verdict = {ProtectedVerdict::write_refusal, "J8's own settings"};
  GateInput granted;
  granted.grant = GrantSubject{GrantKindOf::file_written, "/work/a.txt"};
  GateInput resume;
  resume.resume = ResumeSubject{"clipboard_sync", {}, {}};
  auto engage = [](Harness& h) { h.kill->persist(true, "test"); };
  // Replaces admin's default local_only with deny for "laptop" alone, which is the node tailnet()
  // uses.
  auto deny_admin = [](Harness& h) { h.policy->callers["laptop"][Scope::admin] = Mode::deny; };

  // Several rows pin the order of checks. For example, the security change from a tailnet caller
  // expects "local only" and not a presence tag, so policy must be consulted before anyone is
  // asked to confirm. A row tagged "ask:approved" went through the queue and was answered by the
  // helper below.
  std::vector<Case> cases = {
      {"input while a confirmation shows", local_caller(), "input", {}, [](Harness& h) { h.showing = true; }, "error",
       "a security confirmation is open on this machine's screen; input from J8 waits until it is answered"},
      {"screenshot while a confirmation shows", local_caller(), "screenshot", {},
       [](Harness& h) { h.showing = true; }, "allow", ""},
      {"kill switch refuses the local caller", local_caller(), "run", {}, engage, "locked",
       "the kill switch is engaged on this machine; disengage it locally with `j8 kill off`"},
      {"kill switch leaves reading routes open", tailnet(), "windows", {}, engage, "ask:approved", ""},
      {"connect caller without a device", connect_caller(std::nullopt), "info", {}, nullptr, "error",
       "a caller that arrived over R8 Aririre or Z8 Idadar is a device of the account and cannot be local"},
      {"connect bulk refusal", connect_caller(), "voice_session_create", {}, nullptr, "deny:connect-bulk", "bulk"},
      {"join over connect", connect_caller(), "joins_create", {}, nullptr, "deny:policy",
       "a computer joins from the tailnet, not over R8 Aririre"},
      {"join over the tailnet", tailnet(), "joins_create", {}, nullptr, "allow:join-pending", ""},
      {"join with admin denied", tailnet(), "joins_create", {}, deny_admin, "deny:policy",
       "scope `admin` is denied by policy for caller `laptop`"},
      {"trust with view allowed", tailnet(), "trust_get", {}, nullptr, "allow:self-trust", ""},
      {"engage from a caller denied admin", tailnet(), "kill", engaged, deny_admin, "allow:kill-engage", ""},
      {"release from a device", tailnet(), "kill", {}, nullptr, "deny:policy", "local only"},
      {"approvers_add from the tailnet", tailnet(), "approvers_add", {}, nullptr, "deny:policy",
       "`approvers_add` can only be done on this machine itself, whatever the access policy says"},
      {"signed decision from a device", tailnet(), "approvals_decide", {}, nullptr, "allow:signed", ""},
      {"signed decision with admin denied", tailnet(), "approvals_decide", {}, deny_admin, "deny:policy", ""},
      {"protected write", tailnet(), "files_put", write_refused, nullptr, "deny:policy",
       "this would write J8's own settings; other devices may not change it with a file transfer, whatever the "
       "policy says (change it on this machine itself)"},
      {"protected write by the local caller", local_caller(), "files_put", write_refused, nullptr, "allow", ""},
      {"policy allows", tailnet(), "info", {}, nullptr, "allow", ""},
      {"policy denies", tailnet(), "run", {}, [](Harness& h) { h.policy->defaults[Scope::run] = Mode::deny; },
       "deny:policy", "denied run"},
      {"settings change by the local caller", local_caller(), "usage_settings_put", {}, nullptr, "allow", ""},
      {"grant covers", tailnet(), "files_put", granted, [](Harness& h) { h.grant_covered = true; }, "allow:grant", ""},
      {"resume within 300 s", tailnet(), "clipboard_sync", resume, [](Harness& h) { h.recent_pair = true; },
       "allow:resume", ""},
      {"security change confirmed", local_caller(), "policy_put", change, nullptr, "allow:presence", ""},
      {"security change not confirmed", local_caller(), "policy_put", change,
       [](Harness& h) { h.presence_refusal = "nobody confirmed"; }, "deny:presence", "nobody confirmed"},
      {"security change refused by policy first", tailnet(), "policy_put", change, nullptr, "deny:policy",
       "local only"},
  };
  for (auto& c : cases) {
    Harness h;
    if (c.setup) c.setup(h);
    Gate gate = h.gate();
    async::Runtime rt;
    Outcome o;
    // The closure is a temporary that lives until block_on returns, so the coroutine may use its
    // captured references throughout.
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Anything that ends up asking is approved at once.
      async::spawn(ex, [](std::shared_ptr<ApprovalQueue> q) -> asio::awaitable<void> {
        // Polls 500 times at 2 ms, so about a second, then gives up; rows that never ask leave the
        // helper with nothing to answer.
        for (int i = 0; i < 500; ++i) {
          for (const auto& p : q->list()) {
            // The helper ends after the first request it sees, whether or not decide() accepts the
            // answer.
            try {
              q->decide(p.id, true, false);
            } catch (const ApiError&) {
            }
            co_return;
          }
          co_await async::sleep_for(std::chrono::milliseconds(2));
        }
      }(h.queue));
      o = co_await run_check(gate, c.caller, c.route, c.in);
    }());
    EXPECT_EQ(o.tag, c.tag) << c.name << ": " << o.text;
    if (!c.text.empty()) EXPECT_EQ(o.text, c.text) << c.name;
    // Finding the kill switch engaged must also drop the recent pairs, exactly once per request.
    if (c.tag == "locked") EXPECT_EQ(h.pairs_cleared, 1) << c.name;
  }
}

// The person's answers, delivered through the queue as the approvals API does.
TEST(Gate, AskingThePerson) {
  // With wait no helper is started, so the request stays unanswered until the policy's time-out.
  // engage_then_approve engages the kill switch first and then approves, to prove that the
  // approval does not win.
  enum class Act { approve, approve_remember, deny, wait, engage_then_approve };
  struct Case {
    std::string name;
    std::string route;
    Act act;
    bool fail_save;
    std::string tag;
    std::string text;
  };
  // The denied and timed-out texts are the summary "run it", a comma, and the harness's grant
  // description. When saving fails the approval still stands and the tag merely lacks
  // "+remembered".
  std::vector<Case> cases = {
      {"approved", "run", Act::approve, false, "ask:approved", ""},
      {"remembered for run", "run", Act::approve_remember, false, "ask:approved+remembered", ""},
      {"remember for observe leaves only the grant", "windows", Act::approve_remember, false, "ask:approved", ""},
      {"remember that cannot be saved", "run", Act::approve_remember, true, "ask:approved", ""},
      {"denied", "run", Act::deny, false, "ask:denied", "a person on this machine denied: run it, and further writes into observe for 10 minutes"},
      {"timed out", "run", Act::wait, false, "ask:timeout", "no one approved within 1 s: run it, and further writes into observe for 10 minutes"},
      {"kill switch engaged while waiting", "run", Act::engage_then_approve, false, "locked",
       "the kill switch was engaged while waiting for approval"},
      {"settings change from a device waits even when allowed", "usage_settings_put", Act::approve, false,
       "ask:approved", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    // Only the case that waits for the time-out has a short one: a slow
    // machine must not time out the cases a person answers.
    h.policy->timeout_s = c.act == Act::wait ? 1 : 120;
    h.policy->fail_save = c.fail_save;
    Gate gate = h.gate();
    async::Runtime rt;
    GateInput in;
    in.path = "/v1/x";
    in.summary = "run it";
    in.grant = GrantSubject{GrantKindOf::read, "observe"};
    Outcome o;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      if (c.act != Act::wait) {
        // The harness comes in as a reference parameter, which the coroutine frame keeps. It is
        // declared before the runtime and so is destroyed after it.
        async::spawn(ex, [](Harness& h, Act act) -> asio::awaitable<void> {
          while (h.queue->list().empty()) co_await async::sleep_for(std::chrono::milliseconds(2));
          auto id = h.queue->list().front().id;
          // Must come before decide(), so that the switch is already engaged when the gate sees
          // the approval.
          if (act == Act::engage_then_approve) h.kill->persist(true, "test");
          h.queue->decide(id, act != Act::deny, act == Act::approve_remember);
        }(h, c.act));
      }
      o = co_await run_check(gate, tailnet(), c.route, in);
    }());
    EXPECT_EQ(o.tag, c.tag) << c.name << ": " << o.text;
    if (!c.text.empty()) EXPECT_EQ(o.text, c.text) << c.name;
    // The override map starts empty and no row here fills it beforehand, so an entry for "laptop"
    // can only come from remember_allow().
    bool remembered = h.policy->callers.contains("laptop");
    EXPECT_EQ(remembered, c.tag == "ask:approved+remembered") << c.name;
    if (c.tag == "ask:approved") EXPECT_EQ(h.grants_recorded.size(), 1u) << c.name;
  }
}

// A client that leaves while the gate waits for a person ends the wait:
// a pending approval is withdrawn; a request that does not wait never
// starts the watch.
TEST(Gate, ClientLeavingEndsTheWait) {
  struct Case {
    std::string name;
    std::string route;
    bool security_change;
    // Swaps in a gate whose presence prompt sleeps for an hour, so the client leaving is what ends
    // the wait.
    bool presence_waits;
    std::optional<bool> left_while_asking;  // none: the gate answered
    bool watched;
  };
  std::vector<Case> cases = {
      {"pending approval withdrawn", "run", false, false, true, true},
      {"presence confirmation given up", "policy_put", true, true, false, true},
      {"allowed at once, never watched", "info", false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Harness h;
    async::Runtime rt;
    bool watched = false;
    bool waited_in_queue = false;
    GateInput in;
    in.path = "/v1/x";
    in.summary = "do it";
    // The gate receives a copy of the input, but the copy shares this flag, so the test can read
    // what the gate sets.
    in.wait_mark = std::make_shared<std::atomic<bool>>(false);
    if (c.security_change) in.security_change = "change the policy";
    // Returning from this coroutine is what tells the gate that the client has left.
    in.client_gone = [&]() -> asio::awaitable<void> {
      watched = true;
      // Leaves once the request is waiting (queued, or after a moment for
      // the presence prompt).
      for (int i = 0; i < 500 && h.queue->list().empty(); ++i) {
        co_await async::sleep_for(std::chrono::milliseconds(2));
        // The presence row never queues anything, so the loop would run its full length; this
        // leaves after six sleeps, about 12 ms.
        if (c.presence_waits && i == 5) break;
      }
      // Read before returning, because the gate withdraws the request once the client is gone.
      waited_in_queue = !h.queue->list().empty() && in.wait_mark->load();
    };
    std::optional<bool> left;
    std::string tag;
    GateServices waits;
    waits.policy = h.policy;
    waits.kill = h.kill;
    waits.queue = h.queue;
    waits.require_presence = [](const state::Caller&, std::string) -> asio::awaitable<void> {
      co_await async::sleep_for(std::chrono::hours(1));
    };
    Gate gate = c.presence_waits ? Gate(std::move(waits)) : h.gate();
    // A tailnet caller would be refused by policy on policy_put before the presence prompt, so
    // that row needs the local caller.
    const state::Caller caller = c.security_change ? local_caller() : tailnet();
    rt.block_on([&]() -> asio::awaitable<void> {
      const http::RouteEntry* e = http::route_by_name(c.route);
      try {
        std::string got = co_await gate.check(caller, *e, in);
        tag = std::move(got);
      } catch (const ClientLeft& l) {
        left = l.approval_wait;
      }
    }());
    // Compares optionals: an empty expectation matches only if no ClientLeft was thrown, while
    // true and false tell a queued approval from a presence prompt.
    EXPECT_EQ(left, c.left_while_asking) << c.name << " " << tag;
    EXPECT_EQ(watched, c.watched) << c.name;
    EXPECT_TRUE(h.queue->list().empty()) << c.name;
    // The mark must be down again however the request ended, including when it was never raised.
    EXPECT_FALSE(in.wait_mark->load()) << c.name;
    if (c.left_while_asking == true) {
      EXPECT_TRUE(waited_in_queue) << c.name;
    }
  }
}

TEST(Gate, StreamPairPreapprovedOnlyForAListedDeviceWithAnAttemptId) {
  // 32 hex digits in both letter cases. The rows cut or double it to test the limits: 16 and 64
  // digits pass, 15 and 65 fail.
  const std::string id = "0123456789abcdefABCDEF0123456789";
  auto device = state::Caller::account_device("key-b", "laptop");
  auto direct = device;
  direct.via = state::CallerVia::direct;
  // Differs from the accepted device in this flag alone, so the flag by itself must be enough to
  // refuse.
  auto local_flag = device;
  local_flag.is_local = true;
  auto tailnet = state::Caller::tailnet("desk", "me", IpAddress{}, false, "n1");
  auto local = state::Caller::local("desk", "me", IpAddress{}, "n0");
  // The device's key sits in the middle, so a match has to search the list and not just look at
  // its ends.
  const std::vector<std::string> keys{"key-a", "key-b", "key-c"};
  struct Case {
    const char* what;
    state::Caller caller;
    std::vector<std::string> keys;
    bool stale;
    std::optional<std::string> client_id;
    // Each refused row breaks one condition and keeps the others valid. "0123456789abcdeg", for
    // instance, has the allowed length of 16, so only its last letter can fail it.
    bool want;
  } cases[] = {
      {"listed device over connect", device, keys, false, id, true},
      {"listed device over direct", direct, keys, false, id, true},
      {"16 hex digits", device, keys, false, id.substr(0, 16), true},
      {"64 hex digits", device, keys, false, id + id, true},
      {"stale list", device, keys, true, id, false},
      {"empty list", device, {}, false, id, false},
      {"not listed", device, {"key-a", "key-c"}, false, id, false},
      {"a key that only starts alike", device, {"key-bb"}, false, id, false},
      {"no client id", device, keys, false, std::nullopt, false},
      {"15 hex digits", device, keys, false, id.substr(0, 15), false},
      {"65 hex digits", device, keys, false, id + id + "a", false},
      {"not hex", device, keys, false, "0123456789abcdeg", false},
      {"marked local", local_flag, keys, false, id, false},
      {"tailnet caller", tailnet, keys, false, id, false},
      {"local caller", local, keys, false, id, false},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_pair_preapproved(c.caller, c.keys, c.stale, c.client_id), c.want) << c.what;
}

}  // namespace
}  // namespace j8::daemon::approvals
