// The relay road between two real daemons of one cloud account: each keeps
// its home socket at the stand-in relay (in this process, on 127.0.0.1), a
// program on one reaches the other's router through the loopback dial
// endpoint, and the other serves it as the calling device. The kill switch,
// removing the device and switching connect off each close the road.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/crypto/x25519.hpp"
#include "remote/shared/j8-connect/handshake.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"
#include "remote/shared/j8-connect/tests/support/stand_in_relay.hpp"
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/account_peers.hpp"

namespace {

using namespace j8::e2e::acct;
using namespace std::chrono_literals;
namespace json = boost::json;

// The name a device's requests carry in the policy and the audit log.
std::string device_node(const std::string& id) {
  auto d = j8::crypto::sha256(j8::crypto::as_bytes(id));
  return "connect:" + j8::crypto::hex_encode(j8::crypto::ByteView(d.data(), d.size()));
}

using j8::e2e::CurlAnswer;
using Bytes = j8::connect::Bytes;

// The resident size of a process in KiB, or -1.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One dial to the machine at `url` that sends the `inits` (whole channel
// messages) over and over, as fast as the relay takes them, until `stop`;
// how many it sent.
boost::asio::awaitable<std::uint64_t> flood_inits(std::string url, std::vector<Bytes> inits,
                                                  std::shared_ptr<std::atomic<bool>> stop) {
  using namespace j8::connect;
  RelayDialOptions o;
  o.connect_timeout = 30s;
  HeaderList headers{{"x-test-device", encode_device_id(j8::crypto::random_array<32>())}};
  auto link = co_await connect_relay(url, headers, o);
  std::optional<std::uint32_t> ch;
  while (!ch) {
    auto item = co_await link.receive();
    if (!item || std::holds_alternative<LinkClose>(*item)) co_return 0;
    auto f = read_frame(std::get<Bytes>(*item));
    if (!f || f->kind != static_cast<std::uint8_t>(FrameKind::Hello)) continue;
    if (auto h = parse_relay_hello(f->payload); h && h->role == "client") ch = h->ch;
  }
  std::uint64_t sent = 0;
  try {
    while (!stop->load()) {
      co_await link.send(encode_frame(*ch, FrameKind::Data, inits[sent % inits.size()]));
      ++sent;
    }
  } catch (const ConnectError&) {
    // The relay gave up on a socket it could not pass on; what was sent counts.
  }
  link.close();
  co_return sent;
}

// curl to 127.0.0.1:<port><path>.
CurlAnswer curl_at(std::uint16_t port, const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"curl", "-s", "-m", "60", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto r = run(argv);
  return j8::e2e::curl_answer(r.out);
}

class RelayRoad : public Account {
 protected:
  void SetUp() override {
    Account::SetUp();
    relay_.emplace(rt_.executor());
  }
  void TearDown() override {
    Account::TearDown();
    relay_.reset();
  }

  // connect.json members: the stand-in relay, this computer's dial port, no
  // mDNS (no namespace of its own here).
  std::string connect_members(std::uint16_t dial_port) const {
    return R"("relay":")" + relay_->url("") + R"(","mdns":false,"local_port":)" + std::to_string(dial_port);
  }

  static json::object connect_status(Computer& c) {
    auto r = c.j8({"connect", "--json"});
    EXPECT_EQ(r.status.code, 0) << r.err;
    auto v = json::parse(r.out.empty() ? "{}" : r.out);
    return v.is_object() ? v.as_object() : json::object{};
  }

  // Reads what the daemons wrote so far: a full pipe would stall them.
  void drain() {
    for (auto& c : computers_) c->log();
  }

  // Waits (bounded) until `j8 connect` on `c` shows `state`.
  json::object wait_state(Computer& c, const std::string& state) {
    json::object s;
    for (int i = 0; i < 90; ++i) {
      drain();
      s = connect_status(c);
      if (j8::e2e::str(s, "state") == state) break;
      std::this_thread::sleep_for(1s);
    }
    return s;
  }

  // Dials `path` on the device `to` through the dial endpoint at `port`
  // until `done` holds for the answer (bounded); the last answer.
  template <class Done>
  CurlAnswer dial_until(std::uint16_t port, const std::string& to, const std::string& path, Done done,
                    std::vector<std::string> extra = {}) {
    CurlAnswer a;
    for (int i = 0; i < 40; ++i) {
      drain();
      a = curl_at(port, "/v1/connect/dial/" + to + path, extra);
      if (done(a)) break;
      std::this_thread::sleep_for(2s);
    }
    return a;
  }

