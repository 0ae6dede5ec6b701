#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "j8/daemon/usage/zones.hpp"

namespace j8::daemon::usage {
namespace {

ChosenZone zone(std::string_view text) {
  auto z = parse_time_zone(text);
  if (auto* m = std::get_if<std::string>(&z)) throw std::runtime_error(*m);
  return std::get<ChosenZone>(z);
}

TEST(TimeZones, NamesARequestMayGive) {
  struct Case {
    const char* text;
    const char* name;  // "" when refused
  };
  const Case cases[] = {
      {" Z ", "UTC"},        {"UTC", "UTC"},         {"utc", "UTC"},         {"+5", "+05:00"},
      {"+0530", "+05:30"},   {"+05:30", "+05:30"},   {"-9:30", "-09:30"},    {"+00:00", "+00:00"},
      {"-0", "+00:00"},      {"Europe/Berlin", "Europe/Berlin"},
      {"+26:00", ""},        {"+05:60", ""},         {"+05:3", ""},          {"+123456", ""},
      {"+05:30:00", ""},     {"Mars/Base", ""},      {"Europe/Berlin!", ""}, {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
  };
  for (const auto& c : cases) {
    auto z = parse_time_zone(c.text);
    if (*c.name == 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(z)) << c.text;
      EXPECT_EQ(std::get<std::string>(z).rfind("unknown time zone ", 0), 0u) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<ChosenZone>(z)) << c.text << ": " << std::get<std::string>(z);
      EXPECT_EQ(std::get<ChosenZone>(z).name, c.name) << c.text;
    }
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(zone("-0").zone));
}

TEST(TimeZones, DaysAndHours) {
  // 2026-07-01T21:30:00Z is 23:30 in Berlin; its day began 2026-06-30T22:00:00Z.
  EXPECT_EQ(day_start_ms(zone("Europe/Berlin"), 1'782'941'400'000), 1'782'856'800'000);
  // 10:50 at +05:45 is 05:05Z; the local hour began at 10:00, 04:15Z.
  const std::int64_t at = 1'782'882'300'000;  // 2026-07-01T05:05:00Z
  EXPECT_EQ(hour_start_ms(zone("+05:45"), at), 1'782'879'300'000);
  EXPECT_EQ(format_local_time(zone("+05:45"), at), "2026-07-01T10:50:00+05:45");
  EXPECT_EQ(format_local_time(zone("Europe/Berlin"), 300'000'000'000'000), "1970-01-01T01:00:00+01:00");
  EXPECT_EQ(format_local_time(zone("UTC"), -1), "1969-12-31T23:59:59+00:00");
}

// Local midnights checked against Python's zoneinfo over the same system
// database, a year of days through the clock changes, one zone whose
// changes skip midnight itself (America/Havana).
TEST(TimeZones, MidnightsAgreeWithPythonsZoneinfo) {
  const char* zones[] = {"Europe/Berlin", "America/Havana", "Asia/Kathmandu", "Australia/Lord_Howe"};
  for (const char* name : zones) {
    const auto z = zone(name);
    std::string script =
        "import sys, datetime, zoneinfo\n"
        "z = zoneinfo.ZoneInfo(sys.argv[1])\n"
        "for line in sys.stdin:\n"
        "    t = datetime.datetime.fromtimestamp(int(line) / 1000, z)\n"
        "    m = datetime.datetime(t.year, t.month, t.day, tzinfo=z)\n"
        // fold=0: a skipped midnight moves forward by the gap, a doubled
        // one is the earlier.
        "    u = m.astimezone(datetime.timezone.utc)\n"
        "    print(int(u.timestamp() * 1000))\n";
    std::string input;
    std::vector<std::int64_t> instants;
    for (std::int64_t ms = 1'767'225'600'000; ms < 1'798'761'600'000; ms += 86'400'000LL * 3 + 3'600'000 * 7) {
      instants.push_back(ms);
      input += std::to_string(ms) + "\n";
    }
    process::CaptureOptions o;
    o.stdin_data = input;
    auto r = process::run_capture({"/usr/bin/python3", "-c", script, name}, o);
    ASSERT_TRUE(r.status.success()) << r.err;
    std::istringstream lines(r.out);
    for (auto ms : instants) {
      std::int64_t want = 0;
      lines >> want;
      EXPECT_EQ(day_start_ms(z, ms), want) << name << " at " << ms;
    }
  }
}

}  // namespace
}  // namespace j8::daemon::usage
