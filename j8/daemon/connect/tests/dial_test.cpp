// What leaves this machine with a dialled request, how refusals name their
// endpoint, how the roster resolves a device, and a dial whose caller left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "j8/daemon/connect/dial_endpoint.hpp"
#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/roster.hpp"

namespace j8::daemon::connect {
namespace {

// Each case sends a single field, so the result holds either that one field or nothing. The x-j8-
// prefix does not decide by itself: x-j8-sig, x-j8-ts, x-j8-join and X-J8-Device are dropped,
// while x-j8-blake3 passes because it describes the content. Names come in mixed case, so matching
// must not depend on it.
TEST(DialForward, OnlyWhatTheRequestNeedsPasses) {
  struct Case {
    std::string name;
    bool passes;
  } cases[] = {
      {"Authorization", false}, {"Proxy-Authorization", false}, {"Cookie", false},
      {"x-j8-sig", false},      {"X-J8-Device", false},         {"x-j8-ts", false},
      {"x-j8-join", false},     {"Host", false},                {"Connection", false},
      {"Keep-Alive", false},    {"Transfer-Encoding", false},   {"TE", false},
      {"Upgrade", false},       {"X-Forwarded-For", false},     {"Content-Type", true},
      {"Content-Length", true}, {"Range", true},                {"x-j8-blake3", true},
      {"If-None-Match", true},  {"Accept", true},               {"Sec-WebSocket-Key", true},
  };
  for (const auto& c : cases) {
    http::Headers in;
    in.add(c.name, "v");
    auto out = forward_headers(in);
    EXPECT_EQ(out.fields().size(), c.passes ? 1u : 0u) << c.name;
  }
}

// An upgrade needs both halves: a Connection value that lists the upgrade token and an Upgrade
// field. With one half missing nothing of the pair is forwarded, since both are dropped as
// hop-by-hop fields.
TEST(DialForward, UpgradeRequestsCarryTheirHandshakeOnly) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> in;
    bool upgrade;
    // The comparison is exact, so it also fixes lower-case names and the place of connection at
    // the end. Its value is written anew: "keep-alive, Upgrade" comes in and plain "upgrade" goes
    // out, without the other token.
    std::vector<std::pair<std::string, std::string>> out;  // in order
  } cases[] = {
      {"a WebSocket handshake",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
        {"Sec-WebSocket-Version", "13"}, {"Authorization", "Bearer x"}, {"Cookie", "c"}, {"Origin", "o"}},
       true,
       {{"upgrade", "websocket"}, {"sec-websocket-key", "k"}, {"sec-websocket-version", "13"},
        {"connection", "upgrade"}}},
      {"upgrade named among other tokens", {{"connection", "keep-alive, Upgrade"}, {"upgrade", "websocket"}}, true,
       {{"upgrade", "websocket"}, {"connection", "upgrade"}}},
      {"connection: upgrade without an upgrade field", {{"connection", "upgrade"}}, false, {}},
      {"an upgrade field without connection: upgrade", {{"connection", "keep-alive"}, {"upgrade", "websocket"}}, false,
       {}},
      {"a connection value that is not visible ASCII", {{"connection", "upgrade\x01"}, {"upgrade", "websocket"}},
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers in;
    for (const auto& [n, v] : c.in) in.add(n, v);
    EXPECT_EQ(wants_upgrade(in), c.upgrade);
    std::vector<std::pair<std::string, std::string>> got;
    auto out = forward_headers(in);
    for (const auto& [n, v] : out.fields()) got.emplace_back(n, v);
    EXPECT_EQ(got, c.out);
  }
}

