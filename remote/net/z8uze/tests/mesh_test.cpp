// The live link against the stand-in service's WebSocket: it connects with
// the signed headers, refetches and adopts the roster on "device_approved",
// reconnects after the server drops it, publishes signed candidates, and
// handles peers' messages by the rules.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "remote/net/z8uze/mesh.hpp"
#include "remote/net/z8uze/statements.hpp"
#include "remote/net/z8uze/tests/roster_fixture.hpp"
#include "remote/net/z8uze/tests/standin.hpp"

namespace j8::z8uze {
namespace {

using mesh::EventKind;
using testing::RosterFixture;
using testing::Standin;

// The next event of a kind other than Log, within a generous time.
std::optional<mesh::MeshEvent> next_state_event(mesh::MeshShared& s, std::vector<std::string>* logs = nullptr) {
  // The deadline covers the whole wait, log events included, so a link that keeps logging cannot
  // hold the test forever. The steady clock is not moved by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in half-second slices, so the deadline is looked at again even when no event comes.
    auto e = s.next_event(std::chrono::milliseconds(500));
    if (!e) continue;
    if (e->kind == EventKind::Log) {
      if (logs) logs->push_back(e->text);
      continue;
    }
    return e;
  }
  // Nothing is returned when the time runs out, so callers assert on the result before they read
  // its kind.
  return std::nullopt;
}

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.config({{"account", f.account}, {"root", f.root_id()}});
    client = Client::create(service.url, "desk");
    client->begin_sign_in("signin", std::nullopt);
    client->poll_sign_in("req-1");
    client->pin_root(f.root_id());
    peer = f.approve("peer");
    own = f.approve("desk-entry");
  }

  // Builds the list from the approvals made so far; a later approval needs a new call.
  DeviceList roster() {
    DeviceList l;
    l.account = f.account;
    l.root = f.root_id();
    l.devices = f.devices();
    return l;
  }

  RosterFixture f;
  Standin service;
  std::shared_ptr<Client> client;
  // Positions for f.member(), which gives the device and its keys.
  std::size_t peer = 0, own = 0;
};

TEST_F(MeshTest, ReconnectsAndRaisesPeersChangedOnDeviceApproved) {
  service.config({{"roster", json::to_value(roster())}});
  auto link = mesh::start(client, false);
  auto e = next_state_event(*link.shared);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EventKind::Connected);

  mesh::MeshCommand cands{mesh::MeshCommand::Kind::Candidates, {}, {}, {{"lan", "192.168.1.2:7316"}}};
  // Sent once and not repeated after the drop. The link must remember the candidates and publish
  // them again on its next connection, which the count at the end checks.
  link.commands->send(cands);
  service.control("/test/ws/send", {{"text", R"({"t":"device_approved"})"}});
  e = next_state_event(*link.shared);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EventKind::PeersChanged);
  {
    // The link changes this state from its own thread, so it is read under the lock. The block
    // ends before the next wait, because holding the lock would keep the link from recording the
    // event being waited for.
    std::lock_guard lock(link.shared->mu);
    EXPECT_EQ(link.shared->state.status, "approved");
    EXPECT_TRUE(link.shared->state.peers.contains(f.member(peer).device.id));
    EXPECT_TRUE(link.shared->state.peers.contains(f.root_id()));
  }

  // A drop must show as two events in this order, Disconnected and then Connected, with no call
  // from the test in between.
  service.control("/test/ws/drop");
  e = next_state_event(*link.shared);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EventKind::Disconnected);
  e = next_state_event(*link.shared);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EventKind::Connected);
  // The roster is the same as before, so this shows that the new connection handles messages, and
  // that the notice raises the event again.
  service.control("/test/ws/send", {{"text", R"({"t":"device_approved"})"}});
  e = next_state_event(*link.shared);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EventKind::PeersChanged);

  link.stop();
  auto state = service.control("/test/ws/state");
  EXPECT_EQ(state.at("connections"), 2);
  auto received = state.at("received").as_array();
  ASSERT_GE(received.size(), 3u);
  // The remembered candidates went out on both connections, signed.
  int candidates = 0;
  for (const auto& r : received) {
    // This marks the end of a connection and is not JSON, so it must not reach the parser.
    if (r == "<close>") continue;
    auto m = boost::json::parse(r.as_string());
    EXPECT_EQ(m.at("t"), "candidates");
    // The signed text is built again with the time taken from the message, so the signature is
    // shown to cover the account, this device, that time and the addresses.
    auto text = candidates_text(f.account, client->device_id(), m.at("ts").as_int64(), {{"lan", "192.168.1.2:7316"}});
    EXPECT_TRUE(verify_ed25519_b64(client->device_id(), std::string(m.at("sig").as_string()), text));
    ++candidates;
  }
  EXPECT_EQ(candidates, 2);
  EXPECT_EQ(received.back(), "<close>");
}

