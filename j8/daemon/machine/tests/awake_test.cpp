/*
 * Checks the stay-awake service against a fake sleep inhibitor and a temporary state file, and the
 * battery reader against a made-up power supply folder. Times are passed in as offsets from a
 * fixed instant, so limits expire without waiting. Most tests load the service, change it through
 * a PUT or an evaluation, and then compare its status and the saved file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/machine/awake.hpp"

namespace j8::daemon::machine {
namespace {

using platform::BatteryReading;
using platform::Charging;
using namespace std::chrono_literals;

struct FakeInhibitor : platform::SleepInhibitor {
  bool held = false;
  std::optional<std::string> fail;
  int takes = 0;
  void take() override {
    // Counted before the failure, so failed attempts show up in the count too.
    ++takes;
    if (fail) throw j8::Error(*fail);
    held = true;
  }
  void release() override { held = false; }
  bool is_held() override { return held; }
};

// The folder is declared first and so destroyed last, after the service that uses a file in it.
// The inhibitor pointer is borrowed: the service owns the object, and the pointer is set only by
// load().
struct Fixture {
  fs::test::TempDir dir;
  FakeInhibitor* inhibitor = nullptr;
  std::shared_ptr<AwakeService> service;
  std::filesystem::path path() const { return dir.path() / "awake.json"; }
  void load() {
    auto i = std::make_unique<FakeInhibitor>();
    inhibitor = i.get();
    service = AwakeService::load(path(), std::move(i), {});
  }
  void write(std::string_view text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load() reads it.
    std::ofstream(path()) << text;
  }
  std::string file() const { return fs::test::read_file(path()); }
};

// Second zero is 2025-06-15T15:06:40Z, the base of the dates expected below.
UtcTime at(int seconds) { return UtcTime(std::chrono::seconds(1'750'000'000 + seconds)); }
BatteryReading on_battery(double p) { return {Charging::no, p}; }

TEST(Awake, NoFileGivesTheDefaultsWrittenAndTakesTheHold) {
  Fixture f;
  f.load();
  EXPECT_EQ(f.file(), "{\n  \"enabled\": true,\n  \"until\": null,\n  \"battery_floor\": 20\n}");
  // An empty reading does not hold back the inhibitor.
  f.service->evaluate(at(0), {});
  auto s = f.service->status();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.battery_floor, 20);
  EXPECT_EQ(s.paused_reason, std::nullopt);
}

// Taking the hold waits for another program (systemd-inhibit); a status
// read meanwhile (each /v1/info, the start's own line) answers at once with
// what was known before, then sees the hold.
TEST(Awake, StatusDoesNotWaitForAHoldBeingTaken) {
  // Signals that take() has begun, then blocks until the test lets it go on. The promise can be
  // fulfilled only once, so this inhibitor supports a single take.
  struct SlowInhibitor : FakeInhibitor {
    std::promise<void> entered;
    std::shared_future<void> go;
    void take() override {
      entered.set_value();
      go.wait();
      FakeInhibitor::take();
    }
  };
  fs::test::TempDir dir;
  std::promise<void> go;
  auto slow = std::make_unique<SlowInhibitor>();
  slow->go = go.get_future().share();
  // Fetched before the inhibitor is moved into the service, after which `slow` is null.
  auto entered = slow->entered.get_future();
  auto service = AwakeService::load(dir.path() / "awake.json", std::move(slow), {});
  std::thread taking([&] { service->evaluate(at(0), {}); });
  entered.wait();
  auto read = std::async(std::launch::async, [&] { return service->status(); });
  const bool answered = read.wait_for(5s) == std::future_status::ready;
  // Release and join come before the assertion: a failed ASSERT returns from the test, and
  // destroying a joinable thread would terminate the program. It also lets a blocked status call
  // finish, so a regression fails instead of hanging.
  go.set_value();
  taking.join();
  ASSERT_TRUE(answered) << "status waited for the take";
  // This answer was ready before the take was released, so it must show the old state.
  EXPECT_FALSE(read.get().active);
  EXPECT_TRUE(service->status().active);
}

TEST(Awake, FileValuesAreReadAndClampedOrRefused) {
  struct Case {
    std::string text;
    bool enabled;
    int floor;
  };
  // Out-of-range floors move to the nearest bound: 90 becomes 50 and 0 becomes 5. A missing floor
  // becomes 20, but a missing `enabled` discards the whole file, so its floor of 30 is ignored.
  for (const auto& c : std::vector<Case>{{R"({"enabled":false,"battery_floor":90})", false, 50},
                                         {R"({"enabled":true,"battery_floor":0})", true, 5},
                                         {R"({"enabled":false})", false, 20},
                                         {R"({"battery_floor":30})", true, 20},  // no `enabled`: defaults
                                         {"not json", true, 20}}) {
    Fixture f;
    f.write(c.text);
    f.load();
    auto s = f.service->status();
    EXPECT_EQ(s.enabled, c.enabled) << c.text;
    EXPECT_EQ(s.battery_floor, c.floor) << c.text;
    // Even a clamped or unreadable file keeps its text; only a missing one is written at load.
    EXPECT_EQ(f.file(), c.text) << "never rewritten at load";
  }
}

TEST(Awake, UntilIsShownInWholeSecondsAndWrittenWithItsFraction) {
  Fixture f;
  f.write(R"({"enabled":true,"until":"2030-01-02T03:04:05.250+01:00"})");
  f.load();
  // The +01:00 offset is converted to UTC, and the quarter second is dropped from the status only.
  EXPECT_EQ(f.service->status().until, "2030-01-02T02:04:05Z");
  // The fraction takes three digits for milliseconds, six for microseconds, and is left out when
  // zero.
  EXPECT_EQ(until_text(UtcTime(std::chrono::seconds(0)) + 250ms), "1970-01-01T00:00:00.250Z");
  EXPECT_EQ(until_text(UtcTime(std::chrono::seconds(0)) + 1us), "1970-01-01T00:00:00.000001Z");
  EXPECT_EQ(until_text(UtcTime(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
}

TEST(Awake, PutChecksComeInOrderAndChangeNothingWhenRefused) {
  Fixture f;
  f.load();
  struct Case {
    std::optional<std::int64_t> minutes;
    std::optional<std::uint8_t> floor;
    std::string error;
  };
  // 10080 minutes is seven days. The last case breaks both rules and must report the minutes,
  // which fixes the order of the checks. Limits are checked even though these requests switch the
  // service off.
  for (const auto& c : std::vector<Case>{{10081, {}, "minutes must be 1..=10080"},
                                         {0, {}, "minutes must be 1..=10080"},
                                         {-5, {}, "minutes must be 1..=10080"},
                                         {{}, 4, "battery_floor must be 5..=50"},
                                         {{}, 51, "battery_floor must be 5..=50"},
                                         {0, 4, "minutes must be 1..=10080"}}) {
    try {
      f.service->apply_put({false, c.minutes, c.floor}, at(0));
      ADD_FAILURE() << c.error;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), c.error);
      EXPECT_EQ(e.status(), 400u);
    }
  }
  // Every refused request asked for off, so still being enabled proves that none was partly
  // applied.
  EXPECT_TRUE(f.service->status().enabled);
  f.service->apply_put({true, 10080, 30}, at(0));
  auto s = f.service->status();
  // Exactly seven days after second zero.
  EXPECT_EQ(s.until, "2025-06-22T15:06:40Z");
  EXPECT_EQ(s.battery_floor, 30);
  f.service->apply_put({false, 30, {}}, at(0));
  EXPECT_EQ(f.service->status().until, std::nullopt) << "off never keeps a limit";
  f.service->apply_put({true, 30, {}}, at(0));
  f.service->apply_put({true, {}, {}}, at(0));
  EXPECT_EQ(f.service->status().until, std::nullopt) << "a PUT without minutes clears the limit";
  // The floor of 30 survives the later requests that left it out, unlike the limit.
  EXPECT_EQ(f.file(), "{\n  \"enabled\": true,\n  \"until\": null,\n  \"battery_floor\": 30\n}");
}

TEST(Awake, BatteryFloorPausesWithFivePointsOfHysteresis) {
  Fixture f;
  f.load();
  struct Step {
    BatteryReading reading;
    bool active;
    std::optional<std::string> reason;
  };
  // The steps share one service, so their order matters. With the floor at 20, 19.9 pauses, 24.9
  // stays paused and 25.0 resumes. Charging then ends a pause at once, even at 3 percent, while a
  // percentage that is not a number or an unknown charging state does not start one.
  for (const auto& s : std::vector<Step>{{on_battery(19.9), false, "battery_floor"},
                                         {on_battery(24.9), false, "battery_floor"},
                                         {on_battery(25.0), true, std::nullopt},
                                         {on_battery(19.9), false, "battery_floor"},
                                         {{Charging::yes, 3.0}, true, std::nullopt},
                                         {{Charging::no, NAN}, true, std::nullopt},
                                         {{Charging::unknown, 1.0}, true, std::nullopt}}) {
    f.service->evaluate(at(0), s.reading);
    auto st = f.service->status();
    EXPECT_EQ(st.active, s.active) << s.reading.percent;
    EXPECT_EQ(st.paused_reason, s.reason) << s.reading.percent;
  }
}

TEST(Awake, AnExpiredLimitSwitchesOffShowsExpiredOnceAndIsSaved) {
  Fixture f;
  f.load();
  f.service->apply_put({true, 1, {}}, at(0));
  f.service->evaluate(at(1), {});
  EXPECT_TRUE(f.service->status().active);
  // One minute from second zero ends at second 60, and reaching the limit exactly already counts
  // as expired.
  f.service->evaluate(at(60), {});
  auto s = f.service->status();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.paused_reason, "expired");
  EXPECT_EQ(f.file(), "{\n  \"enabled\": false,\n  \"until\": null,\n  \"battery_floor\": 20\n}");
  // The next evaluation clears the reason, while the service stays off.
  f.service->evaluate(at(75), {});
  EXPECT_EQ(f.service->status().paused_reason, std::nullopt);
}

TEST(Awake, AFailedTakeShowsItsErrorAndIsTriedAgain) {
  Fixture f;
  f.load();
  f.inhibitor->fail = "no bus";
  // The inhibitor's exception does not escape evaluate(); its text becomes last_error, and the
  // next evaluation tries the take again.
  f.service->evaluate(at(0), {});
  f.service->evaluate(at(15), {});
  auto s = f.service->status();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.last_error, "no bus");
  EXPECT_EQ(f.inhibitor->takes, 2);
  f.inhibitor->fail.reset();
  f.service->evaluate(at(30), {});
  EXPECT_TRUE(f.service->status().active);
  EXPECT_EQ(f.service->status().last_error, std::nullopt);
}

TEST(Awake, AuditNotes) {
  AwakeStatus s;
  s.active = true;
  // The PUT note takes `enabled`, minutes and floor from the request but `active` from the status,
  // so the second case can say enabled=false with active=true.
  EXPECT_EQ(awake_put_note({true, 30, {}}, s), "awake enabled=true minutes=Some(30) floor=None active=true");
  EXPECT_EQ(awake_put_note({false, {}, 25}, s), "awake enabled=false minutes=None floor=Some(25) active=true");
  EXPECT_EQ(awake_get_note(s), "enabled=true active=true");
}

TEST(Awake, BatteryReaderAveragesTheBatteriesOfAPowerSupplyFolder) {
  fs::test::TempDir root;
  auto battery = [&](std::string name, std::map<std::string, std::string> files) {
    std::filesystem::create_directories(root.path() / name);
    for (const auto& [k, v] : files) std::ofstream(root.path() / name / k) << v << "\n";
  };
  EXPECT_EQ(platform::read_battery(root.path()).charging, Charging::unknown) << "no battery";
  // An online mains adapter adds nothing to the average and does not make the result charging.
  battery("AC", {{"type", "Mains"}, {"online", "1"}});
  battery("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "500"}, {"energy_full", "1000"}});
  battery("BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "333"}, {"charge_full", "1000"}});
  auto r = platform::read_battery(root.path());
  EXPECT_EQ(r.charging, Charging::no);
  // One battery reports energy and the other charge: 50.0 and 33.3 percent average to 41.65, which
  // is rounded to one decimal.
  EXPECT_DOUBLE_EQ(r.percent, 41.7);
  battery("BAT2", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}});
  r = platform::read_battery(root.path());
  // One full battery makes the whole reading count as charging, although the other two are
  // discharging. The average is now (50 + 33.3 + 100) / 3 = 61.1.
  EXPECT_EQ(r.charging, Charging::yes);
  EXPECT_DOUBLE_EQ(r.percent, 61.1);
}

}  // namespace
}  // namespace j8::daemon::machine