// A dial path is cut to its fixed prefix, so the device name and the path asked of it stay out of
// the record. The match is on characters, not path segments, which is why "/v1/connect/dialx" is
// shortened too while "/v1/connect/dia" stays. Other paths keep up to 80 characters: 80 pass
// whole, 81 become 80 plus three dots.
TEST(DialRefusalRecord, EndpointText) {
  struct Case {
    std::string path;
    std::string endpoint;
  } cases[] = {
      {"/v1/connect/dial/mac/v1/files/list", "/v1/connect/dial"},
      {"/v1/connect/dialx", "/v1/connect/dial"},
      {"/v1/connect/dia", "/v1/connect/dia"},
      {"", "/"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(80, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_endpoint(c.path), c.endpoint) << c.path;
  // A control character is written as a visible escape, so a path cannot put raw control bytes
  // into the record.
  EXPECT_EQ(refusal_endpoint("/a\x01"), "/a\\u{1}");
}

// Builds a peer whose key differs from another's just in its first byte, so two calls with the
// same k give equal keys and a changed k stands for a changed key.
RosterPeer peer(std::string id, std::string name, std::uint8_t k) {
  RosterPeer p{std::move(id), std::move(name), "linux", {}};
  p.key[0] = k;
  return p;
}

// An exact id wins before names are looked at. Names match without regard to case, so "PC" finds
// "pc", and "mac" is ambiguous here because "Mac" counts as the same name even though one entry is
// spelled exactly so.
TEST(AccountRosterTest, ResolvesByIdThenName) {
  AccountRoster r(std::chrono::seconds(3600));
  r.replace({peer("id-1", "mac", 1), peer("id-2", "Mac", 2), peer("id-3", "pc", 3)}, AccountRoster::Clock::now());
  struct Case {
    std::string query;
    std::string want;  // an id, or the sentence
  } cases[] = {
      {"id-2", "id-2"},
      {"PC", "id-3"},
      {"mac", "several devices are named \"mac\"; use the device id"},
      {"", "no device \"\" in this account (or it is not approved)"},
      {"nope", "no device \"nope\" in this account (or it is not approved)"},
  };
  for (const auto& c : cases) {
    auto got = r.resolve_device(c.query);
    // The result is either the peer or a sentence for the user; both are flattened to text so that
    // one table column can hold the expected id or the expected sentence.
    std::string text = std::holds_alternative<RosterPeer>(got) ? std::get<RosterPeer>(got).id : std::get<std::string>(got);
    EXPECT_EQ(text, c.want) << c.query;
  }
}

// The return value of replace tells whether the list's content changed, while the time passed with
// it decides staleness. The two are independent: storing the same list again returns false and
// still makes the roster fresh.
TEST(AccountRosterTest, FreshnessAndChanges) {
  using namespace std::chrono;
  AccountRoster r(hours(1));
  auto now = AccountRoster::Clock::now();
  EXPECT_FALSE(r.is_stale(now)) << "no list is never stale";
  // 61 minutes is just past the one-hour limit given to the constructor, so this list is already
  // stale when it is stored.
  EXPECT_TRUE(r.replace({peer("a", "mac", 1)}, now - minutes(61)));
  EXPECT_TRUE(r.is_stale(now));
  // The device is in the list, yet a stale roster refuses to resolve it and gives the reason
  // instead of the peer.
  auto got = r.resolve_device("mac");
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got),
            "the account's device list is out of date (it could not be refreshed for over 60 minutes); try again when "
            "the owner's computer is back");
  EXPECT_FALSE(r.replace({peer("a", "mac", 1)}, now)) << "same list: no change";
  EXPECT_FALSE(r.is_stale(now));
  EXPECT_TRUE(r.replace({peer("a", "mac", 2)}, now)) << "a new key is a change";
  // A list stamped in the future counts as stale too, otherwise a clock that jumped back would
  // keep an old list fresh for too long. 301 s is one past the tolerated 300 s.
  EXPECT_FALSE(r.replace({peer("a", "mac", 2)}, now + seconds(301)));
  EXPECT_TRUE(r.is_stale(now)) << "more than 300 s ahead";
}

