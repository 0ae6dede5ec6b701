// The HTTP and WebSocket front over 127.0.0.1, on the daemon's HTTP server,
// driven by an independent Python client (PyNaCl, http.client, websockets).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <boost/json.hpp>

#include "base/process/process.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"
#include "remote/net/j8home/tests/home_host.hpp"

namespace j8::home {
namespace {

using testing::Account;
using testing::HomeHost;
using testing::TempDir;
namespace json = boost::json;

std::string peer_script() { return std::string(J8_SOURCE_DIR) + "/remote/net/j8home/tests/home_peer.py"; }

class HomeApi : public ::testing::Test {
 protected:
  void SetUp() override { account.create(dir.path() / "home"); }

  // Rewritten on each call, since every HomeHost has its own port, while the capture path stays
  // the same for the whole test, so a later scenario is pointed at the same file as an earlier
  // one.
  std::filesystem::path write_config(std::uint16_t port) {
    json::object owner;
    owner["seed"] = crypto::base64url_encode(account.owner.ed.seed);
    owner["id"] = account.owner.id;
    json::object session;
    session["access_token"] = account.owner.access;
    session["refresh_token"] = account.owner.refresh;
    owner["session"] = session;
    json::object cfg;
    cfg["port"] = port;
    cfg["account"] = account.id;
    cfg["owner"] = owner;
    cfg["capture"] = (dir.path() / "capture.json").string();
    auto path = dir.path() / "peer.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches the peer.
    std::ofstream(path) << json::serialize(cfg);
    return path;
  }

  void run_peer(const std::string& scenario, std::uint16_t port) {
    process::CaptureOptions o;
    o.timeout = std::chrono::minutes(4);
    auto r = process::run_capture({"/usr/bin/python3", peer_script(), scenario, write_config(port).string()}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.success()) << scenario << "\n" << r.out << r.err;
    // A zero exit status is not enough: for "flow" the output must also contain "flow ok".
    EXPECT_NE(r.out.find(scenario + " ok"), std::string::npos) << r.out << r.err;
  }

  // Declared before `account` and so destroyed after it: the store is let go while the folder
  // object still exists.
  TempDir dir;
  Account account;
};

TEST_F(HomeApi, InvitePairingApprovalRotationSessionsAndRevocationOverHttp) {
  HomeHost host(account.store);
  run_peer("flow", host.port());
}

TEST_F(HomeApi, TwoSocketsReceiveDeviceEventsSignalsAndCloses) {
  HomeHost host(account.store);
  run_peer("ws", host.port());
}

TEST_F(HomeApi, ReplayedRequestIsRefusedAfterARestart) {
  {
    HomeHost host(account.store);
    run_peer("capture", host.port());
  }
  // Must come before open(): the assignment alone would evaluate open() first, with the old store
  // still holding its lock on home.db. The block above has already ended the host that shared the
  // store.
  account.store.reset();
  account.store = HomeStore::open(dir.path() / "home");
  HomeHost host(account.store);
  run_peer("replay", host.port());
}

TEST_F(HomeApi, ConcurrentSignedReadsAndTheirCopiesAreRefusedAlsoAfterARestart) {
  {
    HomeHost host(account.store);
    run_peer("reads", host.port());
  }
  // Reads answered from memory leave their replay records in the replay log, so the reopened store
  // has to take them in from there to refuse the copies.
  account.store.reset();
  account.store = HomeStore::open(dir.path() / "home");
  HomeHost host(account.store);
  run_peer("reads_replayed", host.port());
}

}  // namespace
}  // namespace j8::home