TEST_F(MeshTest, MessagesFollowTheRules) {
  mesh::MeshShared shared;
  // Peers must be known before their messages can be checked against their keys. This call also
  // raises the first PeersChanged in the expected list.
  mesh::apply_roster(*client, false, shared, roster());
  const auto& pk = f.member(peer).keys;
  const auto pid = pk.device_id();
  auto now = static_cast<std::int64_t>(now_ms());
  // Makes a signal from the peer to this client, correctly signed for its time and body, so a
  // dropped one is dropped for its age or as a repeat and not for a bad signature.
  auto signal = [&](std::int64_t ts, const std::string& body) {
    auto sig = pk.sign_b64(signal_text(f.account, pid, client->device_id(), ts, body));
    boost::json::object m{{"t", "signal"}, {"from", pid}, {"ts", ts}, {"body", body}, {"sig", sig}};
    return json::write_compact(m);
  };
  mesh::handle_message(*client, false, shared, signal(now, R"({"x":1})"));
  mesh::handle_message(*client, false, shared, signal(now, R"({"x":1})"));  // replay: dropped
  // One millisecond past 300000, or five minutes. The body differs from the first signal's, so it
  // cannot be taken for a replay.
  mesh::handle_message(*client, false, shared, signal(now - 300001, R"({"x":2})"));
  mesh::handle_message(*client, false, shared, R"({"t":"online","id":"nobody"})");
  mesh::handle_message(*client, false, shared, R"({"t":"hello","status":"pending"})");
  // The time is 5, far in the past, and the candidates are still taken. Age does not count for
  // them as it does for signals; what counts is whether they are newer than those already stored.
  auto cands_sig = pk.sign_b64(candidates_text(f.account, pid, 5, {{"lan", "10.0.0.2:1"}}));
  boost::json::object cm{{"t", "candidates"}, {"from", pid}, {"ts", 5},
                         {"cands", boost::json::array{{{"kind", "lan"}, {"addr", "10.0.0.2:1"}}}}, {"sig", cands_sig}};
  mesh::handle_message(*client, false, shared, json::write_compact(cm));
  mesh::handle_message(*client, false, shared, json::write_compact(cm));  // same ts: no change
  // The signature and time stay the same while the list changes. The time is no newer than the
  // stored one, yet this is logged as a bad signature and not passed over in silence like the
  // repeat above.
  cm["cands"] = "not a list";
  mesh::handle_message(*client, false, shared, json::write_compact(cm));

  std::vector<EventKind> kinds;
  std::vector<std::string> logs;
  // No other thread adds events here, so a wait of zero empties the queue and then ends the loop.
  while (auto e = shared.next_event(std::chrono::milliseconds(0))) {
    if (e->kind == EventKind::Log) logs.push_back(e->text);
    // Log events are recorded here too, so the comparison also fixes where each log falls among
    // the other events.
    kinds.push_back(e->kind);
  }
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::PeersChanged, EventKind::Signal, EventKind::Log,
                                           EventKind::PeersChanged, EventKind::CandidatesChanged, EventKind::Log}));
  EXPECT_EQ(logs, (std::vector<std::string>{"dropped unsigned/stale signal",
                                            "dropped candidates with bad signature from " + pid.substr(0, 8)}));
  std::lock_guard lock(shared.mu);
  EXPECT_EQ(shared.state.status, "pending");
  EXPECT_EQ(shared.state.peers.at(pid).cands_ts, 5);
  EXPECT_FALSE(shared.state.peers.contains(client->device_id()));
}

TEST(MeshShared, ReportsTrimTheQueueAndWaitsEnd) {
  mesh::MeshShared s;
  // Pushes the texts 0 to 1000. The queue keeps 1000 events, so the oldest, "0", is dropped and
  // "1" is the first to come out. A slow reader loses old events and the memory used stays
  // bounded.
  for (int i = 0; i < 1001; ++i) s.push_event({EventKind::Log, std::nullopt, std::to_string(i), {}});
  EXPECT_EQ(s.state.events.size(), 1000u);
  EXPECT_EQ(s.next_event(std::chrono::milliseconds(0))->text, "1");
  mesh::MeshShared empty;
  EXPECT_FALSE(empty.next_event(std::chrono::milliseconds(50)));
  // The scheme changes from https to wss or from http to ws, host and port are kept, and the path
  // of the link is added.
  EXPECT_EQ(mesh::ws_url("https://j8.example"), "wss://j8.example/v1/ws");
  EXPECT_EQ(mesh::ws_url("http://127.0.0.1:7315"), "ws://127.0.0.1:7315/v1/ws");
}

}  // namespace
}  // namespace j8::z8uze