// A device taken out of the list is no approved peer any more, while the
// others stay, until the next list is stored.
TEST(AccountRosterTest, AForgottenDeviceIsRefusedAtOnce) {
  auto r = std::make_shared<AccountRoster>(std::chrono::seconds(3600));
  r->replace({peer("a", "mac", 1), peer("b", "pc", 2)}, AccountRoster::Clock::now());
  // The lookup is made before the device is forgotten. It has to read the shared roster at each
  // question, because a copy taken here would still hand out the key of "a" further down.
  auto keys = roster_lookup(r);
  ASSERT_EQ(approved_peer_name(*r, "a"), std::optional<std::string>("mac"));
  ASSERT_TRUE(keys->static_key("a"));
  EXPECT_TRUE(r->forget("a"));
  EXPECT_FALSE(r->forget("a")) << "no longer listed";
  EXPECT_EQ(approved_peer_name(*r, "a"), std::nullopt);
  EXPECT_FALSE(keys->static_key("a")) << "its handshakes are refused too";
  EXPECT_EQ(approved_peer_name(*r, "b"), std::optional<std::string>("pc"));
}

// When two devices claim one key, neither is kept, since the key could not tell which of them is
// calling. From four records a single entry remains.
TEST(AccountRosterTest, SharedAndBrokenKeysAreNotPeers) {
  std::vector<device_records::Device> list(4);
  // Two devices sharing one key, one with a key that does not decode, one good.
  std::string shared = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  list[0].id = "a", list[0].name = "a", list[0].x_pub = shared;
  list[1].id = "b", list[1].name = "b", list[1].x_pub = shared;
  list[2].id = "c", list[2].name = "c", list[2].x_pub = "short";
  // This key differs from the shared one in its first character, which is enough to make it a key
  // of its own.
  list[3].id = "d", list[3].name = "d", list[3].x_pub = "IQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  auto entries = roster_entries(list, "root");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "d");

  // The copy has a usable key and is passed alone, so no duplicate key can explain the result.
  // What decides is the approver: a cloud device approved by the id given as second argument is
  // left out, one approved by another id is kept.
  device_records::Device cloud = list[3];
  cloud.id = "e", cloud.os = "cloud", cloud.name = "V8 Edizu", cloud.approver = "root";
  EXPECT_EQ(roster_entries({cloud}, "root").size(), 0u);
  cloud.approver = "other";
  EXPECT_EQ(roster_entries({cloud}, "root").size(), 1u);
}

}  // namespace
}  // namespace j8::daemon::connect

#include "base/async/runtime.hpp"

namespace j8::daemon::connect {
namespace {

// A second listener on a taken port (a second daemon of the machine, say)
// fails with the sentence and leaves the process running.
TEST(LoopbackServerTest, ATakenPortFailsWithItsSentence) {
  async::Runtime rt(async::RuntimeOptions{2});
  rt.block_on([]() -> boost::asio::awaitable<void> {
    http::Handler ok = [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(200, "ok");
    };
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed number;
    // port() then tells which one to collide with.
    auto first = start_loopback_server(ok, 0);
    // The ASSERT macros leave with a plain return, which a coroutine may not contain, so failures
    // are added by hand and followed by co_return.
    if (!std::holds_alternative<std::unique_ptr<LoopbackServer>>(first)) {
      ADD_FAILURE() << std::get<std::string>(first);
      co_return;
    }
    auto port = std::get<std::unique_ptr<LoopbackServer>>(first)->port();
    // The first server is still held by its variable here, which is what keeps the port taken.
    auto second = start_loopback_server(ok, port);
    if (!std::holds_alternative<std::string>(second)) {
      ADD_FAILURE() << "the second bind succeeded";
      co_return;
    }
    // The text after the last colon is the reason for the failure and may differ between systems,
    // so just the part before it is compared.
    EXPECT_TRUE(std::get<std::string>(second).starts_with("cannot listen on 127.0.0.1:" + std::to_string(port) + ": "))
        << std::get<std::string>(second);
    EXPECT_FALSE(std::get<std::unique_ptr<LoopbackServer>>(first)->ended());
    co_return;
  }());
}

}  // namespace
}  // namespace j8::daemon::connect

