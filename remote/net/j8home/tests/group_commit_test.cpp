// The group commit: operations queued behind a busy writer go out together in
// one transaction, each fenced from the others; a replay inside one group is
// still refused, and the record survives a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "remote/net/j8home/tests/home_fixture.hpp"

namespace j8::home {
namespace {

using testing::Account;
using testing::TempDir;

// A latch the test opens once.
class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Holds the store's writer inside one operation, lets `ops` queue up behind
// it (each on its own thread), then lets them all through as one group.
void run_as_one_group(HomeStore& store, const std::vector<std::function<void()>>& ops) {
  Gate entered, release;
  std::thread holder([&] {
    std::string ip = "127.0.0.1";
    store.transact(unix_millis_now(), ip, [&](Txn&) {
      entered.open();
      release.wait();
    });
  });
  entered.wait();
  std::vector<std::thread> threads;
  for (const auto& op : ops) threads.emplace_back(op);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (store.group_stats().waiting < ops.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(store.group_stats().waiting, ops.size()) << "the operations did not queue up";
  release.open();
  holder.join();
  for (auto& t : threads) t.join();
}

std::optional<std::string> read_meta(HomeStore& store, const std::string& key) {
  std::string ip;
  return store.transact(unix_millis_now(), ip, [&](Txn& t) { return meta_get(t.db(), key); });
}

TEST(HomeGroupCommit, AFailingOperationIsUndoneAloneAndItsMessagesNeverLeave) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  auto events = a.store->subscribe_events();
  auto before = a.store->group_stats();

  struct Op {
    std::string key;
    bool fails;
  };
  const std::vector<Op> table = {{"first", false}, {"second", true}, {"third", false}, {"fourth", true},
                                 {"fifth", false}};
  std::mutex m;
  std::set<std::string> refused;
  std::vector<std::function<void()>> ops;
  for (const auto& op : table) {
    ops.push_back([&, op] {
      std::string ip = "127.0.0.1";
      try {
        a.store->transact(unix_millis_now(), ip, [&](Txn& t) {
          meta_set(t.db(), "group:" + op.key, "yes");
          boost::json::object e;
          e["t"] = "test_event";
          e["id"] = op.key;
          t.notify_approved(e);
          if (op.fails) throw std::runtime_error("failed on purpose");
        });
      } catch (const std::runtime_error&) {
        std::lock_guard l(m);
        refused.insert(op.key);
      }
    });
  }
  run_as_one_group(*a.store, ops);

  std::set<std::string> delivered;
  while (auto e = events->try_receive()) {
    if (e->at("t") == "test_event") delivered.insert(std::string(e->at("id").as_string()));
  }
  for (const auto& op : table) {
    SCOPED_TRACE(op.key);
    EXPECT_EQ(refused.count(op.key), op.fails ? 1u : 0u) << "the caller learns its own failure";
    EXPECT_EQ(read_meta(*a.store, "group:" + op.key).has_value(), !op.fails);
    EXPECT_EQ(delivered.count(op.key), op.fails ? 0u : 1u) << "a rolled-back operation sends nothing";
  }
  auto after = a.store->group_stats();
  const auto kept = std::count_if(table.begin(), table.end(), [](const Op& op) { return !op.fails; });
  EXPECT_GE(after.largest, static_cast<std::uint64_t>(kept)) << "the queued operations went out in one transaction";
  EXPECT_GT(after.commits, before.commits);
}

TEST(HomeGroupCommit, AReplayInsideOneGroupIsRefusedAndStaysRefusedAfterARestart) {
  TempDir dir;
  Account a;
  a.create(dir.path());
  const HomeRequest signed_once = a.owner.sign("GET", "/v1/devices", "", a.id);
  constexpr int kCopies = 4;
  std::mutex m;
  std::multiset<std::string> answers;
  std::vector<std::function<void()>> ops;
  for (int i = 0; i < kCopies; ++i) {
    ops.push_back([&] {
      auto r = a.store->handle_request(signed_once);
      std::string code = r.status == 200 ? "ok" : std::string(r.body["error"].as_string());
      std::lock_guard l(m);
      answers.insert(code);
    });
  }
  run_as_one_group(*a.store, ops);
  EXPECT_EQ(answers.count("ok"), 1u);
  EXPECT_EQ(answers.count("replay"), static_cast<std::size_t>(kCopies - 1));

  a.store.reset();
  a.store = HomeStore::open(dir.path());
  auto again = a.store->handle_request(signed_once);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body["error"], "replay");
}

// Reads commit without a sync of their own and share one written list
// answer; every change, a pending device expiring inside a read included,
// shows in the next answer and stays after a restart.
TEST(HomeGroupCommit, ReadsShareTheListAnswerUntilAnythingChanges) {
  TempDir dir;
  HomeOptions opt;
  opt.pending_ttl_ms = 3'000;
  Account a;
  a.create(dir.path(), opt);
  auto list = [&] {
    auto r = a.store->handle_request(a.owner.sign("GET", "/v1/devices", "", a.id));
    EXPECT_EQ(r.status, 200);
    return r.written;
  };
  auto statuses = [](const std::shared_ptr<const std::string>& written) {
    std::vector<std::string> out;
    const auto list = boost::json::parse(*written);
    for (const auto& d : list.at("devices").as_array()) out.emplace_back(d.at("status").as_string());
    return out;
  };
  auto first = list();
  ASSERT_TRUE(first);
  EXPECT_EQ(list(), first) << "nothing changed: the same answer";

  testing::TestDevice phone("Phone"), late("Late");
  ASSERT_EQ(a.join(phone).status, 201);
  EXPECT_EQ(statuses(list()), (std::vector<std::string>{"approved", "pending"}));
  ASSERT_EQ(a.approve(phone).status, 200);
  ASSERT_EQ(a.join(late).status, 201);
  EXPECT_EQ(statuses(list()), (std::vector<std::string>{"approved", "approved", "pending"}));

  // The late device expires; the read that notices removes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(opt.pending_ttl_ms + 200));
  EXPECT_EQ(statuses(list()), (std::vector<std::string>{"approved", "approved"}));
  a.store.reset();
  a.store = HomeStore::open(dir.path(), opt);
  EXPECT_EQ(statuses(list()), (std::vector<std::string>{"approved", "approved"}));
  auto trail = a.call(a.owner, "GET", "/v1/audit?kind=pending_expired");
  ASSERT_EQ(trail.status, 200);
  EXPECT_EQ(trail.body.at("events").as_array().size(), 1u);
}

}  // namespace
}  // namespace j8::home
