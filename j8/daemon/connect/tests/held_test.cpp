// The home's watcher of its store's events: it signs the device list again
// after every event that changes it, and also when events were lost to a
// receiver that fell behind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/runtime.hpp"
#include "j8/daemon/connect/held.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"

namespace j8::daemon::connect {
namespace {

namespace json = boost::json;
using home::testing::Account;
using home::testing::TempDir;
using home::testing::TestDevice;

TEST(HomeStoreWatch, TheListIsSignedAgainAfterChangesAndAfterLostEvents) {
  struct Case {
    const char* name;
    std::size_t other_events;  // events that do not change the list
    std::uint64_t signings;    // before the closing "device_approved"
  };
  const Case cases[] = {
      {"events of other kinds are passed over", 10, 0},
      {"events lost to a full queue sign once", j8::home::EventChannel::kCapacity + 40, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Account account;
    account.create(dir.path() / "home");
    auto home = home::direct::home_account(account.store, {account.owner.ed, {}, 1});
    ASSERT_NE(home, nullptr);
    ASSERT_TRUE(home->sign_device_list());
    const auto signed_hash = home->merge().last_hash;
    auto held = std::make_shared<HeldRoster>(std::make_shared<direct::OwnerDeviceListCache>(dir.path()),
                                             [home] { return home; });

    // The store changes while the watcher's events are lost or unrelated.
    TestDevice phone("Phone");
    ASSERT_EQ(account.join(phone).status, 201);
    ASSERT_EQ(account.approve(phone).status, 200);
    auto channel = std::make_shared<j8::home::EventChannel>();
    auto events = channel->subscribe();
    for (std::size_t i = 0; i < c.other_events; ++i) channel->send(json::object{{"t", "online"}, {"id", "x"}});
    channel->send(json::object{{"t", "device_approved"}, {"id", "y"}});

    async::Runtime rt;
    auto watch = async::spawn_cancellable(rt.executor(), follow_home_store_events(events, home, held));
    const std::uint64_t want = c.signings + 1;
    for (int i = 0; i < 1000 && held->changed().generation() < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(held->changed().generation(), want);
    EXPECT_NE(home->merge().last_hash, signed_hash) << "the list was signed with the phone";
    watch.cancel();
  }
}

// A revoke event with a text id reaches the revoked hook (which unpairs the
// device's stream clients); one without an id, and other kinds, do not.
TEST(HomeStoreEvents, RevokedDevicesReachTheHook) {
  TempDir dir;
  Account account;
  account.create(dir.path() / "home");
  auto home = home::direct::home_account(account.store, {account.owner.ed, {}, 1});
  ASSERT_NE(home, nullptr);
  auto held = std::make_shared<HeldRoster>(std::make_shared<direct::OwnerDeviceListCache>(dir.path()),
                                           [home] { return home; });
  auto channel = std::make_shared<j8::home::EventChannel>();
  auto events = channel->subscribe();
  channel->send(json::object{{"t", "device_revoked"}});
  channel->send(json::object{{"t", "online"}, {"id", "x"}});
  channel->send(json::object{{"t", "device_revoked"}, {"id", 5}});
  channel->send(json::object{{"t", "device_revoked"}, {"id", "dev-9"}});
  std::mutex mu;
  std::vector<std::string> revoked;
  async::Runtime rt;
  auto watch = async::spawn_cancellable(rt.executor(), follow_home_store_events(events, home, held, [&](const std::string& id) {
    std::lock_guard lock(mu);
    revoked.push_back(id);
  }));
  for (int i = 0; i < 1000 && held->changed().generation() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watch.cancel();
  std::lock_guard lock(mu);
  EXPECT_EQ(revoked, std::vector<std::string>{"dev-9"});
}

}  // namespace
}  // namespace j8::daemon::connect