namespace j8::daemon::connect {
namespace {

// A device that answers after `after`, and notes whether its forward was
// cancelled before it could.
class SlowDevice final : public DialTransport {
 public:
  explicit SlowDevice(std::chrono::milliseconds after) : after_(after) {}
  // Cancellation reaches the coroutine as an exception out of the sleep. It is noted and thrown
  // on, because swallowing it would let the forward go on to answer 200 after the dial had ended.
  boost::asio::awaitable<http::Response> forward(http::Request&, const RosterPeer&, std::string) override {
    try {
      co_await async::sleep_for(after_);
    } catch (...) {
      cancelled = true;
      throw;
    }
    co_return http::Response::text(200, "answered");
  }
  // Atomic because it is set while the runtime runs the forward and read afterwards by the test.
  std::atomic<bool> cancelled{false};

 private:
  std::chrono::milliseconds after_;
};

// The caller of a dial that goes away while the device has not answered
// yet (a request waiting there for a person) ends the dial: its forward is
// cancelled, and with it the stream to the device. A caller that stays gets
// the device's answer.
TEST(DialEndpoint, ADialWhoseCallerLeavesIsCancelled) {
  using namespace std::chrono_literals;
  // Two timers race in each case, one of 100 ms and one of 600 s. The short one decides the
  // outcome: 499 with a cancelled forward when the caller leaves, 200 when the device answers.
  struct Case {
    std::string name;
    std::chrono::milliseconds device_answers, caller_leaves;
    unsigned status;
    bool cancelled;
  };
  const Case cases[] = {
      {"the caller leaves first", 600s, 100ms, 499, true},
      {"the device answers first", 100ms, 600s, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime rt;
    auto dir = std::filesystem::temp_directory_path() / ("j8-dial-gone-" + std::to_string(::getpid()));
    DialContext ctx;
    ctx.record = std::make_shared<ConnectRecord>(dir);
    // The dialled device must be a listed peer other than this machine, so the roster holds
    // "dev-1" while the own id is "me".
    ctx.record->roster()->set_self_id("me");
    ctx.record->roster()->replace({RosterPeer{"dev-1", "desk", "linux", {}}}, AccountRoster::Clock::now());
    // Both checks of the gate are set to let the request through, so that nothing but the race
    // determines the status.
    ctx.gate.browser_refusal = [](const http::Headers&) -> std::optional<std::string> { return std::nullopt; };
    ctx.gate.peer_account = [](const http::PeerAddress&) -> boost::asio::awaitable<PeerVerdict> {
      co_return PeerVerdict{};
    };
    // The end of this coroutine means that the caller has gone. The delay is captured by value and
    // lives in the closure, which ctx holds until block_on has returned.
    ctx.gate.client_gone = [leaves = c.caller_leaves](http::PeerAddress) -> boost::asio::awaitable<void> {
      co_await async::sleep_for(leaves);
    };
    // The test keeps its own pointer to the device besides the one in ctx, to read the cancelled
    // flag after the dial is over.
    auto device = std::make_shared<SlowDevice>(c.device_answers);
    ctx.transport = device;
    http::Request request;
    // "desk" is the device's name, resolved through the roster to "dev-1"; what follows it is the
    // path meant for the device.
    request.target = "/v1/connect/dial/desk/v1/info";
    request.headers.set("host", "127.0.0.1:7314");
    request.extensions.insert(http::PeerAddress{"127.0.0.1", 50000, "127.0.0.1", 7314});
    auto started = std::chrono::steady_clock::now();
    auto response = rt.block_on(serve_dial_request(ctx, request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(device->cancelled.load(), c.cancelled);
    // The losing timer runs for 600 s, so finishing within 60 s shows that it was abandoned rather
    // than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  }
}

}  // namespace
}  // namespace j8::daemon::connect
