/*
 * Tests the pieces of the request road one at a time, without running the gate as a whole. Most
 * tests compare plain functions with tables of inputs and expected results. The connection test
 * opens real TCP sockets on loopback and looks at them from the accepting side, and the lookup
 * test runs coroutines to their end on a Runtime. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "base/async/async.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/road/close_watch.hpp"
#include "j8/daemon/road/gate.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/road/origin.hpp"

namespace j8::daemon::core {
namespace {

// The same loopback address is refused or accepted depending on whether a tailnet address is
// given.
TEST(Origin, LocalPeer) {
  auto tailnet = Ipv4::parse("100.64.0.7");
  EXPECT_FALSE(is_local_peer(tailnet, *IpAddress::parse("127.0.0.1")));
  EXPECT_TRUE(is_local_peer(tailnet, *IpAddress::parse("100.64.0.7")));
  EXPECT_TRUE(is_local_peer(std::nullopt, *IpAddress::parse("127.9.0.1")));
  EXPECT_TRUE(is_local_peer(std::nullopt, *IpAddress::parse("::ffff:127.0.0.1")));
  EXPECT_TRUE(is_local_peer(std::nullopt, *IpAddress::parse("::1")));
  EXPECT_FALSE(is_local_peer(std::nullopt, *IpAddress::parse("10.0.0.1")));
}

// The audit record's caller address is the address's own text: each part
// in decimal without leading zeros, of every width.
TEST(Origin, AddressTextRoundTrips) {
  for (const char* text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "100.64.0.7", "10.99.100.9", "1.20.249.0"}) {
    SCOPED_TRACE(text);
    auto ip = IpAddress::parse(text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->text(), text);
  }
  // A mapped IPv4 address keeps its prefix in the text, so the record shows which form the caller
  // used.
  EXPECT_EQ(IpAddress::parse("::ffff:127.0.0.1")->text(), "::ffff:127.0.0.1");
}

TEST(Origin, ArgsText) {
  EXPECT_EQ(request_args_text("/v1/code/x", "mode=full&path=%2F"), "mode&path");
  EXPECT_EQ(request_args_text("/v1/import/threads", "q=report&limit=5"), "q=(search text not logged)&limit=5");
  EXPECT_EQ(request_args_text("/v1/files/list", "path=C%3A%5C"), "path=C%3A%5C");
  // The result is 303 bytes long: the limit counts the query's own 300 bytes, not the dots.
  EXPECT_EQ(request_args_text("/v1/files/list", std::string(400, 'a')), std::string(300, 'a') + "...");
}

TEST(CallerLabels, DeviceLabel) {
  std::string node = state::connect_caller_label("key");
  ASSERT_EQ(node.size(), 8 + 64);
  std::string digits = node.substr(8, 8);
  // A name of nothing but blanks is trimmed to nothing, but the space before the digits remains.
  EXPECT_EQ(state::device_caller_label("key", "  \t "), " (" + digits + ")");
  // The control character is dropped and does not count: 40 letters a and 8 of the 20 letters b
  // make up the 48 characters that are kept.
  std::string name = std::string(40, 'a') + "\x01" + std::string(20, 'b');
  EXPECT_EQ(state::device_caller_label("key", name), std::string(40, 'a') + std::string(8, 'b') + " (" + digits + ")");
  auto c = state::Caller::account_device("key", "laptop");
  EXPECT_EQ(c.ip_text(), "connect");
  EXPECT_EQ(c.id, "j8dev:key");
  auto t = state::Caller::tailnet("n", "u", *IpAddress::parse("fd7a:115c:a1e0::0001"), false, "s");
  // The text comes from the parsed address, so the "0001" of the input is shown as "1".
  EXPECT_EQ(t.ip_text(), "fd7a:115c:a1e0::1");
}

TEST(Guard, ReplacementAndTags) {
  auto body = boost::json::parse(R"({"replaces":"v1","mode":3})");
  auto k = replacement_key(*http::route_by_name("voice_session_create"), &body);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->replaces, "v1");
  // The body's mode is the number 3; a value that is not a string reads as empty and does not void
  // the key.
  EXPECT_EQ(k->mode, "");
  // The same body gives no key here, so the route decides whether a replacement is looked for.
  EXPECT_FALSE(replacement_key(*http::route_by_name("info"), &body));
  EXPECT_EQ(refusal_tag(ApiErrorKind::Unavailable), "error");
  EXPECT_EQ(refusal_tag(ApiErrorKind::ApprovalTimeout), "ask:timeout");
  EXPECT_TRUE(over_connect_cap("1048577"));
  EXPECT_FALSE(over_connect_cap("1048576"));
  // What is not a length under the one strict rule never passes the cap.
  EXPECT_TRUE(over_connect_cap("+1048577"));
  EXPECT_TRUE(over_connect_cap("12a"));
  // Too large for 64 bits; it must count as over the limit instead of wrapping round to a small
  // number.
  EXPECT_TRUE(over_connect_cap("99999999999999999999999"));
}

// A real connection on 127.0.0.1: our accepted end, as the socket table
// shows it after the client stays, closes, or resets, and what a probe that
// saw it open says then.
TEST(CloseWatch, StateOfAcceptedConnection) {
  enum class Leave { stay, close, reset };
  struct Case {
    Leave leave;
    ConnectionState expected;
    bool gone;
  } cases[] = {{Leave::stay, ConnectionState::open, false},
               {Leave::close, ConnectionState::peer_closed, true},
               {Leave::reset, ConnectionState::missing, true}};
  for (const auto& c : cases) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one. getsockname then writes it back into `a`, which the
    // client's connect relies on.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Completes before accept is called, because the kernel finishes the handshake for a listening
    // socket with room in its backlog. One thread can therefore play both sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in peer{};
    len = sizeof peer;
    int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(accepted, 0);
    IpAddress loopback = IpAddress::from_v4(Ipv4{0x7F000001});
    // Both ends are named from the accepted socket's view: local is the listener's port, remote is
    // the client's. Ports arrive in network byte order and are converted.
    SocketAddress local{loopback, ntohs(a.sin_port)};
    SocketAddress remote{loopback, ntohs(peer.sin_port)};
    // Made and asked while the connection is still open, because the later answer is about a
    // connection the probe has already seen.
    auto gone = client_gone_probe(local, remote);
    EXPECT_FALSE(gone()) << "open at first";
    if (c.leave == Leave::reset) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end. The
      // accepted end then vanishes from the socket table, where a normal close leaves it waiting
      // for our own close.
      linger l{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (c.leave != Leave::stay) ::close(client);
    ::usleep(50'000);
    EXPECT_EQ(connection_state(local, remote), c.expected) << int(c.leave);
    EXPECT_EQ(gone(), c.gone) << int(c.leave);
    // In the other two cases the client was closed above; closing the number again could hit an
    // unrelated descriptor.
    if (c.leave == Leave::stay) ::close(client);
    ::close(accepted);
    ::close(listener);
  }
  // Not an IPv4 connection: nothing to ask.
  SocketAddress v6{*IpAddress::parse("::1"), 80};
  EXPECT_EQ(connection_state(v6, v6), ConnectionState::unknown);
}

// In connect-only mode the lookup knows loopback callers (mapped IPv4 and
// all of 127/8 included) as this machine, and nobody else.
TEST(ConnectOnlyLookup, LoopbackIsThisMachineAndNothingElseIsKnown) {
  auto self = device_records::Whois::from_json(
      R"({"Node":{"ComputedName":"desk-a","StableID":"n1"},"UserProfile":{"LoginName":"a@example.com"}})");
  auto lookup = TailnetLookup::new_connect_only(self);
  async::Runtime rt;
  struct Case {
    const char* address;
    bool known;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", true},  {"127.255.255.254", true}, {"::1", true},
               {"::ffff:127.0.0.1", true}, {"::2", false}, {"::ffff:10.0.0.1", false}, {"10.0.0.1", false},
               {"100.64.0.1", false},      {"::", false},  {"0.0.0.0", false},         {"fe80::1", false}};
  // For each address the quick answer, both path questions and the full lookup must agree on
  // whether it is known.
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.address);
    ASSERT_TRUE(ip) << c.address;
    const auto* known = lookup->known_whois(*ip);
    EXPECT_EQ(known != nullptr, c.known) << c.address;
    if (known) EXPECT_EQ(known->node_name(), "desk-a") << c.address;
    // Typed as PathClass so that both arms of the conditional below have one type; the empty
    // PathClass means no path.
    PathClass local = platform::TailnetConnection::local;
    EXPECT_EQ(rt.block_on(lookup->classify_path(*ip)), c.known ? local : PathClass()) << c.address;
    EXPECT_EQ(rt.block_on(lookup->classify_path_warm(*ip)), c.known ? local : PathClass()) << c.address;
    if (c.known) {
      EXPECT_EQ(rt.block_on(lookup->whois(*ip)), self) << c.address;
      continue;
    }
    // An unknown address is reported by an exception that block_on passes on, not by an empty
    // record, so getting past the call is itself the failure.
    try {
      rt.block_on(lookup->whois(*ip));
      ADD_FAILURE() << c.address << " was answered";
    } catch (const platform::TailscaleError& e) {
      EXPECT_EQ(e.kind(), platform::TailscaleErrorKind::Failed) << c.address;
      EXPECT_STREQ(e.what(),
                   "tailscale whois failed: this daemon only answers loopback addresses (Connect-only mode)");
    }
  }
}

}  // namespace
}  // namespace j8::daemon::core
