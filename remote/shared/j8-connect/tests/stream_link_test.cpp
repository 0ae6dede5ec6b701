#include "remote/shared/j8-connect/stream_link.hpp"

#include <gtest/gtest.h>

#include "remote/shared/j8-connect/frame_buffers.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

using namespace testing;

// A reader over fixed chunks, one chunk per read.
struct Chunks {
  std::vector<Bytes> parts;
  std::size_t next = 0;
  int reads = 0;
  ReadSome reader() {
    return [this](std::span<std::uint8_t> out) -> asio::awaitable<std::size_t> {
      ++reads;
      if (next >= parts.size()) co_return 0;
      auto& p = parts[next];
      std::size_t n = std::min(out.size(), p.size());
      std::memcpy(out.data(), p.data(), n);
      if (n == p.size()) {
        ++next;
      } else {
        p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
      }
      co_return n;
    };
  }
};

template <class F>
void run(F f) {
  j8::async::Runtime rt;
  rt.block_on(f());
}

// Two ends of one TCP connection on 127.0.0.1.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(a), std::move(b)};
}

TEST(TransportFrames, ReaderCases) {
  run([]() -> asio::awaitable<void> {
    {
      Chunks c{{Bytes{0, 0, 0, 0}}};
      TransportFrameReader r(c.reader());
      auto f = co_await r.next();
      EXPECT_TRUE(std::holds_alternative<Heartbeat>(f));
    }
    {
      Bytes max{0, 1, 0, 5};
      max.resize(4 + 65'541, 7);
      Chunks c{{max}};
      TransportFrameReader r(c.reader());
      auto f = co_await r.next();
      EXPECT_EQ(std::get<Bytes>(f).size(), 65'541u);
    }
    {
      Chunks c{{Bytes{0, 1, 0, 6}, Bytes(10, 0)}};
      TransportFrameReader r(c.reader());
      try {
        co_await r.next();
        ADD_FAILURE();
      } catch (const TransportFrameError& e) {
        EXPECT_STREQ(e.what(), "frame too large");
      }
      EXPECT_EQ(c.next, 1u);  // no body byte was read
    }
    {
      // A frame split into single bytes comes out whole.
      Bytes whole = transport_frame_bytes(Bytes{1, 2, 3, 4, 5, 6, 7});
      Chunks c;
      for (auto b : whole) c.parts.push_back(Bytes{b});
      TransportFrameReader r(c.reader());
      auto f = co_await r.next();
      EXPECT_EQ(std::get<Bytes>(f), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    }
    {
      // Two frames in one read: the second comes without reading.
      Bytes two = transport_frame_bytes(Bytes{1});
      auto b = transport_frame_bytes(Bytes{2, 2});
      two.insert(two.end(), b.begin(), b.end());
      Chunks c{{two}};
      TransportFrameReader r(c.reader());
      co_await r.next();
      const int reads = c.reads;
      auto f = co_await r.next();
      EXPECT_EQ(std::get<Bytes>(f), (Bytes{2, 2}));
      EXPECT_EQ(c.reads, reads);
    }
    {
      // Frames of every size up to the largest, read in pieces that end
      // inside lengths and bodies: what is left of a frame is kept in place
      // between reads and moved only when room runs short, and no byte is
      // lost or repeated on the way.
      std::vector<Bytes> sent;
      Bytes wire;
      for (std::size_t len : {65'541u, 1u, 16'401u, 65'541u, 3u, 40'000u, 65'541u, 65'541u, 7u, 30'000u}) {
        Bytes body(len);
        for (std::size_t i = 0; i < len; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + len);
        auto f = transport_frame_bytes(body);
        wire.insert(wire.end(), f.begin(), f.end());
        sent.push_back(std::move(body));
      }
      for (std::size_t piece : {std::size_t{100'003}, std::size_t{4'099}, std::size_t{65'545}}) {
        Chunks c;
        for (std::size_t at = 0; at < wire.size(); at += piece)
          c.parts.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                               wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + piece)));
        TransportFrameReader r(c.reader());
        for (const auto& want : sent) EXPECT_EQ(std::get<Bytes>(co_await r.next()), want) << "pieces of " << piece;
        EXPECT_EQ(r.buffered(), 0u);
      }
    }
    {
      const std::vector<std::uint32_t> allowed{66, 54};
      Chunks c{{Bytes{0, 0, 0, 70}}};
      TransportFrameReader r(c.reader());
      try {
        co_await r.next(&allowed);
        ADD_FAILURE();
      } catch (const TransportFrameError& e) {
        EXPECT_STREQ(e.what(), "unexpected frame length");
      }
      Chunks h{{Bytes{0, 0, 0, 0}}};
      TransportFrameReader rh(h.reader());
      try {
        co_await rh.next(&allowed);
        ADD_FAILURE();
      } catch (const TransportFrameError& e) {
        EXPECT_STREQ(e.what(), "heartbeat not allowed here");
      }
      EXPECT_EQ(rh.buffered(), 4u);  // a refused frame stays buffered
    }
    {
      // The end of the stream inside a length and inside a body.
      for (auto parts : {std::vector<Bytes>{Bytes{0, 0}}, std::vector<Bytes>{Bytes{0, 0, 0, 9, 1, 2}}}) {
        Chunks c{parts};
        TransportFrameReader r(c.reader());
        EXPECT_THROW(co_await r.next(), TransportFrameError);
      }
    }
  });
}

// A scattered reader over one wire: each read hands out the next piece's
// length, filling the buffers in order.
struct Scattered {
  Bytes wire;
  std::vector<std::size_t> pieces;
  std::size_t at = 0, next = 0;
  ReadSomeInto reader() {
    return [this](std::span<const std::span<std::uint8_t>> into) -> asio::awaitable<std::size_t> {
      std::size_t budget = std::min(pieces[next++ % pieces.size()], wire.size() - at), got = 0;
      for (auto b : into) {
        const std::size_t n = std::min(budget, b.size());
        std::memcpy(b.data(), wire.data() + at, n);
        at += n;
        got += n;
        budget -= n;
        if (budget == 0) break;
      }
      co_return got;
    };
  }
};

TEST(TransportFrames, BulkFramesReadStraightIntoTheirOwnBuffersComeOutAsSent) {
  // Runs of equal long frames (read ahead at the guessed length), a run
  // whose length changes, heartbeats and short frames among them, and
  // lengths either side of where reading ahead begins.
  std::vector<std::optional<Bytes>> sent;  // nullopt: a heartbeat
  Bytes wire;
  auto add = [&](std::size_t len) {
    if (len == 0) {
      wire.insert(wire.end(), {0, 0, 0, 0});
      sent.push_back(std::nullopt);
      return;
    }
    Bytes body(len);
    for (std::size_t i = 0; i < len; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + sent.size() * 13);
    auto f = transport_frame_bytes(body);
    wire.insert(wire.end(), f.begin(), f.end());
    sent.push_back(std::move(body));
  };
  for (int i = 0; i < 40; ++i) add(16'401);
  add(0);
  for (int i = 0; i < 5; ++i) add(16'401);
  add(40);
  for (int i = 0; i < 6; ++i) add(65'541);
  for (int i = 0; i < 6; ++i) add(8'192);
  add(8'191);
  add(8'191);
  add(9'000);
  add(16'401);
  add(0);
  add(0);
  add(3);
  for (int i = 0; i < 30; ++i) add(16'401);
  const std::vector<std::vector<std::size_t>> chunkings{
      {1 << 20},                  // all there at once
      {16'405},                   // a frame a read
      {16'405 * 3 + 1},           // ends a byte into the next length
      {4'099, 100'003, 7, 2},     // ends inside lengths and bodies
      {1, 2, 3, 20'000},          // a few bytes a read, then more
      {200'000, 16'400, 16'406},  // long reads, one short of a frame, one over
  };
  // Each frame's buffer given back once it is read, as the session does
  // once the record is opened: the next ones are read into buffers that
  // hold other frames' bytes, some of other lengths.
  for (const auto& pieces : chunkings) {
    for (auto [scattered, give_back] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
      run([&]() -> asio::awaitable<void> {
        Scattered sc{wire, pieces};
        Chunks plain;
        if (!scattered) {
          std::size_t k = 0;
          for (std::size_t at = 0; at < wire.size(); at += plain.parts.back().size())
            plain.parts.emplace_back(
                wire.begin() + static_cast<std::ptrdiff_t>(at),
                wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + pieces[k++ % pieces.size()])));
        }
        TransportFrameReader r = scattered ? TransportFrameReader(sc.reader()) : TransportFrameReader(plain.reader());
        for (std::size_t i = 0; i < sent.size(); ++i) {
          auto f = co_await r.next();
          if (!sent[i]) {
            EXPECT_TRUE(std::holds_alternative<Heartbeat>(f)) << "frame " << i << ", first piece " << pieces[0];
          } else {
            auto* got = std::get_if<Bytes>(&f);
            EXPECT_TRUE(got && *got == *sent[i])
                << "frame " << i << ", first piece " << pieces[0] << (scattered ? ", scattered" : "")
                << (give_back ? ", given back" : "");
            if (got && give_back) give_frame_buffer(std::move(*got));
          }
        }
        EXPECT_EQ(r.buffered(), 0u);
        // The end of the stream comes as it did.
        EXPECT_THROW(co_await r.next(), TransportFrameError);
      });
    }
  }
}

TEST(TransportFrames, AStreamEndingInsideAFrameReadAheadIsAnError) {
  // The stream ends inside a long frame's body, inside the length of one
  // read ahead, and inside its body; a too-long frame behind a run is
  // refused as it would be alone.
  Bytes run_of;
  for (int i = 0; i < 3; ++i) {
    auto f = transport_frame_bytes(Bytes(20'000, static_cast<std::uint8_t>(i)));
    run_of.insert(run_of.end(), f.begin(), f.end());
  }
  Bytes too_long = run_of;
  too_long.insert(too_long.end(), {0, 1, 0, 6});
  too_long.resize(too_long.size() + 30'000);
  struct Case {
    Bytes wire;
    std::size_t frames;
    const char* error;
  };
  const std::vector<Case> cases{
      {Bytes(run_of.begin(), run_of.begin() + 10'000), 0, "unexpected end of file"},
      {Bytes(run_of.begin(), run_of.begin() + 20'006), 1, "unexpected end of file"},
      {Bytes(run_of.begin(), run_of.end() - 1), 2, "unexpected end of file"},
      {too_long, 3, "frame too large"},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      Scattered sc{c.wire, {12'000}};
      TransportFrameReader r(sc.reader());
      for (std::size_t i = 0; i < c.frames; ++i) EXPECT_EQ(std::get<Bytes>(co_await r.next()).size(), 20'000u);
      try {
        co_await r.next();
        ADD_FAILURE() << c.error;
      } catch (const TransportFrameError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    });
  }
}

TEST(TransportFrames, SealingRules) {
  Key32 key{};
  key[0] = 1;
  Bytes init_msg(163, 0);
  init_msg[0] = 1;
  auto data = encode_frame(1, FrameKind::Data, init_msg);
  auto sealed = seal_handshake_frame(data, key);
  EXPECT_EQ(transport_frame_bytes(sealed).size(), 4u + 184);
  EXPECT_EQ(open_handshake_frame(sealed, key), data);
  auto tampered = sealed;
  tampered[10] ^= 1;
  EXPECT_FALSE(open_handshake_frame(tampered, key));
  EXPECT_FALSE(open_handshake_frame(data, key));  // an untagged init is refused
  Bytes resume(65, 0);
  resume[0] = 3;
  EXPECT_EQ(seal_handshake_frame(encode_frame(1, FrameKind::Data, resume), key).size(), 5u + 65 + 16);
  Bytes record(40, 0);
  record[0] = 5;
  auto rec = encode_frame(1, FrameKind::Data, record);
  EXPECT_EQ(seal_handshake_frame(rec, key), rec);
  auto hello = encode_frame(1, FrameKind::Hello, init_msg);
  EXPECT_EQ(seal_handshake_frame(hello, key), hello);
  EXPECT_EQ(transport_frame_bytes(Bytes(5, 0)), (Bytes{0, 0, 0, 5, 0, 0, 0, 0, 0}));
}

TEST(LanLink, HelloHeartbeatsAndClose) {
  run([]() -> asio::awaitable<void> {
    auto [a, b] = co_await connected_pair();
    StreamLinkOptions o;
    o.hello_channel = 1;
    o.heartbeat = std::chrono::milliseconds(100);
    o.silence_limit = std::chrono::seconds(30);
    auto link = spawn_stream_link(std::move(a), o);
    auto first = co_await link.receive();
    if (!first) {
      ADD_FAILURE();
      co_return;
    }
    auto expect = encode_frame(1, FrameKind::Hello, crypto::as_bytes(client_hello_text(1)));
    EXPECT_EQ(std::get<Bytes>(*first), expect);
    // The far side sees heartbeats, then a frame.
    const Bytes payload{5, 0};
    co_await link.send(encode_frame(2, FrameKind::Data, payload));
    TransportFrameReader r([&b](std::span<std::uint8_t> out) -> asio::awaitable<std::size_t> {
      boost::system::error_code ec;
      auto n = co_await b.async_read_some(asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
      co_return ec ? 0 : n;
    });
    bool got_frame = false;
    for (int i = 0; i < 50 && !got_frame; ++i) {
      auto f = co_await r.next();
      if (auto* body = std::get_if<Bytes>(&f)) {
        EXPECT_EQ(*body, encode_frame(2, FrameKind::Data, payload));
        got_frame = true;
      }
    }
    EXPECT_TRUE(got_frame);
    // Frames the far side writes come up as Frame items.
    auto wire = transport_frame_bytes(encode_frame(3, FrameKind::Ready, {}));
    co_await asio::async_write(b, asio::buffer(wire), asio::use_awaitable);
    auto up = co_await link.receive();
    EXPECT_EQ(std::get<Bytes>(*up), encode_frame(3, FrameKind::Ready, {}));
    link.close();
    for (;;) {
      auto item = co_await link.receive();
      if (!item) {
        ADD_FAILURE();
        co_return;
      }
      if (auto* c = std::get_if<LinkClose>(&*item)) {
        EXPECT_EQ(c->code, 1000);
        EXPECT_EQ(c->text, "close");
        break;
      }
    }
    auto after = co_await link.receive();
    EXPECT_FALSE(after);
  });
}

TEST(LanLink, SilenceAndBadFramesEndTheLink) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    for (int variant = 0; variant < 2; ++variant) {
      tcp::socket a(ex);
      co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
      auto b = co_await acc.async_accept(asio::use_awaitable);
      StreamLinkOptions o;
      o.heartbeat = std::chrono::milliseconds(100);
      o.silence_limit = std::chrono::milliseconds(variant == 0 ? 500 : 30'000);
      auto link = spawn_stream_link(std::move(a), o);
      if (variant == 1) {
        const Bytes big{0, 1, 0, 6};
        co_await asio::async_write(b, asio::buffer(big), asio::use_awaitable);
      }
      for (;;) {
        auto item = co_await link.receive();
        if (!item) {
        ADD_FAILURE();
        co_return;
      }
        if (auto* c = std::get_if<LinkClose>(&*item)) {
          if (variant == 0) {
            EXPECT_EQ(c->code, 4998);
            EXPECT_EQ(c->text, "direct link silent");
          } else {
            EXPECT_EQ(c->code, 1006);
            EXPECT_EQ(c->text, "frame too large");
          }
          break;
        }
      }
    }
  });
}

// A far side that keeps the link alive with heartbeats but never reads: the
// writes fill the socket and stall, and the link ends within its silence
// limit with 4998, not whenever the far side goes away.
TEST(LanLink, StalledWriteEndsTheLink) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await connected_pair();
    b.set_option(asio::socket_base::receive_buffer_size(4096));
    StreamLinkOptions o;
    o.heartbeat = std::chrono::milliseconds(100);
    o.silence_limit = std::chrono::milliseconds(600);
    auto link = spawn_stream_link(std::move(a), o);
    const Bytes payload(60'000, 7);
    for (int i = 0; i < 400; ++i) link.try_send(encode_frame(2, FrameKind::Data, payload));
    const auto start = std::chrono::steady_clock::now();
    auto beats = [](tcp::socket& b) -> asio::awaitable<void> {
      static const std::uint8_t zero[4] = {0, 0, 0, 0};
      for (;;) {
        boost::system::error_code ec;
        co_await asio::async_write(b, asio::buffer(zero), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await j8::async::sleep_for(std::chrono::milliseconds(100));
      }
    };
    auto beating = j8::async::spawn_cancellable(ex, beats(b));
    std::optional<LinkClose> closed;
    while (!closed) {
      auto item = co_await link.receive();
      if (!item) break;
      if (auto* c = std::get_if<LinkClose>(&*item)) closed = *c;
    }
    beating.cancel();
    if (!closed) {
      ADD_FAILURE() << "the link ended without a close";
      co_return;
    }
    EXPECT_EQ(closed->code, 4998);
    EXPECT_EQ(closed->text, "write stalled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    try {
      co_await beating.join();
    } catch (...) {
    }
  });
}

}  // namespace
}  // namespace j8::connect
