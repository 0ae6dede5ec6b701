#include "base/http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/http/message.hpp"

namespace j8::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A streamed body to a reader that takes its time fills the socket: the
// server then waits for room and sends the rest in order; a reader that goes
// away midway ends the connection instead of leaving the server waiting.
// The same for a body its producer lends, and one that ends short of its
// declared length.
TEST(ServerStreamedBody, FillsASlowReadersSocketAndEndsWhenItGoes) {
  std::string bytes(16 * 1048576 + 3, '\0');
  std::uint32_t x = 4242;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  struct Case {
    std::string path;
    bool declared;             // a content-length field, else chunked
    std::size_t leave_after;   // the reader goes after this many bytes (0: reads all)
    bool lent = false;         // the producer lends its bytes
    bool short_body = false;   // the producer ends before the declared length
  } cases[] = {
      {"/length", true, 0},
      {"/chunked", false, 0},
      {"/gone", true, 1048576},
      {"/lent", true, 0, true},
      {"/lent-gone", true, 1048576, true},
      {"/lent-short", true, 0, true, true},
  };
  // A producer that lends from where its bytes lie, in two pieces as a ring
  // does where it wraps (every 100,003 bytes here), and moves on by what the
  // server says it took, which may be part of what was lent.
  struct Lender final : LentBody {
    const std::string& bytes;
    std::size_t end;
    std::size_t at = 0;
    Lender(const std::string& b, std::size_t e) : bytes(b), end(e) {}
    asio::awaitable<Pieces> lend(std::size_t max) override {
      const std::size_t n = std::min(max, end - at);
      const std::size_t wrap = 100'003 - at % 100'003;
      const std::size_t first = std::min(n, wrap);
      co_return Pieces{std::span<const char>(bytes.data() + at, first),
                       std::span<const char>(bytes.data() + at + first, n - first)};
    }
    void taken(std::size_t n) override { at += n; }
  };
  bool stream_read_for_lent = false;
  asio::io_context io;
  Server server(io.get_executor(), [&](Request& req) -> asio::awaitable<Response> {
    Response r;
    if (req.path() != "/chunked") r.headers.set("content-length", std::to_string(bytes.size()));
    if (req.path().starts_with("/lent")) {
      r.body_lent = std::make_shared<Lender>(bytes, req.path() == "/lent-short" ? bytes.size() / 2 : bytes.size());
      r.body_stream = [&](std::span<char>) -> asio::awaitable<std::size_t> {
        stream_read_for_lent = true;
        co_return 0;
      };
      co_return r;
    }
    auto at = std::make_shared<std::size_t>(0);
    r.body_stream = [&bytes, at](std::span<char> into) -> asio::awaitable<std::size_t> {
      std::size_t n = std::min({into.size(), bytes.size() - *at, std::size_t(65537)});
      std::copy_n(bytes.data() + *at, n, into.data());
      *at += n;
      co_return n;
    };
    co_return r;
  });
  std::uint16_t port = server.listen("127.0.0.1", 0);
  asio::co_spawn(io, server.run(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    asio::io_context client;
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // A small receive buffer, so that the server's socket fills at once.
    s.set_option(asio::socket_base::receive_buffer_size(16384));
    std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(request));
    std::string got;
    std::vector<char> buf(32768);
    boost::system::error_code ec;
    for (int reads = 0;; ++reads) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf.data(), n);
      if (c.leave_after && got.size() >= c.leave_after) break;
      // Slow at first, while the server's socket fills up.
      if (reads < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.leave_after) {
      s.close();
      continue;
    }
    EXPECT_EQ(ec, asio::error::eof);
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string body = got.substr(head_end + 4);
    if (c.short_body) {
      // The connection ends after what there was, in order.
      EXPECT_EQ(body.size(), bytes.size() / 2);
      EXPECT_TRUE(body == bytes.substr(0, bytes.size() / 2));
      continue;
    }
    if (!c.declared) {
      // De-chunk: size line, data, CRLF, up to the last chunk.
      std::string plain;
      std::size_t at = 0;
      for (;;) {
        const auto eol = body.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        plain.append(body, eol + 2, size);
        at = eol + 2 + size + 2;
      }
      body = std::move(plain);
    }
    EXPECT_EQ(body.size(), bytes.size());
    EXPECT_TRUE(body == bytes);
  }
  EXPECT_FALSE(stream_read_for_lent) << "a lent body was copied through body_stream";
  // The connection the reader left has ended: the stop finds nothing
  // still sending.
  server.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace j8::http
