// The home-network road between two ends in this process, inside a network
// namespace of its own (made with unshare, gone when the process ends) with
// a veth pair on 192.168.77.0/24: the LAN road serving the daemon's router
// on one address, the dial transport and the LAN links reaching it from the
// other side.
#include "j8/daemon/connect/lan_road.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sched.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/connect/dial_lan.hpp"
#include "j8/daemon/connect/tests/policy_gate.hpp"
#include "j8/daemon/core/run.hpp"
#include "j8/daemon/core/state.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using j8::connect::support::Identity;

constexpr std::uint16_t kPort = 7316;

// This process in a network namespace of its own with tn0 192.168.77.1/24
// and its veth peer tn1 192.168.77.2/24; the text says why not.
std::string own_network() {
  static std::string why = [] {
    if (::geteuid() != 0) return std::string("needs root for a network namespace");
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed");
    for (std::vector<std::string> cmd : {
             std::vector<std::string>{"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "tn0", "type", "veth", "peer", "name", "tn1"},
             {"ip", "addr", "add", "192.168.77.1/24", "dev", "tn0"},
             {"ip", "addr", "add", "192.168.77.2/24", "dev", "tn1"},
             {"ip", "link", "set", "tn0", "up"},
             {"ip", "link", "set", "tn1", "up"},
         }) {
      auto r = j8::process::run_capture(cmd, {});
      if (!r.status.success()) return cmd[1] + " " + cmd[2] + ": " + r.err;
    }
    return std::string();
  }();
  return why;
}

RosterPeer peer_of(const Identity& i, std::string name) { return RosterPeer{i.id, std::move(name), "linux", i.keys.public_key}; }

std::string node_of(const std::string& id) {
  auto d = crypto::sha256(crypto::as_bytes(id));
  return "connect:" + crypto::hex_encode(crypto::ByteView(d.data(), d.size()));
}

// A GET the local caller would send.
std::unique_ptr<http::Request> get(std::string target) {
  auto r = std::make_unique<http::Request>();
  r->method = http::Method::get;
  r->method_name = "GET";
  r->target = std::move(target);
  return r;
}

struct Case {
  std::string name;
  std::string to;        // "machine" or "nowhere"
  bool with_address = true;
  bool wrong_key = false;
  std::string path;
  unsigned status;
  std::string body_has;
};

TEST(LanRoad, DialsReachTheRouterAsTheDevice) {
  if (auto why = own_network(); !why.empty()) GTEST_SKIP() << why;
  async::Runtime rt;
  Identity machine = Identity::from_name("machine"), device = Identity::from_name("device"),
           stranger = Identity::from_name("stranger");
  rt.block_on([&]() -> asio::awaitable<void> {
    // The machine: its roster knows the device; its router is the daemon's.
    auto roster = std::make_shared<AccountRoster>();
    roster->set_self_id(machine.id);
    roster->replace({peer_of(machine, "machine"), peer_of(device, "device")}, std::chrono::system_clock::now());
    auto st = state::DaemonState::create("owner", 1, "machine-node", std::nullopt, nullptr, nullptr, nullptr);
    st->approval_gate = [w = std::weak_ptr<state::DaemonState>(st)](const state::Caller& c, const http::RouteEntry& r,
                                                                  const core::GuardFacts&) {
      return testing::policy_only_gate(w.lock(), c, r);
    };
    st->lookup_account_device = [roster](std::string_view id) { return approved_peer_name(*roster, id); };
    LanRoadOptions o;
    o.account_id = "test-account";
    o.device_id = machine.id;
    o.private_key = machine.keys.secret_key;
    o.public_key = machine.keys.public_key;
    o.port = kPort;
    o.interfaces = {"tn0"};
    o.roster = roster;
    o.app = core::build_app(st);
    o.home.roster = roster;
    auto road = co_await LanRoad::start(o);
    // Without a default route every home-network address counts, the named
    // interface's among them.
    auto listening = road->listening();
    std::sort(listening.begin(), listening.end());
    EXPECT_EQ(listening, (std::vector<std::string>{"192.168.77.1:7316", "192.168.77.2:7316"}));

    // The device: it knows the machine at its address.
    LanDialOptions d;
    d.self = LanSelf{"test-account", device.id, device.keys.secret_key};
    d.candidates = [&](const std::string& id) {
      return id == machine.id ? std::vector<SocketV4>{{0xC0A84D01u, kPort}} : std::vector<SocketV4>{};
    };
    d.dial_timeout = 5s;
    auto transport = std::make_shared<LanDialTransport>(d);

    std::vector<Case> cases = {
        {"the router as the device", "machine", true, false, "/v1/info", 200, "\"caller\":\"" + node_of(device.id) + "\""},
        {"a route that is not there", "machine", true, false, "/v1/nothing-here", 404, ""},
        {"the home service on a computer that is not the home", "machine", true, false,
         "/v1/direct/home/v1/devices", 404, "not_the_home"},
        {"no address known", "nowhere", false, false, "/v1/info", 503, "was not found on the home network"},
        {"a machine whose key is not the one expected", "machine", true, true, "/v1/info", 503, "machine"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RosterPeer to = c.to == "machine" ? peer_of(machine, "machine") : peer_of(stranger, "nowhere");
      if (c.wrong_key) {
        // Until now one kept session served every dial to the machine.
        EXPECT_EQ(road->home_status().sessions, 1u);
        to.key = stranger.keys.public_key;
        transport->forget_device(machine.id);
      }
      auto req = get("/v1/connect/dial/x" + c.path);
      auto r = co_await transport->forward(*req, to, c.path);
      std::vector<char> buf(1 << 16);
      std::string body = r.body;
      if (r.body_stream) {
        while (std::size_t n = co_await r.body_stream(buf)) body.append(buf.data(), n);
      }
      EXPECT_EQ(r.status, c.status) << body;
      EXPECT_NE(body.find(c.body_has), std::string::npos) << body;
      if (c.wrong_key) transport->forget_device(machine.id);
    }
    // The same road by key and address, as the account shim uses it.
    LanTarget t{machine.id, machine.keys.public_key, {{asio::ip::make_address_v4("192.168.77.1"), kPort}}};
    auto req = get("/v1/info");
    auto r = co_await transport->exchange(t, *req, 20s);
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find(node_of(device.id)), std::string::npos) << r.body;

    // A device the machine's roster does not know gets no session.
    LanDialOptions s = d;
    s.self = LanSelf{"test-account", stranger.id, stranger.keys.secret_key};
    auto outsider = std::make_shared<LanDialTransport>(s);
    auto req2 = get("/v1/info");
    auto refused = co_await outsider->forward(*req2, peer_of(machine, "machine"), "/v1/info");
    EXPECT_EQ(refused.status, 503u);

    // Stopped: the sessions end and nothing answers.
    road->stop();
    transport->close_all();
    auto req3 = get("/v1/info");
    auto after = co_await transport->forward(*req3, peer_of(machine, "machine"), "/v1/info");
    EXPECT_EQ(after.status, 503u);
    outsider->close_all();
  }());
}

}  // namespace
}  // namespace j8::daemon::connect
