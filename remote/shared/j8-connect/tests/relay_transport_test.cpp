/*
 * Exercises the relay client from address parsing to a running link. The first tests call the pure
 * helpers for URLs, proxy choice, refusal texts and headers. The next ones dial real loopback
 * sockets, with a small server coroutine playing the proxy or the relay beside the client on the
 * same runtime. The last one drives an in-memory link pair to check how frames are shared between
 * the record tap and the inbound queue. Waits on the other side are bounded by timeouts or counted
 * polls, so that a missing event fails a check instead of hanging.
 */
#include "remote/shared/j8-connect/relay_transport.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/read.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/runtime.hpp"
#include "base/http/tests/proxy_peer.hpp"
#include "remote/shared/j8-connect/session_driver.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"

namespace j8::connect {
namespace {

using namespace testing;

// Gives the text of the ConnectError that parsing throws, or an empty string when the URL is
// accepted.
std::string error_of(std::string_view url) {
  try {
    parse_relay_url(url);
  } catch (const ConnectError& e) {
    return e.text();
  }
  return "";
}

TEST(RelayUrl, Cases) {
  auto u = parse_relay_url("wss://relayhost:8443/v1/connect/home");
  EXPECT_EQ(u.host, "relayhost");
  EXPECT_EQ(u.port, 8443);
  EXPECT_TRUE(u.tls);
  EXPECT_EQ(u.target, "/v1/connect/home");
  // Without a port the scheme decides: 443 for wss, 80 for ws.
  EXPECT_EQ(parse_relay_url("wss://relayhost").port, 443);
  EXPECT_EQ(parse_relay_url("ws://localhost").port, 80);
  EXPECT_EQ(parse_relay_url("wss://relayhost:+443/x").port, 443);
  // The brackets only separate an IPv6 address from its port and are not part of the host.
  EXPECT_EQ(parse_relay_url("ws://[::1]:8080").host, "::1");
  EXPECT_EQ(parse_relay_url("ws://app.localhost").host, "app.localhost");
  EXPECT_EQ(parse_relay_url("ws://127.0.0.1:8080").port, 8080);
  EXPECT_EQ(error_of("http://x"), "network: unsupported url scheme: http://x");
  // The scheme is compared with case, so capitals are refused like an unknown scheme.
  EXPECT_EQ(error_of("WSS://x"), "network: unsupported url scheme: WSS://x");
  EXPECT_EQ(error_of("ws://10.0.0.5:8080/x"), "network: ws:// is only allowed for loopback");
  // A leading plus is accepted before digits, but a sign alone, an empty port, trailing letters
  // and 65536, one above the largest port, all give the same error.
  for (auto bad : {"wss://relayhost:/x", "wss://relayhost:+", "wss://relayhost:-", "wss://relayhost:65536",
                   "wss://relayhost:8a"})
    EXPECT_EQ(error_of(bad), "network: bad port") << bad;
  EXPECT_EQ(error_of("wss://:443"), "network: empty host");
  EXPECT_EQ(error_of("wss://"), "network: empty host");
}

TEST(RelayProxy, EnvironmentAndProvider) {
  std::map<std::string, std::string> env;
  // Reads the map by reference, so each later change to env is seen by the next lookup without
  // touching the process environment.
  auto getenv = [&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  RelayDialOptions o;
  // Surrounding blanks, the scheme and the trailing slash are stripped, leaving host and port.
  env["HTTPS_PROXY"] = "  http://proxyhost:3128/ ";
  EXPECT_EQ(proxy_for_host("relay.example", o, getenv), "proxyhost:3128");
  // Nothing is left of this value after stripping, so it counts as unset and the search moves on
  // to ALL_PROXY.
  env["HTTPS_PROXY"] = "/";
  env["ALL_PROXY"] = "p:8080";
  EXPECT_EQ(proxy_for_host("relay.example", o, getenv), "p:8080");
  EXPECT_EQ(proxy_for_host("127.0.0.1", o, getenv), std::nullopt);
  EXPECT_EQ(proxy_for_host("x.localhost", o, getenv), std::nullopt);
  env["https_proxy"] = "\xff\xfe";  // not valid Unicode: skipped
  EXPECT_EQ(proxy_for_host("relay.example", o, getenv), "p:8080");
  // A provider's answer goes before the environment, which still holds p:8080 here.
  o.proxy_provider = std::make_shared<std::function<std::optional<std::string>()>>(
      []() -> std::optional<std::string> { return "given:1"; });
  EXPECT_EQ(proxy_for_host("relay.example", o, getenv), "given:1");
  // The provider stays set from here on, so these checks show that switching proxies off, or
  // giving a fixed dial address, overrules it too.
  o.use_proxy = false;
  EXPECT_EQ(proxy_for_host("relay.example", o, getenv), std::nullopt);
  o.use_proxy = true;
  o.dial_address = "1.2.3.4:5";
  EXPECT_EQ(proxy_for_host("relay.example", o, getenv), std::nullopt);
}

// The relay client dialled with the proxy variables of the environment,
// against a real CONNECT proxy: the same table as the account service's
// live link.
TEST(RelayProxy, ProxyPeerFromTheEnvironment) {
  for (const auto& c : j8::http::testing::proxy_cases()) {
    SCOPED_TRACE(c.name);
    j8::http::testing::ProxyPeer peer(c.status);
    j8::http::testing::ProxyEnvironment env(c, peer);
    RelayDialOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    std::string failure;
    j8::async::Runtime rt;
    // The closure holding the captures is a temporary that lives until block_on returns, so the
    // coroutine may use them throughout.
    rt.block_on([&]() -> asio::awaitable<void> {
      try {
        co_await connect_relay(c.url, {}, o);
        // A dial that succeeds leaves a text of its own, so it cannot be mistaken for a refusal
        // with an empty message.
        failure = "connected";
      } catch (const ConnectError& e) {
        failure = e.text();
      }
    }());
    j8::http::testing::expect_refused(failure, c, peer);
  }
}

TEST(RelayRefusal, TextSearch) {
  // The body is searched as text, not parsed as JSON: a blank after the colon hides the field,
  // while a body cut off before the closing quote still gives its message.
  EXPECT_EQ(relay_refusal_text(std::string(R"({"error":"device revoked","x":1})")), "device revoked");
  EXPECT_EQ(relay_refusal_text(std::string(R"({"error": "spaced"})")), "");
  EXPECT_EQ(relay_refusal_text(std::nullopt), "");
  EXPECT_EQ(relay_refusal_text(std::string("\xff")), "");
  std::string hundred(100, 'x');
  EXPECT_EQ(relay_refusal_text(R"({"error":")" + hundred + "\"}"), hundred.substr(0, 64));
  EXPECT_EQ(relay_refusal_text(std::string(R"({"error":"no_such_machine)")), "no_such_machine");
}

TEST(RelayHeaders, NamesAndValues) {
  // A tab is allowed inside a value; CR, LF and DEL are not. Names may be neither empty nor
  // contain a blank.
  EXPECT_NO_THROW(check_header("x-j8-device", "abc\tdef"));
  EXPECT_THROW(check_header("bad name", "v"), ConnectError);
  EXPECT_THROW(check_header("", "v"), ConnectError);
  EXPECT_THROW(check_header("n", "a\r\nb"), ConnectError);
  EXPECT_THROW(check_header("n", std::string("a\x7f")), ConnectError);
  try {
    check_header("n", "a\nb");
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.text(), "network: failed to parse header value");
  }
}

// A proxy that talks too much, and one that hangs up.
TEST(RelayProxy, BadProxies) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int variant = 0; variant < 2; ++variant) {
      // Port 0 lets the system pick a free port, which the dial below reads back from the
      // acceptor.
      tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      // The lambda takes its data as parameters because the detached coroutine outlives the
      // closure; captures would dangle.
      asio::co_spawn(ex, [](tcp::acceptor* acc, int variant) -> asio::awaitable<void> {
        auto s = co_await acc->async_accept(asio::use_awaitable);
        std::array<char, 512> req;
        co_await s.async_read_some(asio::buffer(req), asio::use_awaitable);
        if (variant == 0) {
          // The reply never contains the blank line that would end the response headers, so the
          // client has to stop at its size limit.
          std::string junk(9'000, 'a');
          boost::system::error_code ec;
          // The client may hang up in the middle of the write, so the error is collected and
          // ignored.
          co_await asio::async_write(s, asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
          // Keeps the socket open, so that the client fails on the size and not on a close. The
          // other variant returns at once, which closes the socket after the request was read.
          co_await j8::async::sleep_for(std::chrono::seconds(2));
        }
      }(&acc, variant), asio::detached);
      try {
        HeaderList none;
        co_await connect_relay_through("ws://127.0.0.1:9/x", none, RelayDialOptions{},
                                       "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
        ADD_FAILURE();
      } catch (const ConnectError& e) {
        EXPECT_EQ(e.text(), variant == 0 ? "network: proxy response too large" : "network: proxy closed during CONNECT");
      }
    }
  }());
}

// The largest relay frame leaves as one WebSocket frame, not as 4 KiB
// fragments each costing a write and a wake-up at the relay.
TEST(RelayLink, LargestFrameInOneWebSocketFrame) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Shared with the detached server coroutine, which may still be sleeping when the test body
    // ends. Ten bytes hold the two fixed header bytes and the eight-byte length.
    auto head = std::make_shared<std::array<std::uint8_t, 10>>();
    auto read = std::make_shared<bool>(false);
    asio::co_spawn(ex, [](tcp::acceptor* acc, std::shared_ptr<std::array<std::uint8_t, 10>> head,
                          std::shared_ptr<bool> read) -> asio::awaitable<void> {
      boost::beast::websocket::stream<tcp::socket> w(co_await acc->async_accept(asio::use_awaitable));
      co_await w.async_accept(asio::use_awaitable);
      // The bytes as they come: the first frame's header.
      co_await asio::async_read(w.next_layer(), asio::buffer(*head), asio::use_awaitable);
      *read = true;
      // Keeps the connection open while the client finishes sending the payload, which is not read
      // here.
      co_await j8::async::sleep_for(std::chrono::seconds(1));
    }(&acc, head, read), asio::detached);
    HeaderList none;
    auto link = co_await connect_relay("ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/v1/connect/home",
                                       none, RelayDialOptions{});
    co_await link.send(Bytes(kMaxFrameLen, 0x5a));
    // The send can finish before the server coroutine has read the header, so this polls for up to
    // two seconds.
    for (int i = 0; i < 200 && !*read; ++i) co_await j8::async::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*read);
    EXPECT_EQ((*head)[0], 0x82);  // final, binary
    // A 127 in the low seven bits announces an eight-byte length. A fragmented message would show
    // a shorter length here and lack the final bit in the byte before.
    EXPECT_EQ((*head)[1], 0x80 | 127);  // masked, 64-bit length
    std::uint64_t len = 0;
    for (int i = 2; i < 10; ++i) len = len << 8 | (*head)[i];
    EXPECT_EQ(len, kMaxFrameLen);
  }());
}

