// The machine side in a process of its own, for the two-process tests: a
// home socket at the relay given on the command line, serving every stream
// into the daemon's own router (its request gate and routes), or echoing
// it. Prints "up" once the home socket is current at the relay; ends when
// its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "j8/daemon/connect/serve_stream.hpp"
#include "j8/daemon/connect/tests/policy_gate.hpp"
#include "j8/daemon/core/run.hpp"
#include "j8/daemon/core/state.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"
#include "remote/shared/j8-connect/tests/support/test_roster.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace j8::connect;
using support::Identity;

namespace {

// Each piece is written back before the next is read, so one stream holds at most 64 KiB. A read
// of 0 bytes is the peer's end, and it is answered by ending the writing side too. An exception
// ends this stream's echo and nothing else.
asio::awaitable<void> echo(MuxStream s) {
  try {
    std::vector<std::uint8_t> buf(65536);
    while (std::size_t n = co_await s.read_some(buf)) co_await s.write_all(ByteView(buf.data(), n));
    s.writer.shutdown();
  } catch (...) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RELAY-URL router|echo\n", argv[0]);
    return 2;
  }
  std::string relay = argv[1];
  // Any second argument other than "router" selects the echo.
  bool router = std::string(argv[2]) == "router";
  Identity machine = Identity::from_name("machine");
  Identity device = Identity::from_name("device");
  auto roster = std::make_shared<support::TestRoster>();
  roster->add(machine);
  roster->add(device);

  j8::async::Runtime rt;
  auto ex = rt.executor();
  namespace state = j8::daemon::state;
  auto st = state::DaemonState::create("owner", 1, "peer-node", std::nullopt, nullptr, nullptr, nullptr);
  // The gate is stored in the state it needs, so it holds a weak pointer; a shared one would keep
  // the state alive forever. Once the state is gone lock() gives null, and the gate refuses the
  // request as unavailable.
  st->approval_gate = [st = std::weak_ptr<state::DaemonState>(st)](const state::Caller& c,
                                                                  const j8::daemon::http::RouteEntry& r,
                                                                  const j8::daemon::core::GuardFacts&) {
    return j8::daemon::connect::testing::policy_only_gate(st.lock(), c, r);
  };
  // The machine's own id is in the roster as well, but only the device's id gets a name here.
  st->lookup_account_device = [roster, device](std::string_view id) -> std::optional<std::string> {
    if (roster->static_key(id) && id == device.id) return std::string("test device");
    return std::nullopt;
  };
  auto app = j8::daemon::core::build_app(st);
  // The handler holds its own reference to the app, which therefore lives as long as the server
  // does.
  auto server = std::make_shared<j8::http::Server>(ex, [app](j8::http::Request& r) { return app->handle(r); });

  auto cfg = HomeConfig::make(relay, std::string(support::kAccount), machine.id, machine.keys.secret_key, roster,
                              std::make_shared<support::HeaderAuthorizer>(HeaderList{{"x-test-machine", machine.id}}));
  cfg.start_jitter = false;
  auto home = HomeSocket::spawn(ex, cfg);
  if (router) {
    auto lookup = st->lookup_account_device;
    asio::co_spawn(ex, j8::daemon::connect::run_connect_stream_loop(home, server, lookup), asio::detached);
  } else {
    // The home socket is passed as a parameter rather than captured: the lambda object is a
    // temporary that is gone after this statement, while parameters are kept in the coroutine's
    // frame. Each stream gets a coroutine of its own, so a slow one does not hold up accept().
    asio::co_spawn(ex, [](std::shared_ptr<HomeSocket> home) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      while (auto in = co_await home->accept()) asio::co_spawn(ex, echo(std::move(in->stream)), asio::detached);
    }(home), asio::detached);
  }

  rt.block_on([&]() -> asio::awaitable<void> {
    std::uint64_t seen = 0;
    HomeStatus s = home->status().get();
    while (s.kind != HomeStatus::Kind::Up && s.kind != HomeStatus::Kind::Failed) s = co_await home->status().changed(seen);
    // std::endl flushes, so a parent process reading through a pipe gets the line at once.
    std::cout << (s.kind == HomeStatus::Kind::Up ? "up" : "failed " + s.text) << std::endl;
  }());
  // Until the test closes our standard input.
  char c;
  // Bytes that arrive are thrown away. The loop ends on end of input (0) and on a read error (-1).
  while (::read(0, &c, 1) > 0) {
  }
  // The home socket is stopped while the runtime is still there to run its coroutines.
  rt.block_on(home->stop());
  return 0;
}
