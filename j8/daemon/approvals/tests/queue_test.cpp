/*
 * Runs the approval queue through its whole life: requests wait as coroutines, decisions reach
 * them by id, and full, expired, withdrawn and already decided entries each show their own result.
 * The tests see entries only through list, get and the id handed to a callback. A waiter enters
 * and leaves the queue in its own time, so a test waits for the expected size before it relies on
 * it.
 */
#include "j8/daemon/approvals/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/async.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::approvals {
namespace {

namespace asio = boost::asio;

// The 30 second default is far longer than the deciding tests need, so an expiry does not get
// mixed up with their outcomes.
ApprovalRequest req(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ApprovalRequest r;
  r.caller = "laptop";
  r.caller_key = "laptop";
  r.requester_kind = "tailnet";
  r.scope = http::Scope::run;
  r.endpoint = "/v1/run";
  r.summary = "run `ls`";
  r.timeout = timeout;
  return r;
}

// Waits until the queue holds n entries.
asio::awaitable<void> until_size(ApprovalQueue& q, std::size_t n) {
  while (q.list().size() != n) co_await async::sleep_for(std::chrono::milliseconds(2));
}

TEST(ApprovalQueue, SixtyFiveIsBusyAndDecisionsReachTheirWaiter) {
  async::Runtime rt;
  auto q = std::make_shared<ApprovalQueue>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> approved{0}, denied{0};
    for (int i = 0; i < 64; ++i) {
      // The queue and the counters are passed as parameters because the coroutine frame keeps
      // those; captures would die with the temporary lambda at the end of this statement.
      async::spawn(ex, [](std::shared_ptr<ApprovalQueue> q, std::atomic<int>& a, std::atomic<int>& d) -> asio::awaitable<void> {
        auto o = co_await q->request(req());
        (o == ApprovalOutcome::approved_remember ? a : d)++;
      }(q, approved, denied));
    }
    // All 64 must be waiting first, or the next request could find room and wait itself instead of
    // being refused.
    co_await until_size(*q, 64);
    try {
      co_await q->request(req());
      ADD_FAILURE() << "65th request queued";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiErrorKind::Busy);
      EXPECT_TRUE(e.display().ends_with("(64); resolve some with `j8 approvals`"));
    }
    auto list = q->list();
    // Entries created at the same time are ordered by id, so the pair is compared rather than the
    // time alone.
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_LE(std::tie(list[i - 1].created_at, list[i - 1].id), std::tie(list[i].created_at, list[i].id));
    }
    std::string first = list.front().id;
    q->decide(first, true, true);
    try {
      // No co_await comes between the two decisions, and the entry is expected to be still known
      // as decided. Once its waiter has left and the size is 63, the same call finds no pending
      // approval.
      q->decide(first, true, false);
      ADD_FAILURE();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), "approval \"" + first + "\" was already decided");
    }
    EXPECT_FALSE(q->get(first));
    co_await until_size(*q, 63);
    try {
      q->decide(first, true, false);
      ADD_FAILURE();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), "no pending approval \"" + first + "\" (it may have expired or been decided)");
    }
    for (const auto& r : q->list()) q->decide(r.id, false, true);  // remember counts only with approve
    co_await until_size(*q, 0);
    // Any outcome but approved_remember counts as denied: one approval with remember and 63
    // denials account for the 64 waiters.
    EXPECT_EQ(approved.load(), 1);
    EXPECT_EQ(denied.load(), 63);
  }());
}

TEST(ApprovalQueue, RecordIsCutAndTimesOut) {
  async::Runtime rt;
  ApprovalQueue q;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto r = req(std::chrono::milliseconds(120));
    r.caller = std::string(300, 'c');
    r.caller_key = r.caller;
    r.summary = std::string(499, 's') + "\u00e9";  // the 500th byte is inside é
    std::optional<PendingApproval> seen;
    // The entry must be copied inside the callback, while the request is pending; after the
    // time-out it is gone from the queue.
    auto o = co_await q.request(r, [&](const std::string& id) { seen = q.get(id); });
    EXPECT_EQ(o, ApprovalOutcome::timed_out);
    EXPECT_TRUE(seen);
    // A gtest ASSERT would use a plain return, which a coroutine does not allow, hence the check
    // followed by co_return.
    if (!seen) co_return;
    EXPECT_EQ(seen->id.size(), 12u);
    // Only the displayed caller is cut, to 128 bytes and dots; the key keeps all 300, so long
    // names with the same beginning stay distinct.
    EXPECT_EQ(seen->caller, std::string(128, 'c') + "...");
    EXPECT_EQ(seen->caller_key.size(), 300u);
    EXPECT_EQ(seen->summary, std::string(499, 's') + "...");
    auto created = audit::parse_rfc3339(seen->created_at).time;
    auto expires = audit::parse_rfc3339(seen->expires_at).time;
    EXPECT_EQ(*expires - *created, std::chrono::milliseconds(120));
    EXPECT_TRUE(q.list().empty());
  }());
}

// The wait mark stands exactly while the request waits, and a waiter that
// goes away (here: dropped by an outer time-out) takes its entry with it.
TEST(ApprovalQueue, WaitMarkAndWithdrawal) {
  async::Runtime rt;
  ApprovalQueue q;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto r = req(std::chrono::seconds(30));
    r.wait_mark = std::make_shared<std::atomic<bool>>(false);
    auto mark = r.wait_mark;
    bool marked_while_waiting = false;
    std::string id;
    // The outer 50 ms end long before the request's own 30 seconds, so the entry goes because its
    // waiter was dropped, not because it expired.
    bool finished = co_await async::with_timeout(std::chrono::milliseconds(50), [&]() -> asio::awaitable<void> {
      co_await q.request(r, [&](const std::string& i) {
        id = i;
        marked_while_waiting = mark->load();
      });
    }());
    EXPECT_FALSE(finished);
    EXPECT_TRUE(marked_while_waiting);
    EXPECT_FALSE(mark->load());
    EXPECT_TRUE(q.list().empty());
    try {
      q.decide(id, true, false);
      ADD_FAILURE();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), "no pending approval \"" + id + "\" (it may have expired or been decided)");
    }
  }());
}

// A UUID's version digit is its 13th hex digit, so the first 12 hold no fixed one. The digit check
// also rules out the hyphen of the usual text form.
TEST(ApprovalId, IsTheHeadOfAVersion4Uuid) {
  for (int i = 0; i < 50; ++i) {
    auto id = new_approval_id();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace j8::daemon::approvals
