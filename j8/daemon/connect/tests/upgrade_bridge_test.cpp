// Connection upgrades dialled through the loopback dial endpoint: a real
// WebSocket client (Python's websockets) on the endpoint, the upgrade carried
// over a stream into the daemon's HTTP server on the device's side, where a
// WebSocket route serves it as it would over TCP. Messages go both ways, a
// close on either side ends both, and a route that refuses the upgrade is
// answered as it answers.
#include "j8/daemon/connect/upgrade_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "j8/daemon/connect/dial_endpoint.hpp"
#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/serve_stream.hpp"
#include "j8/daemon/connect/status.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "base/http/websocket.hpp"
#include "remote/shared/j8-connect/byte_pipe.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The device's side: a WebSocket route that greets the caller by the device
// its requests came from, echoes, and closes when asked; and a route that
// refuses.
struct Device {
  // Counts sessions whose handler ran to its end. Atomic because the handlers run on the runtime
  // while the test thread polls it.
  std::atomic<int> sessions_ended{0};

  // The handlers capture this, so the Device must outlive the server and the sessions it has open.
  std::shared_ptr<http::Server> server(asio::any_io_executor ex) {
    return std::make_shared<http::Server>(ex, [this](http::Request& req) -> asio::awaitable<http::Response> {
      if (req.path() == "/refuse") {
        co_return http::Response::json(403, boost::json::object{{"error", "forbidden"}, {"message", "not here"}});
      }
      static const http::StatePtr kNoState;
      http::CallContext ctx{req, kNoState, nullptr};
      // take yields either the upgrade or a finished response that turns the request down; that
      // response goes back as it is.
      auto taken = co_await http::WsUpgradeIn::take(ctx);
      if (auto* refused = std::get_if<http::Response>(&taken)) co_return std::move(*refused);
      // The peer comes from the StreamPeer that PipeTransport hands to serve_stream. Without it
      // the greeting would be "hello nobody" and the test's first check would fail.
      const auto* peer = req.extensions.get<ConnectPeer>();
      std::string who = peer ? peer->key : "nobody";
      // who is captured by value because the session runs after this request handler has returned.
      co_return std::get<http::WsUpgrade>(taken).accept([this, who](http::WebSocket& ws) -> asio::awaitable<void> {
        // false marks a text message, which the Python client receives as a str. The echo below
        // moves the whole message back, so the flag is kept and the binary message returns as
        // bytes.
        http::WsMessage hello{false, "hello " + who};
        co_await ws.send(std::move(hello));
        // read gives nothing once the client has closed, which ends the loop; a "close" message
        // leaves it from this side. Both ways reach the counter.
        while (auto m = co_await ws.read()) {
          if (m->data == "close") {
            std::string why = "asked to";
            // 4000 lies in the range WebSocket leaves to applications, so it cannot be mistaken
            // for a protocol close. The client must see this code and reason unchanged.
            co_await ws.close(4000, why);
            break;
          }
          co_await ws.send(std::move(*m));
        }
        ++sessions_ended;
      });
    });
  }
};

// Carries each dial over an in-memory stream into the device's server, as
// the LAN and relay transports carry it over a session.
class PipeTransport final : public DialTransport {
 public:
  explicit PipeTransport(std::shared_ptr<http::Server> device) : device_(std::move(device)) {}
  // The device's end is started first, detached, and exchange_dial then talks to it over the near
  // end. The key the device sees is peer.id, "dev-1", and not the name "desk" in the dialled URL.
  asio::awaitable<http::Response> forward(http::Request& request, const RosterPeer& peer, std::string path) override {
    auto ex = co_await asio::this_coro::executor;
    // Holds 64 KiB, a sixteenth of the client's 1 MiB message, so that message can cross only
    // while the other end keeps reading.
    auto [near, far] = j8::connect::duplex_pipe(64 * 1024);
    asio::co_spawn(ex, serve_stream(device_, std::move(far), StreamPeer(ConnectPeer{peer.id})), asio::detached);
    auto headers = forward_headers(request.headers);
    std::string host = "j8-connect";
    co_return co_await exchange_dial(std::move(near), request, std::move(path), std::move(headers), std::move(host),
                                     30s);
  }

 private:
  std::shared_ptr<http::Server> device_;
};

