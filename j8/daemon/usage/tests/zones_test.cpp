#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "j8/daemon/usage/tzif.hpp"
#include "j8/daemon/usage/zones.hpp"

#include <fstream>
#include <sstream>

namespace j8::daemon::usage {
namespace {

ChosenZone zone(std::string_view text) {
  auto z = parse_time_zone(text);
  if (auto* m = std::get_if<std::string>(&z)) throw std::runtime_error(*m);
  return std::get<ChosenZone>(z);
}

// Python's zoneinfo over the same system database: `body` runs for each
// instant, as `t` in the zone `z`, and prints its line.
std::string ask_zoneinfo(const char* zone, const char* body, const std::vector<std::int64_t>& instants) {
  const std::string script = std::string("import sys, datetime, zoneinfo\n"
                                         "z = zoneinfo.ZoneInfo(sys.argv[1])\n"
                                         "for line in sys.stdin:\n"
                                         "    t = datetime.datetime.fromtimestamp(int(line) / 1000, z)\n") +
                             body;
  process::CaptureOptions o;
  for (auto ms : instants) o.stdin_data += std::to_string(ms) + "\n";
  auto r = process::run_capture({"/usr/bin/python3", "-c", script, zone}, o);
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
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
    std::vector<std::int64_t> instants;
    for (std::int64_t ms = 1'767'225'600'000; ms < 1'798'761'600'000; ms += 86'400'000LL * 3 + 3'600'000 * 7) {
      instants.push_back(ms);
    }
    // fold=0: a skipped midnight moves forward by the gap, a doubled one is
    // the earlier.
    std::istringstream lines(ask_zoneinfo(name,
                                          "    m = datetime.datetime(t.year, t.month, t.day, tzinfo=z)\n"
                                          "    u = m.astimezone(datetime.timezone.utc)\n"
                                          "    print(int(u.timestamp() * 1000))\n",
                                          instants));
    for (auto ms : instants) {
      std::int64_t want = 0;
      lines >> want;
      EXPECT_EQ(day_start_ms(z, ms), want) << name << " at " << ms;
    }
  }
}

// Past 2037 the zone files hold no more changes and their closing rule
// decides: local times and midnights against Python's zoneinfo, which reads
// the same files, in zones whose rules start daylight time in spring, in
// autumn (the southern hemisphere), by half an hour, or never.
TEST(TimeZones, TheClosingRuleAgreesWithPythonsZoneinfo) {
  const char* zones[] = {"Europe/Berlin", "America/Santiago", "Australia/Lord_Howe", "America/New_York",
                         "Asia/Kathmandu", "Africa/Casablanca"};
  for (const char* name : zones) {
    const auto z = zone(name);
    std::vector<std::int64_t> instants;
    // 2039-01-01 to 2041-12-31, every 29 hours: every clock change is
    // passed within a day.
    for (std::int64_t ms = 2'177'452'800'000; ms < 2'272'060'800'000; ms += 3'600'000LL * 29) {
      instants.push_back(ms);
    }
    std::istringstream lines(ask_zoneinfo(
        name,
        "    m = datetime.datetime(t.year, t.month, t.day, tzinfo=z).astimezone(datetime.timezone.utc)\n"
        "    print(t.isoformat(), int(m.timestamp() * 1000))\n",
        instants));
    for (auto ms : instants) {
      std::string local;
      std::int64_t midnight = 0;
      lines >> local >> midnight;
      EXPECT_EQ(format_local_time(z, ms), local) << name << " at " << ms;
      EXPECT_EQ(day_start_ms(z, ms), midnight) << name << " at " << ms;
    }
  }
}

// A zone file cut short or altered anywhere reads as no zone, never as
// rules that are partly there.
TEST(TimeZones, ADamagedZoneFileIsRefused) {
  std::ifstream in("/usr/share/zoneinfo/Australia/Lord_Howe", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string good = buf.str();
  ASSERT_GT(good.size(), 200u);
  ASSERT_NE(parse_zone_rules(good), nullptr);
  const std::size_t footer = good.rfind('\n', good.size() - 2);
  std::size_t transitions = 0;
  for (int i = 32; i < 36; ++i) transitions = transitions << 8 | static_cast<unsigned char>(good[i]);
  struct Case {
    const char* what;
    std::string bytes;
  };
  auto with = [&](std::size_t at, std::string_view put) {
    std::string b = good;
    b.replace(at, put.size(), put);
    return b;
  };
  const Case cases[] = {
      {"empty", ""},
      {"the header alone", good.substr(0, 44)},
      {"another magic", with(0, "TZIF")},
      {"no time types", with(36, std::string(4, '\0'))},
      {"a transition's type past the types", with(44 + 4 * transitions, "\xff")},
      {"two changes at one instant", with(48, good.substr(44, 4))},
      {"the first data block cut", good.substr(0, 400)},
      {"the rule's closing line end gone", good.substr(0, good.size() - 1)},
      {"a rule that does not read", good.substr(0, footer + 1) + "<+1030>-10:30<+11>-11,M10.1.0\n"},
      {"a rule with a month 13", good.substr(0, footer + 1) + "<+1030>-10:30<+11>-11,M13.1.0,M4.1.0\n"},
      {"a rule with an offset of 25 hours", good.substr(0, footer + 1) + "ABC25\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_zone_rules(c.bytes), nullptr) << c.what;
}

}  // namespace
}  // namespace j8::daemon::usage
