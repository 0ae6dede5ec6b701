// The request gate for requests over TCP from this machine: the account
// behind a connection is asked once per connection, whatever the number of
// its requests, and an answer that could not be told is asked again.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/async/async.hpp"
#include "j8/daemon/road/gate.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/road/road_state.hpp"

namespace j8::daemon::core {
namespace {

namespace asio = boost::asio;

// Every address is this machine's owner; the owner of a connection is what
// the test says, and each question is counted.
class ScriptedLookup final : public TailnetLookup {
 public:
  ScriptedLookup(device_records::Whois self, LocalOwner answer) : self_(std::move(self)), answer_(std::move(answer)) {}
  const device_records::Whois* known_whois(const IpAddress&) const override { return &self_; }
  asio::awaitable<device_records::Whois> whois(IpAddress) override { co_return self_; }
  asio::awaitable<PathClass> classify_path(IpAddress) override { co_return platform::TailnetConnection::local; }
  asio::awaitable<PathClass> classify_path_warm(IpAddress) override { co_return platform::TailnetConnection::local; }
  asio::awaitable<LocalOwner> local_owner(SocketAddress peer, SocketAddress,
                                          std::shared_ptr<const platform::IdentityProofTable>) override {
    asked_ports.push_back(peer.port);
    co_return answer_;
  }
  std::vector<std::uint16_t> asked_ports;

 private:
  device_records::Whois self_;
  LocalOwner answer_;
};

TEST(LocalCallerGate, OwnerIsAskedOncePerConnection) {
  struct Case {
    const char* name;
    LocalOwner answer;
    unsigned status;
    bool asked_per_request;
  } cases[] = {
      {"this account", OwnerSame{}, 200, false},
      {"another account", OwnerOther{"process 7 runs as another account"}, 403, false},
      {"could not tell", OwnerUnknown{"no socket in the TCP table"}, 403, true},
  };
  constexpr int kConnections = 3, kRequests = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime rt;
    auto lookup = std::make_shared<ScriptedLookup>(platform::self_whois("desk", "local:ann", 0), c.answer);
    auto st = std::make_shared<state::RoadState>();
    st->node_name = "desk";
    st->owner_login = "local:ann";
    st->port = 7313;
    st->host_names = {"127.0.0.1"};
    st->tailnet = lookup;
    st->approval_gate = [](const state::Caller&, const http::RouteEntry&,
                           const GuardFacts&) -> asio::awaitable<std::string> { co_return "allow"; };
    http::Gate gate = request_gate(st);
    int handled = 0;
    http::Next next = [&](http::Request&) -> asio::awaitable<http::Response> {
      ++handled;
      co_return http::Response::text(200, "ok");
    };

    std::vector<std::uint16_t> expected;
    for (int conn = 0; conn < kConnections; ++conn) {
      // What the server gives each connection: its addresses and one slot.
      auto slot = std::make_shared<http::ConnectionSlot>();
      std::uint16_t peer_port = static_cast<std::uint16_t>(40000 + conn);
      for (int i = 0; i < kRequests; ++i) {
        http::Request req;
        req.method = http::Method::get;
        req.method_name = "GET";
        req.target = "/v1/info";
        req.headers.add("Host", "127.0.0.1:7313");
        req.extensions.insert(http::PeerAddress{"127.0.0.1", peer_port, "127.0.0.1", 7313});
        req.extensions.insert(slot);
        http::Response res = rt.block_on([&]() -> asio::awaitable<http::Response> {
          co_return co_await gate(req, http::route_lookup(req.method, req.path()), next);
        }());
        EXPECT_EQ(res.status, c.status) << res.body;
        if (i == 0 || c.asked_per_request) expected.push_back(peer_port);
      }
    }
    EXPECT_EQ(lookup->asked_ports, expected);
    EXPECT_EQ(handled, c.status == 200 ? kConnections * kRequests : 0);
  }
}

}  // namespace
}  // namespace j8::daemon::core