  struct Two {
    Computer& owner;
    Computer& laptop;
    std::uint16_t owner_dial, laptop_dial;  // their dial endpoints' ports
  };
  // Signs the owner up and joins and approves a laptop, both at the relay
  // and up. `owner_env` goes to the owner's daemon.
  Two two_computers_up(const Env& owner_env = {}) {
    const std::uint16_t dial_a = j8::e2e::free_port(), dial_b = j8::e2e::free_port();
    auto& a = computer("owner", connect_members(dial_a));
    for (const auto& [k, v] : owner_env) a.env[k] = v;
    a.start_daemon();
    auto started = a.j8({"account", "signup", "--no-open"});
    EXPECT_EQ(started.status.code, 0) << started.out << started.err;
    auto& b = computer("laptop", connect_members(dial_b));
    b.start_daemon();
    auto check = join(b, invite(a, "laptop"));
    auto approved = a.curl("POST", "/v1/account/pending/" + device_id(b) + "/approve", R"({"confirm":")" + check + R"("})");
    EXPECT_EQ(status_of(approved), "200") << approved;
    for (Computer* c : {&a, &b}) {
      auto s = wait_state(*c, "up");
      EXPECT_EQ(j8::e2e::str(s, "state"), "up") << json::serialize(s) << c->log();
    }
    return {a, b, dial_a, dial_b};
  }

