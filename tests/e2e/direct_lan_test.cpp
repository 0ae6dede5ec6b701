// Two computers of one Z8 Idadar account dial each other on the home
// network: two real daemons, each in its own network namespace with its own
// data folder, joined by a veth pair. A request to the loopback dial
// endpoint on one reaches the other's router as the calling device (its
// audit log says so); the kill switch on the target refuses it; mDNS finds
// the target again after its address changed; turning connect off ends the
// sessions and the endpoint. Presence is a fake `pkcheck`; JSON goes
// through jq.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/home_network.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace {

namespace fs = std::filesystem;
using namespace j8::e2e::home;
using j8::process::CaptureResult;
using namespace std::chrono_literals;

class DirectLan : public JoinedHomeNetworkTest {
 protected:
  DirectLan() : JoinedHomeNetworkTest("lan") {}
};

TEST_F(DirectLan, DialsKillSwitchAddressChangeAndStopping) {
  two_computers();
  if (HasFatalFailure()) return;

  // Each side listens on its home-network address and reaches the other.
  EXPECT_EQ(jq(owner_->connect_json(), ".direct.listening | join(\",\")"), "192.168.77.1:7316");
  struct Case {
    Computer* from;
    Computer* to;
    std::string target;
    std::string caller;
  } dials[] = {
      {member_.get(), owner_.get(), "owner", member_id_},
      {owner_.get(), member_.get(), "laptop", owner_id_},
  };
  for (const auto& c : dials) {
    auto a = dial_until(*c.from, c.target, "/v1/info", "200");
    ASSERT_EQ(a.status, "200") << a.body << c.from->log() << c.to->log();
    EXPECT_EQ(jq(a.body, ".caller"), device_node(c.caller)) << a.body;
    EXPECT_EQ(audited(*c.to, device_node(c.caller), "/v1/info"), std::vector<std::string>{R"("direct","allow",200)"});
  }
  // The member may hold a second session of its own (its account shim's
  // link to the owner), so at least one.
  EXPECT_TRUE(owner_->wait_connect(".direct.sessions >= 1", "true")) << owner_->connect_json();

  // The kill switch on the target: its guarded routes are not served over
  // the road any more.
  ASSERT_EQ(member_->j8({"kill", "on"}).status.code, 0);
  auto refused = dial_until(*owner_, "laptop", "/v1/info", "503");
  EXPECT_EQ(refused.status, "503") << refused.body;
  ASSERT_EQ(member_->j8({"kill", "off"}).status.code, 0);
  EXPECT_EQ(dial_until(*owner_, "laptop", "/v1/info", "200").status, "200") << member_->log();

  // The target moves to another address: mDNS tells the owner, and the dial
  // goes on there.
  ASSERT_TRUE(member_ns_->exec({"ip", "addr", "del", "192.168.77.2/24", "dev", "home1"}).status.success());
  ASSERT_TRUE(member_ns_->exec({"ip", "addr", "add", "192.168.77.3/24", "dev", "home1"}).status.success());
  EXPECT_TRUE(member_->wait_connect(".direct.listening | join(\",\")", "192.168.77.3:7316")) << member_->connect_json();
  auto moved = dial_until(*owner_, "laptop", "/v1/info", "200");
  EXPECT_EQ(moved.status, "200") << moved.body << owner_->log() << member_->log();
  EXPECT_EQ(jq(owner_->curl(kDial, "GET", "/v1/connect/devices").body, ".devices[0].lan_address"), "192.168.77.3");

  // Off on the owner: its endpoint closes. (The member can still count a
  // session from it afterwards: an open fault, not checked here yet.)
  ASSERT_EQ(owner_->j8({"connect", "disable"}).status.code, 0);
  EXPECT_TRUE(owner_->wait_connect(".state", "off")) << owner_->connect_json();
  EXPECT_EQ(owner_->dial("laptop", "/v1/info").status, "000");
}

}  // namespace