// Takes the endpoint's port as its argument and prints one JSON object. It makes three
// connections: one it closes itself, one the device closes on request, one that is refused. Each
// recv is bounded by 60 s and the whole by 240 s, so a stuck bridge ends in a traceback and not in
// a hang.
constexpr std::string_view kClient = R"(
import asyncio, json, sys
import websockets
base = "ws://127.0.0.1:%s/v1/connect/dial/desk" % sys.argv[1]
out = {}
async def main():
    async with websockets.connect(base + "/ws", max_size=None) as ws:
        out["hello"] = await asyncio.wait_for(ws.recv(), 60)
        await ws.send("one")
        out["one"] = await asyncio.wait_for(ws.recv(), 60)
        big = bytes(range(256)) * 4096
        await ws.send(big)
        out["big"] = (await asyncio.wait_for(ws.recv(), 60)) == big
    out["client_close"] = ws.close_code
    async with websockets.connect(base + "/ws") as ws:
        await asyncio.wait_for(ws.recv(), 60)
        await ws.send("close")
        try:
            await asyncio.wait_for(ws.recv(), 60)
            out["server_close"] = "still open"
        except websockets.exceptions.ConnectionClosed as e:
            out["server_close"] = [e.code, e.reason]
    try:
        async with websockets.connect(base + "/refuse") as ws:
            out["refused"] = "upgraded"
    except websockets.exceptions.InvalidStatusCode as e:
        out["refused"] = e.status_code
asyncio.run(asyncio.wait_for(main(), 240))
print(json.dumps(out))
)";