  j8::async::Runtime rt_;
  std::optional<j8::connect::support::StandInRelay> relay_;
};

// First messages from keys the account does not know, sent on one channel
// as fast as the relay takes them, neither hold up another device's
// requests nor grow the machine's memory: the home socket reads the relay
// socket only as fast as it handles it, spends at most a channel's budget
// on the responder, and hands records over before handshakes.
TEST_F(RelayRoad, AHandshakeFloodOnOneChannelLeavesOtherSessionsAlone) {
  // Freed memory leaves the sanitizer's quarantine soon enough for the
  // resident size to show what is held.
  auto two =
      two_computers_up({{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16:thread_local_quarantine_size_kb=256"}});
  auto& a = two.owner;
  const std::uint16_t dial_b = two.laptop_dial;
  auto ok = [](const CurlAnswer& r) { return r.status == 200; };
  ASSERT_EQ(dial_until(dial_b, "owner", "/v1/info", ok).status, 200) << a.log();

  // First messages that read as real ones up to the roster lookup: the
  // account's prologue and the machine's static key, unknown senders.
  const std::string a_id = device_id(a);
  auto live = json::parse(service_.control("/test/live")).as_object();
  std::optional<j8::connect::Key32> machine_key;
  for (const auto& d : live.at("devices").as_array()) {
    if (j8::e2e::str(d.as_object(), "id") == a_id) machine_key = j8::connect::decode_device_id(j8::e2e::str(d.as_object(), "x_pub"));
  }
  ASSERT_TRUE(machine_key.has_value()) << json::serialize(live);
  const auto prologue = j8::connect::connect_prologue(j8::e2e::str(live, "account"), a_id);
  std::vector<Bytes> inits;
  for (int i = 0; i < 32; ++i) {
    auto keys = j8::crypto::x25519_generate();
    auto init = j8::connect::initiate_handshake(keys.secret_key, *machine_key, prologue,
                                                j8::connect::encode_device_id(j8::crypto::random_array<32>()), a_id,
                                                j8::crypto::random_array<16>());
    inits.push_back(j8::connect::encode_channel_message(j8::connect::MessageType::HandshakeInit, init.first_message));
  }

  for (int i = 0; i < 3; ++i) ASSERT_EQ(curl_at(dial_b, "/v1/connect/dial/owner/v1/info").status, 200);
  const long before = resident_kib(a.daemon_pid());
  ASSERT_GT(before, 0);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sent_promise = std::make_shared<std::promise<std::uint64_t>>();
  auto sent = sent_promise->get_future();
  boost::asio::co_spawn(rt_.executor(), flood_inits(relay_->url("/v1/connect/dial?machine=" + a_id), inits, stop),
                        [sent_promise](std::exception_ptr e, std::uint64_t n) {
                          if (e) {
                            sent_promise->set_exception(e);
                          } else {
                            sent_promise->set_value(n);
                          }
                        });
  // Round trips of the laptop's session while the flood goes on, and right
  // after it.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> slowest{0};
  long peak = before;
  int trips = 0;
  std::string a_log;
  for (bool last = false; !last;) {
    last = std::chrono::steady_clock::now() - start > 10s;
    if (last) stop->store(true);
    a_log += a.log();
    drain();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = curl_at(dial_b, "/v1/connect/dial/owner/v1/info");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 200) << r.body;
    slowest = std::max(slowest, took);
    peak = std::max(peak, resident_kib(a.daemon_pid()));
    ++trips;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  const std::uint64_t frames = sent.get();
  std::cout << "flood: " << frames << " first messages in about 10 s; " << trips << " round trips, the slowest "
            << slowest.count() << " s; resident " << before / 1024 << " MiB before, " << peak / 1024
            << " MiB at most\n";
  EXPECT_GT(frames, 2'000u) << "the flood never got going";
  // They cost the responder its whole work: the roster lookup refused them.
  a_log += a.log();
  EXPECT_NE(a_log.find("handshake refused error=peer is not an approved device"), std::string::npos) << a_log;
  EXPECT_LT(slowest.count(), 10.0) << "the laptop's requests waited behind the flood";
  EXPECT_LT(peak - before, 64 * 1024) << "the machine buffered the flood";
}

TEST_F(RelayRoad, DialsReachTheOtherComputerAsTheDeviceUntilTheRoadCloses) {
  const std::uint16_t dial_a = j8::e2e::free_port(), dial_b = j8::e2e::free_port();
  auto& a = owner(connect_members(dial_a));
  auto& b = computer("laptop", connect_members(dial_b));
  b.start_daemon();
  auto check = join(b, invite(a, "laptop"));
  const std::string b_id = device_id(b);
  auto approved = a.curl("POST", "/v1/account/pending/" + b_id + "/approve", R"({"confirm":")" + check + R"("})");
  ASSERT_EQ(status_of(approved), "200") << approved;

  // Both home sockets come up at the relay.
  for (Computer* c : {&a, &b}) {
    auto s = wait_state(*c, "up");
    ASSERT_EQ(j8::e2e::str(s, "state"), "up") << json::serialize(s) << c->log();
    EXPECT_EQ(j8::e2e::str(s, "relay"), "127.0.0.1");
    EXPECT_EQ(j8::e2e::str(s, "mode"), "cloud");
    EXPECT_GE(s.at("generation").to_number<int>(), 1);
  }

  // The laptop reaches the owner's router; the owner's gate names it.
  auto ok = [](const CurlAnswer& r) { return r.status == 200; };
  auto info = dial_until(dial_b, "owner", "/v1/info", ok);
  ASSERT_EQ(info.status, 200) << info.body << b.log() << a.log();
  EXPECT_NE(info.body.find("\"caller\":\"" + device_node(b_id) + "\""), std::string::npos) << info.body;
  // And the other way, by device id.
  EXPECT_EQ(dial_until(dial_a, b_id, "/v1/info", ok).status, 200) << a.log();
  bool recorded = false;
  for (const auto& r : j8::e2e::audit_records(a.data() / "audit.log")) {
    if (j8::e2e::str(r, "caller_node") == device_node(b_id) && j8::e2e::str(r, "endpoint") == "/v1/info") {
      recorded = j8::e2e::str(r, "route") == "connect";
    }
  }
  EXPECT_TRUE(recorded) << "no audit record of the laptop's request on the owner";
  auto s = connect_status(a);
  EXPECT_GE(s.at("sessions").to_number<int>(), 1) << json::serialize(s);
  EXPECT_GT(s.at("stats").at("bytes_rx").to_number<std::uint64_t>(), 0u) << json::serialize(s);
  EXPECT_NE(a.j8({"connect"}).out.find("relay 127.0.0.1"), std::string::npos);
  // Live clipboard sync never rides the relay: refused before any socket.
  auto sync = b.j8({"clip-sync", "owner", "--seconds", "5", "--reconnect-timeout", "0"});
  EXPECT_EQ(sync.status.code, 1) << sync.out << sync.err;
  EXPECT_NE(sync.err.find("live clipboard sync never goes through R8 Aririre, which carries control traffic only: "
                          "owner needs a direct connection (same network or Tailscale)"),
            std::string::npos)
      << sync.err;
  EXPECT_EQ(sync.err.find("connecting to"), std::string::npos) << sync.err;

  // An unknown device is not dialled; a missing answer body is not made up.
  EXPECT_EQ(curl_at(dial_b, "/v1/connect/dial/nobody/v1/info").status, 404);
  EXPECT_EQ(curl_at(dial_b, "/v1/connect/dial/owner/v1/no-such-route").status, 404);

  // A route the relay refuses is answered with why, within the dial's time;
  // both daemons live through the relay cutting every socket.
  relay_->refuse(b_id);
  relay_->cut();
  // (A dial under way when the sockets were cut fails on its own way first.)
  auto no_route = dial_until(dial_a, b_id, "/v1/info", [](const CurlAnswer& r) {
    return r.status == 503 && r.body.find("R8 Aririre refused the route: ") != std::string::npos;
  });
  EXPECT_EQ(no_route.status, 503);
  EXPECT_NE(no_route.body.find("R8 Aririre refused the route: "), std::string::npos) << no_route.body;

  // The kill switch on the owner: a guarded route is refused over connect
  // and nothing is written; released, the road comes back.
  const std::string target = (a.data() / "from-laptop.txt").string();
  ASSERT_EQ(a.j8({"kill", "on"}).status.code, 0);
  auto put = curl_at(dial_b, "/v1/connect/dial/owner/v1/files/put?path=" + target,
                     {"-X", "PUT", "--data-binary", "written over connect"});
  EXPECT_GE(put.status, 400) << put.body;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(j8::e2e::str(wait_state(a, "off"), "detail"),
            "the kill switch is engaged (the home socket is closed until it is released)");
  ASSERT_EQ(a.j8({"kill", "off"}).status.code, 0);
  EXPECT_EQ(dial_until(dial_b, "owner", "/v1/info", ok).status, 200) << a.log();

  // Removed from the account, the laptop's next request is refused.
  auto removed = a.j8({"account", "remove", "laptop"});
  ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err;
  auto refused = dial_until(dial_b, "owner", "/v1/info", [](const CurlAnswer& r) { return r.status != 200; });
  EXPECT_TRUE(refused.status == 503 || refused.status == 403) << refused.status << " " << refused.body;

  // Connect off: the home socket leaves the relay and the dial endpoint closes.
  const auto homes = relay_->homes();
  ASSERT_EQ(a.j8({"connect", "disable"}).status.code, 0);
  EXPECT_EQ(j8::e2e::str(wait_state(a, "off"), "state"), "off");
  EXPECT_EQ(curl_at(dial_a, "/v1/connect/status").status, 0);
  for (int i = 0; i < 60 && relay_->homes() >= homes; ++i) std::this_thread::sleep_for(1s);
  EXPECT_LT(relay_->homes(), homes);
}

// Another computer of the account removes the laptop: the account service
// says so over its live link, at once, to every computer. The owner ends
// the laptop's session without a restart, long before its periodic list
// download, and the laptop itself stops serving.
TEST_F(RelayRoad, ADeviceRemovedElsewhereLosesItsSessionOverTheLiveLink) {
  auto two = two_computers_up();
  auto& a = two.owner;
  auto& b = two.laptop;
  auto& c = computer("desk", connect_members(j8::e2e::free_port()));
  c.start_daemon();
  auto check = join(c, invite(a, "desk"), "desk");
  auto approved = a.curl("POST", "/v1/account/pending/" + device_id(c) + "/approve", R"({"confirm":")" + check + R"("})");
  ASSERT_EQ(status_of(approved), "200") << approved;
  ASSERT_EQ(j8::e2e::str(wait_state(c, "up"), "state"), "up") << c.log();
  auto ok = [](const CurlAnswer& r) { return r.status == 200; };
  ASSERT_EQ(dial_until(two.laptop_dial, "owner", "/v1/info", ok).status, 200) << a.log() << b.log();
  ASSERT_GE(connect_status(a).at("sessions").to_number<int>(), 1);

  auto removed = c.j8({"account", "remove", "laptop"});
  ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err;
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  double owner_took = -1, laptop_took = -1;
  json::object a_status;
  std::string b_log;
  while (since() < 60 && (owner_took < 0 || laptop_took < 0)) {
    drain();
    a_status = connect_status(a);
    if (owner_took < 0 && a_status.at("sessions").to_number<int>() == 0) owner_took = since();
    b_log = b.log();
    if (laptop_took < 0 &&
        b_log.find("R8 Aririre: this device was removed from its J8 account; no more connections are accepted") !=
            std::string::npos) {
      laptop_took = since();
    }
    std::this_thread::sleep_for(250ms);
  }
  std::cout << "the owner ended the session after " << owner_took << " s; the laptop knew after " << laptop_took
            << " s\n";
  // The periodic download comes 60 s after the last one.
  EXPECT_GE(owner_took, 0) << json::serialize(a_status) << a.log();
  EXPECT_LT(owner_took, 20) << json::serialize(a_status) << a.log();
  EXPECT_GE(laptop_took, 0) << b_log;
}

// `j8 accounts share` between the two daemons over the relay road: the
// owner sends a cloud-profile agent account, the laptop takes it in as a
// security change (its person confirms with the fake pkcheck) and lists it
// as shared from the owner; the owner notes where it went. A subscription
// login is refused before anything is sent.
TEST_F(RelayRoad, AnAgentAccountSharedToTheOtherComputerArrivesThere) {
  auto two = two_computers_up();
  for (Computer* c : {&two.owner, &two.laptop}) {
    auto allowed = c->j8({"policy", "set", "agents", "allow"});
    ASSERT_EQ(allowed.status.code, 0) << allowed.out << allowed.err;
  }
  auto added = two.owner.j8({"accounts", "add", "--tool", "claude", "--label", "Bedrock Team", "--auth",
                             "cloud_profile", "--provider", "aws-bedrock", "--profile", "team", "--region",
                             "eu-west-1"});
  ASSERT_EQ(added.status.code, 0) << added.out << added.err;
  const std::string id = jq_raw(two.owner.j8({"accounts", "list", "--json"}).out,
                                R"(.[] | select(.label == "Bedrock Team") | .id)");
  ASSERT_FALSE(id.empty());

  CaptureResult shared;
  for (int i = 0; i < 20; ++i) {
    drain();
    shared = two.owner.j8({"accounts", "share", id, "--to", "laptop"});
    if (shared.status.code == 0) break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_EQ(shared.status.code, 0) << shared.out << shared.err << two.laptop.log();
  auto there = jq_json(two.laptop.j8({"accounts", "list", "--json"}).out,
                  R"([.[] | select(.label == "Bedrock Team") | .provider, .auth, .cloud.profile, .shared_from])");
  // It came from the owner, under the name the owner's store gives itself.
  const std::string sender = jq_json(two.owner.j8({"accounts", "list", "--json"}).out, ".[0].devices[0]");
  EXPECT_EQ(there, R"(["aws-bedrock","cloud_profile","team",)" + sender + "]");
  auto here = jq_json(two.owner.j8({"accounts", "list", "--json"}).out,
                 R"([.[] | select(.label == "Bedrock Team") | .devices | length])");
  EXPECT_EQ(here, "[2]") << two.owner.j8({"accounts", "list", "--json"}).out;

  auto login = two.owner.j8({"accounts", "share", "claude-system", "--to", "laptop"});
  EXPECT_EQ(login.status.code, 1);
  EXPECT_NE(login.err.find("a subscription login is a sign-in on this machine and cannot be copied"),
            std::string::npos)
      << login.err;
}

// A device of the account pairs its viewer with the owner's streaming host
// without the person's prompt when the host's stream flag names the
// account; the host is the fake broker on the owner's broker socket.
TEST_F(RelayRoad, AnAccountDevicePairsItsViewerSilentlyWhenTheStreamFlagNamesTheAccount) {
  ASSERT_EQ(::geteuid(), 0u) << "the stream host service runs as root; so does its stand-in";
  const fs::path host = root_ / "stream-root";
  fs::create_directories(host / "run/j8-stream-host");
  fs::create_directories(host / "usr/lib/j8/doc");
  std::ofstream(host / "usr/lib/j8/j8-stream-host") << "#!/bin/sh\n";
  std::ofstream(host / "usr/lib/j8/doc/VERSION") << "V8 Edavid Ariz 2026.915\n";
  const fs::path answers = root_ / "answers.json", log = root_ / "broker.log";
  std::ofstream(log).flush();
  std::ofstream(answers) << "{}";
  j8::process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", (fs::path(J8_SOURCE_DIR) / "j8/daemon/stream/tests/fake_broker.py").string(),
            (host / "run/j8-stream-host/broker.sock").string(), answers.string(), log.string(), "host"};
  auto broker = j8::process::spawn(o);
  // The broker waits for its turn at the host's streaming ports, which
  // another shard's stream tests take one after the other.
  for (int i = 0; i < 3600 && !fs::exists(host / "run/j8-stream-host/broker.sock"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(host / "run/j8-stream-host/broker.sock"));
  const std::string attempt = "0123456789abcdef0123456789abcdef";
  auto write_answers = [&](bool flag) {
    json::object a{
        {"status", R"({"status":200,"body":{"running":true,"pid":)" + std::to_string(broker.pid()) + "}}\n"},
        {"conf", R"({"status":200,"body":{"bind_address":"192.168.77.10","upnp":"off","origin_web_ui_allowed":"pc"}})" "\n"},
        {"clients_list", R"({"status":200,"body":{"named_certs":[]}})" "\n"},
        {"pin_list", R"({"status":200,"body":{"pairings":[{"id":"p-1","uniqueid":")" + attempt + "\"}]}}\n"},
        {"pair_begin", R"({"status":200,"body":{"token":"tk-1","code":"4821","name":"laptop","uniqueid":")" + attempt + "\"}}\n"},
        {"pair_finish", R"({"status":200,"body":{"status":true}})" "\n"},
        {"stream_flag", std::string(flag ? R"({"status":200,"body":{"enabled":true}})" : R"({"status":200,"body":{"enabled":false}})") + "\n"},
    };
    std::ofstream(answers.string() + ".tmp") << json::serialize(a);
    fs::rename(answers.string() + ".tmp", answers);
  };
  write_answers(true);
  auto two = two_computers_up({{"J8_TEST_STREAM_HOST_ROOT", host.string()}});
  const std::string b_id = device_id(two.laptop);
  // An asking gate would hold the request: curl gives up after its limit.
  auto pair = [&](const char* limit) {
    drain();
    return curl_at(two.laptop_dial, "/v1/connect/dial/owner/v1/stream/pair",
                   {"-m", limit, "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                    R"({"pin":"0042","name":"laptop","client_id":")" + attempt + "\"}"});
  };
  // The decisions of the laptop's pairing requests so far.
  auto decisions = [&] {
    std::vector<std::string> d;
    for (const auto& r : j8::e2e::audit_records(two.owner.data() / "audit.log"))
      if (j8::e2e::str(r, "endpoint") == "/v1/stream/pair" && j8::e2e::str(r, "caller_node") == device_node(b_id))
        d.push_back(j8::e2e::str(r, "decision"));
    return d;
  };

  auto r = pair("30");
  EXPECT_EQ(r.status, 200) << r.body << two.owner.log();
  EXPECT_EQ(decisions(), std::vector<std::string>{"allow:account-silent"});
  auto account = jq_raw(two.owner.j8({"account", "status", "--json"}).out, ".account_id");
  ASSERT_FALSE(account.empty());
  auto broker_log = read_all(log);
  EXPECT_NE(broker_log.find(R"({"op":"stream_flag","account_id":")" + account + "\"}"), std::string::npos) << broker_log;
  EXPECT_NE(broker_log.find(R"("silent":true,"account_id":")" + account + R"(","client_id":")" + attempt + "\""),
            std::string::npos)
      << broker_log;

  // A flag that does not name the account: the gate asks as it always does.
  write_answers(false);
  std::ofstream(log, std::ios::trunc).flush();
  r = pair("5");
  EXPECT_EQ(r.status, 0) << r.body;
  std::vector<std::string> after;
  for (int i = 0; i < 50 && (after = decisions()).size() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after, (std::vector<std::string>{"allow:account-silent", "ask:cancelled"}));
  EXPECT_EQ(read_all(log).find("\"silent\":true"), std::string::npos) << read_all(log);
  broker.kill_group(SIGKILL);
  broker.wait();
}

}  // namespace
