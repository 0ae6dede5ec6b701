#include "base/http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// A streamed or lent body to a reader that takes its time fills the socket:
// the server then waits for room and sends the rest in order; a reader that
// goes away midway ends the connection instead of leaving the server
// waiting, and so does a producer that ends short of the declared length.
TEST(ServerStreamedBody, FillsASlowReadersSocketAndEndsWhenItGoes) {
  std::string bytes(16 * 1048576 + 3, '\0');
  std::uint32_t x = 4242;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  struct Case {
    std::string path;
    bool declared;             // a content-length field, else chunked
    std::size_t leave_after;   // the reader goes after this many bytes (0: reads all)
    bool cut = false;          // the producer ends at half the declared length
  } cases[] = {
      {"/length", true, 0},
      {"/chunked", false, 0},
      {"/gone", true, 1048576},
      // Lent where its bytes lie, in one or two pieces a time.
      {"/lent", true, 0},
      {"/lent-gone", true, 1048576},
      {"/lent-cut", true, 0, true},
  };
  asio::io_context io;
  Server server(io.get_executor(), [&](Request& req) -> asio::awaitable<Response> {
    Response r;
    if (req.path() != "/chunked") r.headers.set("content-length", std::to_string(bytes.size()));
    auto at = std::make_shared<std::size_t>(0);
    if (req.path().starts_with("/lent")) {
      const std::size_t end = req.path() == "/lent-cut" ? bytes.size() / 2 : bytes.size();
      auto lent = std::make_shared<LentBody>();
      lent->peek = [&bytes, at, end](std::size_t max) -> asio::awaitable<std::array<std::string_view, 2>> {
        const std::string_view rest = std::string_view(bytes).substr(*at, end - *at);
        const std::size_t first = std::min({max, rest.size(), std::size_t(40000)});
        const std::size_t second = std::min({max - first, rest.size() - first, std::size_t(30001)});
        co_return std::array<std::string_view, 2>{rest.substr(0, first), rest.substr(first, second)};
      };
      lent->take = [at](std::size_t n) { *at += n; };
      r.body_lent = std::move(lent);
    }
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
    if (c.cut) {
      // What the producer gave, and then the connection's end.
      EXPECT_TRUE(body == bytes.substr(0, bytes.size() / 2)) << body.size();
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
  // The connection the reader left has ended: the stop finds nothing
  // still sending.
  server.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace j8::http
