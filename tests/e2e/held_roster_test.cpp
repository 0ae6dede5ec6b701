// A member of a Z8 Idadar account trusts the account's device list only as
// long as the owner's computer vouched for it: two real daemons on a home
// network (each in its own network namespace), the member's list allowed
// 45 seconds. While the owner's computer answers, the member reaches it;
// once it stops answering, the member's shim answers from the held list,
// but that list stays dated by the owner's last answer and goes out of
// date; when the owner's computer is back, the list is fresh again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/support/home_network.hpp"

namespace {

namespace fs = std::filesystem;
using namespace j8::e2e::home;
using namespace std::chrono_literals;

class HeldRosterE2E : public JoinedHomeNetworkTest {
 protected:
  HeldRosterE2E() : JoinedHomeNetworkTest("held") {}
};

TEST_F(HeldRosterE2E, TheMembersListIsAsFreshAsTheOwnersLastAnswer) {
  const auto config = member_->data() / "connect.json";
  {
    std::ofstream f(config);
    f << R"({"mode":"direct","direct_interfaces":["home1"],"roster_max_age_s":45})";
  }
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  two_computers();
  if (HasFatalFailure()) return;
  ASSERT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200") << member_->log();

  // The owner's computer stops answering on the home network.
  ASSERT_EQ(owner_->j8({"connect", "disable"}).status.code, 0);
  // The list allows 45 s and a refresh comes every 30 s: by then a list
  // dated by each refresh would still count as fresh.
  Answer a;
  const auto end = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < end) {
    a = member_->dial("owner", "/v1/info");
    if (a.status == "404") break;
    std::this_thread::sleep_for(3s);
  }
  EXPECT_EQ(a.status, "404") << a.body << member_->log();
  EXPECT_EQ(jq(a.body, ".message"),
            "the account's device list is out of date (it could not be refreshed for over 0 minutes); try again when "
            "the owner's computer is back")
      << a.body;

  // Back: its next answer makes the member's list fresh again.
  ASSERT_EQ(owner_->j8({"connect", "enable"}).status.code, 0);
  auto back = member_->dial_until("owner", "/v1/info", "200");
  EXPECT_EQ(back.status, "200") << back.body << member_->log() << owner_->log();
}

}  // namespace