// A transport's frames reach a link's owner through its record tap while
// nothing waits ahead of them in the inbound queue, else through the
// queue, in the order received; frames the tap took and the owner has not
// handled hold the transport back at the tap's bound.
TEST(RecordTap, FramesKeepTheirOrderAndTheTapsBound) {
  j8::async::Runtime rt;
  rt.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [link, far] = link_pair(own_strand(ex), 16);
    // Two places, so at most two tapped frames can be outstanding.
    auto slots = std::make_shared<j8::async::Channel<bool>>(2);
    // The owner's side: what the tap took, with the places not yet given back.
    auto tapped = std::make_shared<std::vector<int>>();
    auto held = std::make_shared<std::vector<HandOverTicket>>();
    auto tap = std::make_shared<RecordTap>();
    tap->slots = slots;
    // Takes even frames, declines odd ones.
    tap->take = [slots, tapped, held](Bytes& b) {
      // Stands for the place already taken for this frame. It is made before the check so that
      // declining destroys it and gives the place back.
      HandOverTicket ticket(slots);
      if (b[0] % 2 != 0) return false;
      tapped->push_back(b[0]);
      // The place stays occupied for as long as the ticket is kept here.
      held->push_back(std::move(ticket));
      return true;
    };
    link.set_record_tap(tap);
    auto queued = std::vector<int>();
    // A queued frame, or -1 when none comes.
    auto receive_one = [&]() -> asio::awaitable<void> {
      // The outer optional is empty on a timeout, and what it holds may be empty or no frame at
      // all; each case is recorded as -1, which the comparison below then reports.
      auto item = co_await j8::async::with_timeout(std::chrono::seconds(2), link.receive());
      if (item && *item && std::holds_alternative<Bytes>(**item)) {
        queued.push_back(std::get<Bytes>(**item)[0]);
        link.frame_handled();
      } else {
        queued.push_back(-1);
      }
    };
    struct Step {
      const char* what;
      int frame;  // handed up; 0: none
      int receive = 0;  // queued frames the owner takes and handles first
      bool untap = false;  // the tap is cleared first
    };
    // Frame 2 goes to the tap, while 3 is declined and queued. Frame 4 is queued behind it to keep
    // the order. After both are received and handled, 6 goes to the tap, and 8 is queued because
    // there is none.
    const std::vector<Step> steps = {
        {"nothing waits: the tap takes it", 2},
        {"declined: queued", 3},
        {"behind a queued frame: queued though the tap would take it", 4},
        {"once the owner handled both: the tap again", 6, 2},
        {"no tap: queued", 8, 0, true},
    };
    for (const auto& st : steps) {
      for (int i = 0; i < st.receive; ++i) co_await receive_one();
      if (st.untap) link.set_record_tap(nullptr);
      Bytes frame(1, static_cast<std::uint8_t>(st.frame));
      EXPECT_TRUE(co_await j8::async::with_timeout(std::chrono::seconds(2), far.hand_up(std::move(frame)))) << st.what;
    }
    EXPECT_EQ(*tapped, (std::vector<int>{2, 6}));
    // Takes frame 8, which also empties the queue, so that the next frame can go to the tap again.
    co_await receive_one();
    EXPECT_EQ(queued, (std::vector<int>{3, 4, 8}));

    // Bound: both places are held, so the next frame waits for one.
    link.set_record_tap(tap);
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ex, [](LinkFarEnd* far, std::shared_ptr<bool> done) -> asio::awaitable<void> {
      Bytes frame(1, 10);
      co_await far->hand_up(std::move(frame));
      *done = true;
    }(&far, done), asio::detached);
    // Gives the hand-over time to run. That tapped is unchanged afterwards shows that the tap is
    // not even called while no place is free.
    co_await j8::async::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(*done);
    EXPECT_EQ(*tapped, (std::vector<int>{2, 6}));
    // Destroying the ticket of frame 2 frees one of the two places, which lets the waiting frame
    // 10 through.
    held->erase(held->begin());
    for (int i = 0; i < 500 && !*done; ++i) co_await j8::async::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(*done);
    EXPECT_EQ(*tapped, (std::vector<int>{2, 6, 10}));
  }());
}

}  // namespace
}  // namespace j8::connect