TEST(DialUpgrade, WebSocketThroughTheDialEndpointAndAStream) {
  // The process id keeps test runs side by side out of each other's directory.
  auto dir = fs::temp_directory_path() / ("j8-upgrade-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  async::Runtime rt;
  Device device;
  auto record = std::make_shared<ConnectRecord>(dir);
  record->roster()->set_self_id("me");
  // The desk in the client's URL resolves to dev-1 through this entry.
  record->roster()->replace({RosterPeer{"dev-1", "desk", "linux", {}}}, AccountRoster::Clock::now());
  auto ctx = std::make_shared<DialContext>();
  // The Python client sends no Origin by default, so it passes this gate.
  ctx->gate.browser_refusal = [](const http::Headers& h) -> std::optional<std::string> {
    if (h.get("origin")) return "the request carries Origin";
    return std::nullopt;
  };
  ctx->gate.peer_account = [](const http::PeerAddress&) -> asio::awaitable<PeerVerdict> { co_return PeerVerdict{}; };
  ctx->record = record;

  std::unique_ptr<DialEndpoint> endpoint;
  rt.block_on([&]() -> asio::awaitable<void> {
    ctx->transport = std::make_shared<PipeTransport>(device.server(co_await asio::this_coro::executor));
    // Port 0 lets the system pick a free port, read back later through endpoint->port().
    auto started = start_dial_endpoint(ctx, 0);
    if (auto* why = std::get_if<std::string>(&started)) {
      // ADD_FAILURE with co_return, because the ASSERT macros expand to a plain return, which a
      // coroutine may not contain. The ASSERT_TRUE after the block then stops the test.
      ADD_FAILURE() << *why;
      co_return;
    }
    endpoint = std::move(std::get<std::unique_ptr<DialEndpoint>>(started));
  }());
  ASSERT_TRUE(endpoint);

  auto script = dir / "client.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python opens it.
  std::ofstream(script) << kClient;
  // stderr is merged in, so a traceback lands in out, fails to parse as JSON and is shown by FAIL.
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + std::to_string(endpoint->port()) + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  boost::json::object got;
  try {
    got = boost::json::parse(out).as_object();
  } catch (...) {
    FAIL() << out;
  }
  EXPECT_EQ(got["hello"], "hello dev-1") << out;
  EXPECT_EQ(got["one"], "one") << out;
  EXPECT_EQ(got["big"], true) << out;
  EXPECT_EQ(got["client_close"], 1000) << out;
  EXPECT_EQ(got["server_close"], (boost::json::array{4000, "asked to"})) << out;
  EXPECT_EQ(got["refused"], 403) << out;
  // Both sessions ended on the device's side too.
  for (int i = 0; i < 300 && device.sessions_ended.load() < 2; ++i) std::this_thread::sleep_for(100ms);
  // The loop above waits up to 300 times 100 ms, 30 s, since a session may finish after the client
  // has exited. The refused dial opens no session, so three dials give a count of 2.
  EXPECT_EQ(device.sessions_ended.load(), 2);

  // The device's server and the streams into it end on the runtime while it
  // still runs: torn down with the runtime, their timers outlive its services.
  rt.block_on([&]() -> asio::awaitable<void> {
    endpoint.reset();
    ctx->transport.reset();
    // The streams were spawned detached, so there is nothing to join; the pause gives them time to
    // finish.
    asio::steady_timer settle(co_await asio::this_coro::executor, 500ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
  fs::remove_all(dir);
}


// The pool run opens argv[3] sockets, tries one more, closes one and tries again. Waiting for the
// greeting in opened() makes sure each tunnel is up and holds its slot, and sleep(1) gives the
// closed one's slot time to come back. Keepalive pings are off so that the idle run has a tunnel
// on which the client sends nothing.
constexpr std::string_view kCrowd = R"(
import asyncio, json, sys, time
import websockets
base = "ws://127.0.0.1:%s/v1/connect/dial/desk/ws" % sys.argv[1]
mode = sys.argv[2]
out = {}
async def opened():
    ws = await websockets.connect(base, ping_interval=None)
    await asyncio.wait_for(ws.recv(), 60)
    return ws
async def main():
    if mode == "pool":
        socks = [await opened() for _ in range(int(sys.argv[3]))]
        try:
            async with websockets.connect(base, ping_interval=None) as ws:
                out["over"] = "upgraded"
        except websockets.exceptions.InvalidStatusCode as e:
            out["over"] = e.status_code
        await socks.pop().close()
        await asyncio.sleep(1)
        socks.append(await opened())
        out["after_one_closed"] = "upgraded"
        for ws in socks:
            await ws.close()
    else:
        ws = await opened()
        t = time.monotonic()
        try:
            await asyncio.wait_for(ws.recv(), 60)
            out["idle"] = "message"
        except websockets.exceptions.ConnectionClosed:
            out["idle"] = round(time.monotonic() - t)
asyncio.run(asyncio.wait_for(main(), 240))
print(json.dumps(out))
)";

// More upgrades than the pool: the one beyond is answered 503 without being
// dialled, a slot given back admits the next, and a tunnel where nothing
// moves is closed after the idle limit.
TEST(DialUpgrade, TunnelsHaveAPoolAndAnIdleLimit) {
  auto dir = fs::temp_directory_path() / ("j8-upgrade-pool-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  async::Runtime rt;
  Device device;
  auto record = std::make_shared<ConnectRecord>(dir);
  record->roster()->set_self_id("me");
  record->roster()->replace({RosterPeer{"dev-1", "desk", "linux", {}}}, AccountRoster::Clock::now());
  auto ctx = std::make_shared<DialContext>();
  ctx->gate.browser_refusal = [](const http::Headers&) -> std::optional<std::string> { return std::nullopt; };
  ctx->gate.peer_account = [](const http::PeerAddress&) -> asio::awaitable<PeerVerdict> { co_return PeerVerdict{}; };
  ctx->record = record;
  std::unique_ptr<DialEndpoint> endpoint;
  rt.block_on([&]() -> asio::awaitable<void> {
    ctx->transport = std::make_shared<PipeTransport>(device.server(co_await asio::this_coro::executor));
    auto started = start_dial_endpoint(ctx, 0);
    if (auto* why = std::get_if<std::string>(&started)) {
      ADD_FAILURE() << *why;
      co_return;
    }
    endpoint = std::move(std::get<std::unique_ptr<DialEndpoint>>(started));
  }());
  ASSERT_TRUE(endpoint);
  auto script = dir / "crowd.py";
  std::ofstream(script) << kCrowd;
  auto client = [&](std::string args) {
    // Each open socket takes a file descriptor in the client, so the shell sets a limit of 4096
    // first; this does not change the test process's own limit.
    std::string cmd = "ulimit -n 4096; /usr/bin/python3 " + script.string() + " " +
                      std::to_string(endpoint->port()) + " " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    try {
      return boost::json::parse(out).as_object();
    } catch (...) {
      // FAIL would return without a value, which this lambda cannot do. The empty object makes the
      // caller's lookups yield null, so its checks fail too.
      ADD_FAILURE() << out;
      return boost::json::object{};
    }
  };
  // The count comes from the constant, so the script fills the pool exactly and its next dial is
  // the one too many, whatever the limit is.
  auto pool = client("pool " + std::to_string(kDialTunnelLimit));
  EXPECT_EQ(pool["over"], 503) << pool;
  EXPECT_EQ(pool["after_one_closed"], "upgraded") << pool;

  ::setenv("J8_DIAL_TUNNEL_IDLE_S", "3", 1);
  // The variable is set after the endpoint started and is expected to apply, so the idle limit has
  // to be read later than start_dial_endpoint.
  auto idle = client("idle");
  ::unsetenv("J8_DIAL_TUNNEL_IDLE_S");
  // Checked first because as_int64 throws on the string "message".
  ASSERT_TRUE(idle["idle"].is_int64()) << idle;
  // The limit is 3 s, but the client rounds and starts its clock after the greeting arrived, so 2
  // is allowed. 20 leaves room for a slow machine and stays well under the client's own 60 s wait.
  EXPECT_GE(idle["idle"].as_int64(), 2) << idle;
  EXPECT_LE(idle["idle"].as_int64(), 20) << idle;

  rt.block_on([&]() -> asio::awaitable<void> {
    // Endpoint and transport go while the runtime is still running, before device and rt are
    // destroyed at the end of the test.
    endpoint.reset();
    ctx->transport.reset();
    asio::steady_timer settle(co_await asio::this_coro::executor, 500ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace j8::daemon::connect
