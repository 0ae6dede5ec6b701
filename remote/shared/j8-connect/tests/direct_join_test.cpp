// The direct join: its wire pieces, and both sides in separate processes
// (the owner's listener and the joining side), right and wrong codes, and
// the listener's lock-out after five refused connections from one address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/crypto/sha256.hpp"
#include "base/async/async.hpp"
#include "base/log/testing.hpp"
#include "remote/shared/j8-connect/direct_join.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::lan_node;
using testing::LineChild;

// The window, the join target, the redeem body and the hand-built handshake's prologue all take
// this one token, so the two sides agree on it and a refusal in these tests comes from something
// else.
constexpr std::string_view kToken = "j8i1.test-account.0123456789abcdef0123456789abcdef";
const std::string kRightSecret = "009e604a6e419cd6a010ed980eea3d8a";
// Differs from kRightSecret only in its first byte, ff instead of 00, so it is well formed and
// fails only because the value does not match.
const std::string kWrongSecret = "ff77cf5873f610ef3f90f1d8a9929fc3";

// Hashing a fixed label gives the same 32 bytes on every call, so the window, the join target and
// the prologue agree without sharing a variable.
Key32 owner_ed() { return j8::crypto::sha256(j8::crypto::as_bytes("owner/ed25519")); }
// Copies every decoded byte into a 16-byte array, so the hex must not hold more than 32 digits. A
// shorter value would leave zeros at the end.
std::array<std::uint8_t, 16> secret_of(const std::string& hex) {
  auto b = testing::unhex(hex);
  std::array<std::uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
// Builds the JSON by plain concatenation, which works because the token holds no character that
// JSON would need escaped.
std::string redeem_body() { return "{\"token\":\"" + std::string(kToken) + "\",\"name\":\"laptop\"}"; }

// Only the port and the secret vary between callers. Token and owner keys match those of
// InProcessOwner, so the secret alone decides whether its handshake succeeds.
JoinTarget target(std::uint16_t port, const std::string& secret) {
  JoinTarget t;
  t.token = std::string(kToken);
  t.secret = secret_of(secret);
  t.owner_ed = owner_ed();
  t.owner_x = support::Identity::from_name("owner").keys.public_key;
  t.addresses = {tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  return t;
}

// Turns a thrown std::exception into its message so tests can compare text. An empty result stands
// for "did not throw", which is how the tables below mark a case that must succeed.
std::string what_of(std::function<void()> f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The owner's window and listener on 127.0.0.1 in this process, answering
// every request with `reply`; stopped at the end of the test.
struct InProcessOwner {
  // Shared with the listener's coroutine, which holds its own reference, so the destructor can
  // stop the window while that task is still finishing.
  std::shared_ptr<JoinWindow> window;
  std::shared_ptr<JoinFailures> failures = std::make_shared<JoinFailures>();
  std::uint16_t port = 0;
  InProcessOwner(j8::async::Runtime& rt, JoinReply reply) {
    auto keys = support::Identity::from_name("owner").keys;
    window = JoinWindow::open(keys.secret_key, owner_ed(), std::string(kToken), secret_of(kRightSecret),
                              std::chrono::seconds(600));
    // The listener's task keeps its acceptor until it ends.
    auto acceptor = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor was bound to port 0, so the system chose a free port and it is read back here.
    // The constructor already listens, so a client may connect before the listener's coroutine
    // first runs.
    port = acceptor->local_endpoint().port();
    JoinHandler handler = [reply](JoinRequest) -> asio::awaitable<JoinReply> { co_return reply; };
    // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
    // kept in the coroutine frame, while captures would die with the temporary lambda at the end
    // of this statement.
    asio::co_spawn(rt.executor(),
                   [](std::shared_ptr<tcp::acceptor> a, std::shared_ptr<JoinWindow> w, std::shared_ptr<JoinFailures> f,
                      JoinHandler h) -> asio::awaitable<void> {
                     co_await run_join_listener(*a, std::move(w), std::move(f), std::move(h), std::nullopt);
                   }(acceptor, window, failures, handler),
                   asio::detached);
  }
  // Only signals the stop and does not wait for the listener to end. The tests declare the runtime
  // before this object, so the runtime is destroyed after it.
  ~InProcessOwner() { window->stop(); }
};

TEST(DirectJoinWire, LimitsAndParsers) {
  // Allowed lengths run from 1 to 4144 inclusive: 0 and 4145 throw, and an accepted length is
  // returned unchanged.
  EXPECT_EQ(what_of([] { check_join_frame_length(0); }), "frame of 0 bytes is not allowed");
  EXPECT_EQ(what_of([] { check_join_frame_length(4145); }), "frame of 4145 bytes is not allowed");
  EXPECT_EQ(check_join_frame_length(4144), 4144u);
  // The largest body is 4083 bytes, 61 below the largest frame. A first Noise message adds 48 (a
  // 32-byte ephemeral key and a 16-byte tag), and the other 13 are the plaintext bytes 0 to 12
  // ahead of the body. The error names the body's size, not the frame's.
  EXPECT_EQ(what_of([] { encode_join_request({JoinRequestType::Redeem, std::string(4084, 'x')}, 1); }),
            "frame of 4084 bytes is not allowed");
  EXPECT_NO_THROW(encode_join_request({JoinRequestType::Redeem, std::string(4083, 'x')}, 1));

  struct Case {
    Bytes plaintext;
    std::string error;
  };
  // One valid request is the base for the broken copies below, each changed in a single way, so
  // each error has one cause.
  auto req = encode_join_request({JoinRequestType::Status, "{}"}, 42);
  Bytes bad_type = req;
  // Byte 12 holds the request type, and 3 is not a known one. The 12-byte prefix in the table
  // below ends just before it, so that case is a request cut off before its type.
  bad_type[12] = 3;
  Bytes bad_magic = req;
  bad_magic[0] = 'x';
  for (const auto& c : std::vector<Case>{{req, ""},
                                         {Bytes(req.begin(), req.begin() + 12), "protocol: bad request"},
                                         {bad_magic, "protocol: bad request"},
                                         {bad_type, "protocol: unknown request type"}}) {
    EXPECT_EQ(what_of([&] { parse_join_request(c.plaintext); }), c.error);
  }
  auto parsed = parse_join_request(req);
  EXPECT_EQ(parsed.clock_ms, 42u);
  EXPECT_EQ(parsed.request.body, "{}");

  // A valid body is an object with the single member "device", a string of 1 to 64 characters. The
  // cases sit on both sides of each limit: empty, 64, 65, an extra member, a number, and text that
  // is not JSON.
  for (auto [body, ok] : std::vector<std::pair<std::string, bool>>{{R"({"device":"x"})", true},
                                                                   {R"({"device":"x","extra":1})", false},
                                                                   {"{\"device\":\"" + std::string(65, 'd') + "\"}", false},
                                                                   {"{\"device\":\"" + std::string(64, 'd') + "\"}", true},
                                                                   {R"({"device":""})", false},
                                                                   {R"({"device":1})", false},
                                                                   {"not json", false}})
    EXPECT_EQ(status_body_is_valid(body), ok) << body;

  // Unlike a request, a reply that is too large does not throw: the encoder puts a short 500 reply
  // in its place, so the joining side still gets an answer it can parse.
  auto big = parse_join_reply(encode_join_reply({200, std::string(4084, 'b')}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 500);
  EXPECT_EQ(big->body, R"({"error":"response_too_large"})");
  EXPECT_EQ(big->body.size(), 30u);
  EXPECT_FALSE(x25519_key_usable(Key32{}));
  EXPECT_TRUE(x25519_key_usable(support::Identity::from_name("owner").keys.public_key));
}

// The window's claim: one redeem at a time; a 2xx redeem keeps the claim.
TEST(DirectJoinWire, WindowClaimsAndEphemerals) {
  auto keys = support::Identity::from_name("owner").keys;
  auto w = JoinWindow::open(keys.secret_key, owner_ed(), std::string(kToken), secret_of(kRightSecret),
                            std::chrono::seconds(600));
  EXPECT_TRUE(w->token_matches(redeem_body()));
  // The token is compared with the body's "token" member; the additional "name" in redeem_body()
  // does not prevent a match.
  EXPECT_FALSE(w->token_matches(R"({"token":"other"})"));
  EXPECT_TRUE(w->try_claim());
  EXPECT_FALSE(w->try_claim());
  // Finishing with false gives the claim back, so a redeem that failed can be tried again.
  // Finishing with true keeps it for good, and the last try_claim() is refused.
  w->finish_claim(false);
  EXPECT_TRUE(w->try_claim());
  w->finish_claim(true);
  EXPECT_FALSE(w->try_claim());
  Key32 k{};
  // Spreads the counter over two key bytes so that each key differs, which holds up to 65536 keys.
  // For i = 258 the bytes are 2 and 1.
  for (std::size_t i = 0; i < kJoinEphemeralMax; ++i) {
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    w->remember_ephemeral(k);
  }
  // After the loop k still equals the last stored key. The table is full by now, yet the answer is
  // about the replay, so a known key is recognised before the limit is applied.
  EXPECT_EQ(what_of([&] { w->remember_ephemeral(k); }), "replayed message");
  // Setting a byte the loop left at zero makes a key not seen before. A full table refuses it
  // instead of dropping an old entry, since a dropped key could be replayed.
  k[2] = 1;
  EXPECT_EQ(what_of([&] { w->remember_ephemeral(k); }), "invite not live");
  w->stop();
  EXPECT_FALSE(w->is_open());
}

// The closing wait ends once the window is stopped or its time is up, and
// not while it stays open.
TEST(DirectJoinWire, ClosingWaitEndsWithStopOrDeadline) {
  auto keys = support::Identity::from_name("owner").keys;
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    bool stop_before, stop_later;
  } cases[] = {
      {"stopped before the wait", std::chrono::seconds(600), true, false},
      {"deadline already passed", std::chrono::seconds(0), false, false},
      {"stopped while waiting", std::chrono::seconds(600), false, true},
  };
  j8::async::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = JoinWindow::open(keys.secret_key, owner_ed(), std::string(kToken), secret_of(kRightSecret), c.lifetime);
    if (c.stop_before) w->stop();
    // Takes the window by shared_ptr as a parameter, so the coroutine frame keeps it alive across
    // each wait.
    bool ended = rt.block_on([](std::shared_ptr<JoinWindow> w, bool stop_later) -> asio::awaitable<bool> {
      if (stop_later) {
        // Open and far from its deadline: the wait does not end by itself.
        bool early = co_await j8::async::with_timeout(std::chrono::milliseconds(100), w->closed_or_expired());
        EXPECT_FALSE(early);
        w->stop();
      }
      // The 30 seconds are only an upper bound, so a wait that never ends shows up as a failed
      // expectation and not as a hanging test.
      co_return co_await j8::async::with_timeout(std::chrono::seconds(30), w->closed_or_expired());
    }(w, c.stop_later));
    EXPECT_TRUE(ended);
  }
}

TEST(DirectJoinWire, FailureTableLocksOutAfterFiveWithinTheWindow) {
  JoinFailures f;
  const auto ip = asio::ip::make_address("192.168.1.9");
  const auto t0 = std::chrono::steady_clock::now();
  // Times are passed in, so the test needs no sleeping. These four failures fall at 0, 10, 20 and
  // 30 seconds, one short of the limit.
  for (int i = 0; i < 4; ++i) f.record(ip, t0 + std::chrono::seconds(10 * i));
  EXPECT_FALSE(f.locked_out(ip, t0 + std::chrono::seconds(50)));
  f.record(ip, t0 + std::chrono::seconds(50));
  EXPECT_TRUE(f.locked_out(ip, t0 + std::chrono::seconds(299)));
  // The 300 seconds run from the first failure at t0, not from the fifth at 50 seconds, which
  // would have kept the address out until 350.
  EXPECT_FALSE(f.locked_out(ip, t0 + std::chrono::seconds(300)));
  // The next failure after the window restarts the count at 1.
  f.record(ip, t0 + std::chrono::seconds(301));
  EXPECT_FALSE(f.locked_out(ip, t0 + std::chrono::seconds(302)));
  // The table holds at most 256 addresses.
  for (std::uint32_t i = 0; i < 300; ++i) f.record(asio::ip::address_v4(0x0a000000u + i), t0 + std::chrono::seconds(302));
  EXPECT_EQ(f.size(), kJoinFailuresMax);
}

// The owner's listener in another process; this process joins.
TEST(DirectJoin, JoiningSideAgainstOwnerProcess) {
  LineChild owner({lan_node(), "owner", kRightSecret});
  auto line = owner.read_line();
  // Must abort the test on a mismatch, because the next line skips the five characters of "port "
  // and parses the rest as a number.
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  j8::async::Runtime rt;
  auto ok = rt.block_on(send_join_request(target(port, kRightSecret), {JoinRequestType::Redeem, redeem_body()}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"device":"joined"})");
  auto status = rt.block_on(send_join_request(target(port, kRightSecret), {JoinRequestType::Status, R"({"device":"joined"})"}));
  EXPECT_EQ(status.body, R"({"status":"pending"})");
  // A second redeem after a successful one.
  auto again = rt.block_on(send_join_request(target(port, kRightSecret), {JoinRequestType::Redeem, redeem_body()}));
  // The refusal arrives as an ordinary reply with a status, not as an exception. The first redeem
  // answered 200 and so kept the claim.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"invite_used"})");

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // With the wrong secret the owner closes the connection without answering, so the joining side
  // sees only an early end of stream and its message can merely hint at the code.
  const std::string wrong =
      what_of([&] { rt.block_on(send_join_request(target(port, kWrongSecret), {JoinRequestType::Redeem, redeem_body()})); });
  EXPECT_EQ(wrong, "could not reach the owner's computer to join: " + addr +
                       ": io: early eof (is the join code still valid? it works for 10 minutes)");
  JoinTarget none = target(port, kRightSecret);
  none.addresses.clear();
  EXPECT_EQ(what_of([&] { rt.block_on(send_join_request(none, {JoinRequestType::Redeem, redeem_body()})); }),
            "could not reach the owner's computer to join: the join code carries no address");
  owner.write_line("stats");
  // Only the attempt with the wrong secret is counted. The 409 came over a working handshake, and
  // the target without addresses had nowhere to connect.
  EXPECT_EQ(owner.read_line(), "failures 1");
}

// The owner here; the joining side in another process. The owner's log
// says why a connection was refused.
TEST(DirectJoin, OwnerSideAgainstJoiningProcess) {
  j8::log::testing::install("debug", std::nullopt);
  j8::log::testing::Capture capture;
  j8::async::Runtime rt;
  InProcessOwner owner(rt, JoinReply{201, R"({"ok":true})"});
  const auto port = owner.port;

  struct Case {
    std::string secret;
    std::string out;
    std::string log;
  };
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The wrong secret goes first and must not use up the invite: the second case still redeems
  // through the same window.
  for (const auto& c : std::vector<Case>{
           {kWrongSecret,
            "error: could not reach the owner's computer to join: " + addr +
                ": io: early eof (is the join code still valid? it works for 10 minutes)",
            "refused: noise: decryption failed"},
           {kRightSecret, "status 201 {\"ok\":true}", "request, redeemed)"},
       }) {
    LineChild joiner({lan_node(), "join", std::to_string(port), c.secret, "redeem", redeem_body()});
    EXPECT_EQ(joiner.read_line(), c.out);
    bool seen = false;
    // The log line may appear after the child has printed its result, so this polls for up to 200
    // times 50 ms, about 10 seconds. Both fragments must be found in the same line.
    for (int i = 0; i < 200 && !seen; ++i) {
      for (const auto& l : capture.lines())
        if (l.find(c.log) != std::string::npos && l.find("Z8 Idadar: join connection from 127.0.0.1:") != std::string::npos)
          seen = true;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << c.log;
  }
  // One refused connection is below the limit of five, so the address is still welcome.
  EXPECT_FALSE(owner.failures->locked_out(asio::ip::make_address("127.0.0.1")));
}

// Five refused connections from one address: the listener turns that
// address away, even with the right code, until the window ages out.
TEST(DirectJoin, FiveFailuresLockTheAddressOut) {
  LineChild owner({lan_node(), "owner", kRightSecret});
  auto line = owner.read_line();
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  j8::async::Runtime rt;
  const JoinRequest redeem{JoinRequestType::Redeem, redeem_body()};
  for (int i = 0; i < 5; ++i) EXPECT_NE(what_of([&] { rt.block_on(send_join_request(target(port, kWrongSecret), redeem)); }), "");
  const std::string locked = what_of([&] { rt.block_on(send_join_request(target(port, kRightSecret), redeem)); });
  // Compares only the beginning, up to "io: ", and leaves open which socket error the joining side
  // meets when it is turned away.
  EXPECT_EQ(locked.rfind("could not reach the owner's computer to join: 127.0.0.1:" + std::to_string(port) + ": io: ", 0), 0u)
      << locked;
  owner.write_line("stats");
  // Five refusals from one address still give 1, so the number counts addresses and not attempts.
  EXPECT_EQ(owner.read_line(), "failures 1");
}

// A frame 1 shorter than 48 bytes and a replayed frame 1.
TEST(DirectJoin, ShortAndReplayedFirstFrames) {
  j8::log::testing::install("debug", std::nullopt);
  j8::log::testing::Capture capture;
  j8::async::Runtime rt;
  InProcessOwner owner(rt, JoinReply{200, "{}"});
  const auto port = owner.port;
  auto keys = support::Identity::from_name("owner").keys;

  // The handshake is built by hand so that the very same bytes can be sent twice. Pattern,
  // prologue, owner key and pre-shared key must all equal the listener's, or the first frame could
  // not be decrypted.
  NoiseHandshake::Options o;
  o.pattern = NoisePattern::NKpsk0;
  o.prologue = join_prologue(kToken, owner_ed());
  o.remote_static = keys.public_key;
  o.psk = join_psk(secret_of(kRightSecret));
  NoiseHandshake hs(o);
  Bytes frame1 = hs.write_message(encode_join_request({JoinRequestType::Status, R"({"device":"x"})"}, unix_time_now_ms()));
  // Sends one length-prefixed message on a new connection and returns how many bytes the first
  // read brought. Zero means the owner closed without answering.
  auto send_raw = [&](Bytes message) {
    return rt.block_on([](std::uint16_t port, Bytes message) -> asio::awaitable<std::size_t> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      Bytes out;
      append_u32(out, static_cast<std::uint32_t>(message.size()));
      out.insert(out.end(), message.begin(), message.end());
      co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
      std::vector<std::uint8_t> buf(8192);
      std::size_t total = 0;
      boost::system::error_code ec;
      for (;;) {
        // redirect_error stores the end of stream in ec instead of throwing, so a closed
        // connection ends as a total of 0.
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        total += n;
        break;  // an answer came; the owner would wait for follow-up requests
      }
      co_return total;
    }(port, std::move(message)));
  };
  // The order matters: the first send makes the owner remember the frame's ephemeral key, and only
  // then is the second one a replay.
  EXPECT_GT(send_raw(frame1), 0u);                    // answered
  EXPECT_EQ(send_raw(frame1), 0u);                    // replayed: closed without answer
  // 47 is one byte below the smallest first message, a 32-byte key plus a 16-byte tag. As a frame
  // length it is allowed, so the refusal comes from the handshake step.
  EXPECT_EQ(send_raw(Bytes(47, 1)), 0u);              // short
  auto lines = capture.lines();
  // Holds lines by reference, so each new snapshot assigned in the loop below is what the next
  // search sees.
  auto has = [&](std::string_view s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  for (int i = 0; i < 200 && !(has("refused: replayed message") && has("refused: protocol: short message 1")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = capture.lines();
  }
  EXPECT_TRUE(has("refused: replayed message"));
  EXPECT_TRUE(has("refused: protocol: short message 1"));
}

}  // namespace
}  // namespace j8::connect
