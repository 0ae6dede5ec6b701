// `j8 policy set|unset --caller <device>` on the owner's computer of a home
// network: the member's name becomes the key the daemon keeps account
// devices under, so the rule applies to what the member asks over the home
// network; a caller that is no device is refused with the devices there
// are, and an override that is not there with the overrides there are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/home_network.hpp"

namespace {

using namespace j8::e2e::home;

class PolicyCallersE2E : public JoinedHomeNetworkTest {
 protected:
  PolicyCallersE2E() : JoinedHomeNetworkTest("polcall") {}
};

TEST_F(PolicyCallersE2E, ADeviceNameAppliesToItsKeyAndUnknownCallersAreRefused) {
  two_computers();
  if (HasFatalFailure()) return;
  const std::string key = device_node(member_id_);
  ASSERT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200") << member_->log();

  auto set = owner_->j8({"policy", "set", "view", "deny", "--caller", "Laptop"});
  ASSERT_EQ(set.status.code, 0) << set.out << set.err;
  EXPECT_NE(set.out.find("    " + key + " view=deny\n"), std::string::npos) << set.out;
  // The rule is the member's: its next request is refused.
  auto denied = member_->dial_until("owner", "/v1/info", "403");
  EXPECT_EQ(denied.status, "403") << denied.body;

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"policy", "set", "run", "allow", "--caller", "nobody"},
       "Error: \"nobody\" is not a device that can call this computer; the devices are: laptop (J8 account device, "
       "policy key " + key + ")\n"},
      {{"policy", "unset", "run", "--caller", "nobody"},
       "Error: \"nobody\" is not a device that can call this computer; the devices are: laptop (J8 account device, "
       "policy key " + key + ")\n"},
      {{"policy", "unset", "run", "--caller", "laptop"},
       "Error: this computer has no override of run for \"laptop\"; its overrides are view=deny\n"},
  };
  for (const auto& r : refusals) {
    auto refused = owner_->j8(r.args);
    EXPECT_EQ(refused.status.code, 1) << refused.out;
    EXPECT_EQ(refused.err, r.err);
  }

  auto unset = owner_->j8({"policy", "unset", "view", "--caller", "laptop"});
  ASSERT_EQ(unset.status.code, 0) << unset.err;
  EXPECT_NE(unset.out.find("  per-device overrides: none\n"), std::string::npos) << unset.out;
  EXPECT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200");
}

}  // namespace
