#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/machine/doctor.hpp"

namespace j8::daemon::machine {
namespace {

using namespace std::chrono_literals;

// A refusal since the start outweighs a key kept in the data folder; no
// confirmation method is a warning with its fix.
TEST(Doctor, SecurityChecks) {
  const RefusedFile policy{"policy", "/c/J8/policy.json", "it has no integrity tag", "/c/J8/policy.json.tampered"};
  struct Case {
    const char* name;
    SecurityFacts facts;
    CheckStatus integrity;
    std::string detail, fix;
  } cases[] = {
      {"refused", {true, "polkit", 2, policy}, CheckStatus::fail,
       "2 outside change(s) refused since start; last: the policy file at /c/J8/policy.json (it has no integrity "
       "tag); the previous settings stayed in force and the file was moved to /c/J8/policy.json.tampered",
       "Find what changed it (another program running as you, or a hand edit). Make changes with `j8 policy` / "
       "`j8 approver`, which ask you to confirm on this machine."},
      {"key in the data folder", {true, "polkit", 0, std::nullopt}, CheckStatus::warn,
       "outside edits are refused, but the key that marks the files is in the data dir (the OS keystore was not "
       "usable), so a program running as you could read it",
       "Unlock or set up the OS keystore (Linux: a Secret Service such as gnome-keyring), then restart j8d."},
      {"as written", {false, "none", 0, std::nullopt}, CheckStatus::ok,
       "the policy and approver keys are as J8 wrote them", ""},
  };
  for (const auto& c : cases) {
    auto checks = security_doctor_checks(c.facts);
    ASSERT_EQ(checks.size(), 2u) << c.name;
    EXPECT_EQ(checks[0].id, "state_integrity") << c.name;
    EXPECT_EQ(checks[0].status, c.integrity) << c.name;
    EXPECT_EQ(checks[0].detail, c.detail) << c.name;
    EXPECT_EQ(checks[0].fix, c.fix) << c.name;
    const bool none = c.facts.presence_method == "none";
    EXPECT_EQ(checks[1].status, none ? CheckStatus::warn : CheckStatus::ok) << c.name;
    EXPECT_EQ(checks[1].detail, "policy changes, kill-switch release, approver keys, unsigned approvals and account "
                                "secrets are confirmed with: " + c.facts.presence_method);
    EXPECT_EQ(checks[1].fix, none ? "This OS has no supported confirmation; security changes are refused."
                                               : "");
  }
}

TEST(Doctor, TailscaleKeyExpiryDecidesByWholeDays) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
  auto at = [&](std::chrono::seconds d) {
    auto t = std::chrono::system_clock::to_time_t(now + d);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(R"({"BackendState":"Running","Self":{"KeyExpiry":")") + buf + "\"}}";
  };
  struct Case {
    std::optional<std::string> json;
    CheckStatus status;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {at(30 * 24h + 1h), CheckStatus::warn, "this device's Tailscale key expires in 30 days; after that it drops off your network"},
           {at(31 * 24h + 1h), CheckStatus::ok, "connected; the key expires in 31 days"},
           {at(-1h), CheckStatus::warn, "this device's Tailscale key expires in 0 days; after that it drops off your network"},
           {at(-25h), CheckStatus::fail, "this device's Tailscale key has expired"},
           {R"({"BackendState":"Running"})", CheckStatus::ok, "connected; the key does not expire"},
           {R"({"BackendState":"Stopped"})", CheckStatus::fail, "Tailscale is Stopped, not Running"},
           {R"({})", CheckStatus::fail, "Tailscale is , not Running"},
           {"not json", CheckStatus::fail, "Tailscale is not reachable: "},
           {std::nullopt, CheckStatus::fail, "Tailscale is not reachable: it failed"}}) {
    auto got = tailscale_check(c.json, "it failed", now);
    EXPECT_EQ(got.status, c.status) << c.json.value_or("-");
    EXPECT_TRUE(got.detail.starts_with(c.detail)) << got.detail;
  }
}

TEST(Doctor, ReportTextAndOverallStatus) {
  std::vector<DoctorCheck> checks = {{"a", "first", CheckStatus::ok, "fine", "not shown"},
                                     {"b", "second", CheckStatus::unknown, "?", ""},
                                     {"c", "third", CheckStatus::warn, "hm", "one\r\ntwo"}};
  EXPECT_EQ(doctor_report_text(checks, true),
            "Will this machine come back controllable after a restart?\n"
            "  [ok     ] first: fine\n"
            "  [unknown] second: ?\n"
            "  [WARN   ] third: hm\n"
            "      fix: one\n"
            "           two\n"
            "\nOverall: Warn\n");
  EXPECT_EQ(overall_status({}), CheckStatus::ok);
  auto report = doctor_report(checks);
  EXPECT_EQ(report.at("status"), "warn");
  EXPECT_EQ(report.at("checks").as_array().size(), 3u);
}

// A refused outside edit fails the check whatever else holds; a key kept in
// the data directory only warns.
TEST(Doctor, StateIntegrityFromTheGuardOfTheSecurityFiles) {
  RefusedFile edit{"policy", "/d/policy.json", "the integrity tag does not match", "/d/policy.json.tampered"};
  struct Case {
    SecurityFacts facts;
    CheckStatus status;
    std::string detail;
  };
  const Case cases[] = {
      {{false, "polkit", 0, std::nullopt}, CheckStatus::ok, "the policy and approver keys are as J8 wrote them"},
      {{true, "polkit", 0, std::nullopt}, CheckStatus::warn, "outside edits are refused, but the key"},
      {{true, "polkit", 2, edit},
       CheckStatus::fail,
       "2 outside change(s) refused since start; last: the policy file at /d/policy.json (the integrity tag does not "
       "match); the previous settings stayed in force and the file was moved to /d/policy.json.tampered"},
  };
  for (const auto& c : cases) {
    auto checks = security_doctor_checks(c.facts);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].id, "state_integrity");
    EXPECT_EQ(checks[0].status, c.status) << c.detail;
    EXPECT_EQ(checks[0].detail.rfind(c.detail, 0), 0u) << checks[0].detail;
    EXPECT_EQ(checks[0].fix.empty(), c.status == CheckStatus::ok);
  }
}

TEST(Doctor, UpdateRefusalSummary) {
  fs::test::TempDir dir;
  EXPECT_EQ(update_refusal_summary(dir.path()), std::nullopt);
  std::ofstream(dir.path() / "update-state.json")
      << R"({"channels":{},"last_refusal":{"at":"2026-01-02T03:04:05Z","message":"bad signature"}})";
  EXPECT_EQ(update_refusal_summary(dir.path()),
            "the last update check (2026-01-02T03:04:05Z) refused the release manifest: bad signature");
}

}  // namespace
}  // namespace j8::daemon::machine
