// Connection upgrades through the loopback dial endpoint between two real
// daemons of one Z8 Idadar account, each in its own network namespace: an
// upgrade request that the other computer's route refuses comes back as that
// route answers it without the upgrade, the connection stays an ordinary
// HTTP one, and both audit logs record the dial (the target's names the
// device). Also the framing table of the daemon's own server, through the
// dial endpoint: the two computers' servers frame every body alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/framing_shapes.hpp"
#include "tests/e2e/support/home_network.hpp"

namespace {

using namespace j8::e2e::home;

class ConnectUpgrade : public JoinedHomeNetworkTest {
 protected:
  ConnectUpgrade() : JoinedHomeNetworkTest("upg") {}

  // A WebSocket handshake from the member to `path` on the owner, through
  // the member's dial endpoint.
  Answer upgrade(const std::string& path) {
    auto out = member_ns_
                   ->exec({"curl", "-s", "-m", "60", "--http1.1", "-w", "\n%{http_code}", "-H", "Connection: Upgrade",
                           "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                           "http://127.0.0.1:" + std::string(kDial) + "/v1/connect/dial/owner" + path})
                   .out;
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {"000", out};
    return {out.substr(nl + 1), out.substr(0, nl)};
  }

  // The member's dial records: "<status>" for each "allow:local" one.
  std::vector<std::string> dial_records() {
    std::vector<std::string> out;
    std::istringstream lines(slurp(member_->data() / "audit.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      if (jq(line, "[.route, .decision] | @csv") == R"("connect-dial","allow:local")") {
        out.push_back(jq(line, "[.args, .status] | @csv"));
      }
    }
    return out;
  }
};

TEST_F(ConnectUpgrade, RefusedUpgradesComeBackAsTheRouteAnswers) {
  two_computers();
  if (HasFatalFailure()) return;
  ASSERT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200") << member_->log() << owner_->log();
  const auto dials_before = dial_records();
  const auto seen_before = audited(*owner_, device_node(member_id_), "/v1/info");

  struct Case {
    std::string path;
    std::string status;
    std::string filter;
    std::string want;
  } cases[] = {
      // A WebSocket route that refuses: the owner's home service keeps its
      // live events to the owner.
      {"/v1/direct/home/v1/ws", "403", ".error", "root_only"},
      // A route that does not upgrade answers as always, to the member.
      {"/v1/info", "200", ".caller", device_node(member_id_)},
      {"/v1/nothing", "404", ".error", "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto up = upgrade(c.path);
    auto plain = member_->dial("owner", c.path);
    EXPECT_EQ(up.status, c.status) << up.body << member_->log();
    EXPECT_EQ(plain.status, c.status) << plain.body;
    EXPECT_EQ(jq(up.body, c.filter), c.want) << up.body;
    EXPECT_EQ(jq(plain.body, c.filter), c.want) << plain.body;
  }
  // Each dial has its record on the member, with the answer's status.
  auto dials = dial_records();
  for (const auto& c : cases) {
    auto want = "\"to owner GET " + c.path + "\"," + c.status;
    auto count = [&](const std::vector<std::string>& v) { return std::count(v.begin(), v.end(), want); };
    EXPECT_EQ(count(dials) - count(dials_before), 2) << want;
  }
  // The owner's gate took both requests for its info as the member's.
  auto seen = audited(*owner_, device_node(member_id_), "/v1/info");
  ASSERT_EQ(seen.size(), seen_before.size() + 2) << owner_->log();
  EXPECT_EQ(seen.back(), R"("direct","allow",200)");
}

// Each shape of Content-Length and Transfer-Encoding, sent by the member to
// its dial endpoint towards the owner's self-trust route (which reads the
// body and needs no approval), then a second request on the connection: the
// owner answers the bodies framed one way, and no other shape gets past the
// member's server.
TEST_F(ConnectUpgrade, DialEndpointFramesBodiesAsTheDaemonDoes) {
  two_computers();
  if (HasFatalFailure()) return;
  ASSERT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200") << member_->log() << owner_->log();
  auto run = member_ns_->exec({"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/server_attacks.py",
                               std::string(kDial), "framing_shapes", "/v1/connect/dial/owner", "PUT /v1/trust"});
  boost::json::object r;
  try {
    r = boost::json::parse(run.out).as_object();
  } catch (...) {
    FAIL() << "the table printed: " << run.out << run.err << member_->log();
  }
  j8::e2e::expect_strict_framing(r);
}

}  // namespace
