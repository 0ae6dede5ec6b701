/*
 * Drives an HTTP server over in-memory duplex pipes, with the test playing the device at one end
 * and the server reading and writing at the other. The serving coroutine is spawned first, because
 * it has to run while the device writes and reads: large answers do not fit into the pipe. The
 * test then waits for the serving side to finish before it goes on to the next case. Some tests go
 * through serve_stream with a peer marker; others call the server's own serve_stream to set a
 * limit for the head, read the error text or put a stream class of their own in between.
 */
#include "j8/daemon/connect/serve_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "remote/shared/j8-connect/byte_pipe.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
using j8::connect::ByteView;
using j8::connect::duplex_pipe;
using j8::connect::PipeEnd;

// A server whose handler answers with who the request came from and its body.
std::shared_ptr<http::Server> echo_server(asio::any_io_executor ex) {
  // The answer text shows which markers the request carried. The second request of the first case
  // gives "connect dev-A /two hello", and one without a body ends in a space after the target. A
  // "+tcp" appears only when the request also has a TCP peer address.
  return std::make_shared<http::Server>(ex, [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string who = "none";
    if (auto* c = req.extensions.get<ConnectPeer>()) who = "connect " + c->key;
    if (auto* d = req.extensions.get<DirectPeer>()) who = "direct " + d->key;
    if (req.extensions.get<http::PeerAddress>()) who += " +tcp";
    std::string body(co_await req.read_body(1 << 20));
    co_return http::Response::text(200, who + " " + req.target + " " + body);
  });
}

// A read of 0 bytes is the end of the stream, so this returns only once the machine side has ended
// its writing.
asio::awaitable<std::string> read_all(PipeEnd& end) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    std::size_t n = co_await end.read_some(buf);
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  co_return out;
}

// The text is taken by value so that it lives in the coroutine's frame. The view handed to
// write_all points into it and has to stay valid while the write waits for room.
asio::awaitable<void> send(PipeEnd& end, std::string text) {
  co_await end.write_all(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Serves one stream on which the device writes `sent` (then ends its side
// when `close_after`); returns all the device read back.
std::string exchange(async::Runtime& rt, std::shared_ptr<http::Server> server, StreamPeer peer, std::string sent,
                     bool close_after) {
  auto [device, machine] = duplex_pipe(65536);
  return rt.block_on([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto served = std::make_shared<async::Event>();
    // The event is set whether serving ends normally or with an exception, so the wait below
    // cannot hang on a failure. The exception itself is dropped, and callers judge by the bytes
    // read back.
    asio::co_spawn(ex, serve_stream(server, std::move(machine), peer), [served](std::exception_ptr) { served->set(); });
    co_await send(device, sent);
    // On a keep-alive stream this is how the server learns that no further request is coming.
    if (close_after) device.writer.shutdown();
    std::string got = co_await read_all(device);
    // The end of the answer can be read before the serving coroutine has returned. Waiting for it
    // lets the callers check the connection count afterwards.
    co_await served->wait();
    co_return got;
  }());
}

struct Case {
  std::string name;
  StreamPeer peer;
  std::string sent;               // what the device writes
  bool close_after = true;        // the device ends its side after writing
  std::vector<std::string> want;  // in the answer text, in this order
  std::string error;              // part of the error text; "" for a clean end
};

TEST(ServeStream, RequestsOverOneStream) {
  const std::string get1 = "GET /one HTTP/1.1\r\nHost: j8-connect\r\n\r\n";
  const std::string post2 = "POST /two HTTP/1.1\r\nHost: j8-connect\r\nContent-Length: 5\r\n\r\nhello";
  // The first case sends both requests in one write, so the second is already waiting behind the
  // first. The broken-off body declares 100 bytes and brings 5; it expects no particular text,
  // only that the stream ends and its connection goes.
  std::vector<Case> cases = {
      {"two requests with keep-alive, both answered, each marked with the device",
       ConnectPeer{"dev-A"}, get1 + post2, true,
       {"connect dev-A /one ", "connect dev-A /two hello"}, ""},
      {"a home-network stream carries its own marker", DirectPeer{"dev-B"}, get1, true, {"direct dev-B /one "}, ""},
      {"a device that goes away in the middle of a body", ConnectPeer{"dev-C"},
       "POST /x HTTP/1.1\r\nHost: j8-connect\r\nContent-Length: 100\r\n\r\nshort", true, {}, ""},
      {"a head that is not HTTP is answered 400", ConnectPeer{"dev-D"}, "NOT HTTP\r\n\r\n", true, {"400"}, ""},
  };
  async::Runtime rt;
  auto server = echo_server(rt.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(rt, server, c.peer, c.sent, c.close_after);
    std::size_t at = 0;
    for (const auto& w : c.want) {
      auto found = answer.find(w, at);
      ASSERT_NE(found, std::string::npos) << "missing " << w << " in\n" << answer;
      // The next search starts behind this match, so the answers have to come in the order of the
      // requests.
      at = found + w.size();
    }
    EXPECT_EQ(answer.find("+tcp"), std::string::npos) << "a stream request must not look like a TCP one";
  }
  EXPECT_EQ(server->connection_count(), 0u);
}

// A large body of a declared length goes into the stream whole and byte for
// byte; one whose producer ends short ends the stream after what it made.
TEST(ServeStream, LargeBodiesOfADeclaredLength) {
  // 3145735 bytes, far more than the pipe holds and no multiple of a usual buffer size, so the
  // last piece is a partial one.
  std::string bytes(3 * 1048576 + 7, '\0');
  std::uint32_t x = 4242;
  // A fixed seed makes the same bytes on each run. They are taken from bit 16 upwards because the
  // low bits of such a generator repeat after a short period, which could hide a shifted or
  // swapped piece.
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  async::Runtime rt;
  auto server = std::make_shared<http::Server>(rt.executor(), [&](http::Request& req) -> asio::awaitable<http::Response> {
    http::Response r;
    // The full length is announced for /short too, although its producer stops at 3145735 / 3 =
    // 1048578 bytes.
    r.headers.set("content-length", std::to_string(bytes.size()));
    // The position is shared, so copies of the producer continue from the same place.
    auto at = std::make_shared<std::size_t>(0);
    std::size_t end = req.path() == "/short" ? bytes.size() / 3 : bytes.size();
    r.body_stream = [&bytes, at, end](std::span<char> into) -> asio::awaitable<std::size_t> {
      // At most 90001 bytes a call, an odd size that does not line up with the pipe's 65536. Once
      // the position reaches the end this gives 0, which tells the server that the body is over.
      std::size_t n = std::min({into.size(), end - *at, std::size_t(90001)});
      std::copy_n(bytes.data() + *at, n, into.data());
      *at += n;
      co_return n;
    };
    co_return r;
  });
  struct Want {
    std::string path;
    std::size_t body;
  } wants[] = {{"/whole", bytes.size()}, {"/short", bytes.size() / 3}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    std::string answer =
        exchange(rt, server, ConnectPeer{"dev"}, "GET " + w.path + " HTTP/1.1\r\nHost: j8-connect\r\n\r\n", true);
    auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos);
    std::string body = answer.substr(end + 4);
    EXPECT_EQ(body.size(), w.body);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(body == bytes.substr(0, w.body));
  }
  EXPECT_EQ(server->connection_count(), 0u);
}

// The failures a caller logs: a head that never completes, and a device that
// breaks off the stream in the middle of a body.
TEST(ServeStream, FailuresAreReported) {
  async::Runtime rt;
  auto server = echo_server(rt.executor());
  struct Fail {
    std::string name;
    std::string sent;
    bool drop_reader;
    std::string error;
  };
  // The first head lacks its blank line and the device's side stays open, so only the 400 ms limit
  // can end it. The second case sends nothing and ends its side at once, which must give an empty
  // error.
  std::vector<Fail> fails = {
      {"a head that trickles in is ended at its limit", "GET / HTTP/1.1\r\nHost: j8", false,
       "the request head did not arrive in time"},
      {"a clean end reports nothing", "", false, ""},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(f.name);
    auto [device, machine] = duplex_pipe(65536);
    std::string error = rt.block_on([&]() -> asio::awaitable<std::string> {
      auto bytes = std::make_shared<MuxByteStream>(std::move(machine));
      http::Extensions marks;
      marks.insert(ConnectPeer{"dev"});
      auto ex = co_await asio::this_coro::executor;
      std::string peer = "connect:dev";
      // Carries the error text from the completion handler to the waiting coroutine. The handler
      // cannot wait, so it uses try_send, and one place is enough for the single result.
      auto served = std::make_shared<async::Channel<std::string>>(1);
      asio::co_spawn(ex, server->serve_stream(bytes, peer, marks, std::chrono::milliseconds(400)),
                     [served](std::exception_ptr, std::string e) { served->try_send(std::move(e)); });
      co_await send(device, f.sent);
      if (f.error.empty()) device.writer.shutdown();
      auto e = co_await served->receive();
      co_return e.value_or("no answer");
    }());
    EXPECT_EQ(error, f.error);
  }
}

// A stream's own pipe as the server's, with its bytes made in place the
// ways a stream may take them.
enum class Filling { pipe, uneven_pieces, never_cached, every_other_cached };
// Passes everything on to the real stream except write_filled, where how_ selects the real one,
// room split into uneven pieces, or a refusal.
class FillingStream final : public http::ByteStream {
 public:
  FillingStream(j8::connect::MuxStream s, Filling how) : inner_(std::move(s)), how_(how) {}
  asio::awaitable<std::size_t> read_some(std::span<char> into) override { return inner_.read_some(into); }
  asio::awaitable<std::size_t> write_some(std::span<const char> from) override { return inner_.write_some(from); }
  void shutdown_send() override { inner_.shutdown_send(); }
  void close() override { inner_.close(); }
  bool takes_filled() const override { return true; }
  asio::awaitable<std::size_t> write_filled(std::size_t max, const Fill& fill) override {
    ++calls_;
    if (how_ == Filling::pipe) co_return co_await inner_.write_filled(max, fill);
    // Returning 0 says that nothing was made in place, and the server then has to read the file
    // another way and write it. calls_ is raised before this test, so with every_other_cached the
    // first call fills and the second refuses.
    if (how_ == Filling::never_cached || (how_ == Filling::every_other_cached && calls_ % 2 == 0)) co_return 0;
    // Room in three pieces, the first of one byte.
    std::string room(std::min<std::size_t>(max, 70'001), '\0');
    // With a max of 70001 or more the pieces are 1, 999 and 69001 bytes. The minimums keep them
    // inside a smaller room: a max of 500 gives 1, 499 and 0.
    const std::size_t a = std::min<std::size_t>(1, room.size()), b = std::min<std::size_t>(a + 999, room.size());
    const std::array<std::span<char>, 3> pieces{std::span(room.data(), a), std::span(room.data() + a, b - a),
                                                std::span(room.data() + b, room.size() - b)};
    // The pieces lie next to each other in room, so the n bytes filled are its first n. They are
    // written in a loop because write_some may take fewer than it is offered.
    const std::size_t n = fill(pieces);
    std::string_view left(room.data(), n);
    while (!left.empty()) left.remove_prefix(co_await inner_.write_some(left));
    co_return n;
  }

 private:
  MuxByteStream inner_;
  Filling how_;
  int calls_ = 0;
};

// A file answer over a stream that takes bytes made in place is read into
// the stream's room, and where the page cache has none of it, read on the
// pool and written; the answer is the file's bytes whichever way, and a
// file that turns out shorter than its announced length ends the stream
// after what it has.
TEST(ServeStream, FilesAreMadeInTheStreamsRoom) {
  std::string bytes(2 * 1048576 + 333, '\0');
  std::uint32_t x = 99;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const std::string path = ::testing::TempDir() + "/filled-" + std::to_string(::getpid());
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  struct Case {
    const char* name;
    Filling how;
    std::uint64_t offset, length;  // of the file, as the answer announces it
    std::size_t want;              // bytes of body the device gets
  };
  const std::uint64_t all = bytes.size();
  // The odd offsets catch a reader that starts at the wrong byte. The last two cases announce 5000
  // bytes more than the file's 2097485, and the body must stop where the file does.
  const Case cases[] = {
      {"into the stream's pipe", Filling::pipe, 0, all, bytes.size()},
      {"a range, in uneven pieces", Filling::uneven_pieces, 1'000'001, 654'321, 654'321},
      {"nothing in the page cache", Filling::never_cached, 0, all, bytes.size()},
      {"the cache and the pool in turn", Filling::every_other_cached, 7, all - 7, bytes.size() - 7},
      {"a file shorter than announced", Filling::pipe, 0, all + 5'000, bytes.size()},
      {"shorter, read on the pool", Filling::never_cached, 0, all + 5'000, bytes.size()},
  };
  async::Runtime rt;
  // The handler reads the current case through this pointer. It is set before the request is sent,
  // and the cases run one after the other, so it does not change during an answer.
  const Case* now = nullptr;
  auto server = std::make_shared<http::Server>(rt.executor(), [&](http::Request&) -> asio::awaitable<http::Response> {
    http::Response r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    r.body_file = std::make_shared<http::FileBody>(fd, now->offset, now->length);
    // Set next to body_file as a trap: the server has to prefer the file, and a call to this
    // producer fails the test.
    r.body_stream = [](std::span<char>) -> asio::awaitable<std::size_t> {
      ADD_FAILURE() << "the file went through body_stream";
      co_return 0;
    };
    co_return r;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = &c;
    auto [device, machine] = duplex_pipe(65536);
    std::string answer = rt.block_on([&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto stream = std::make_shared<FillingStream>(std::move(machine), c.how);
      auto served = std::make_shared<async::Event>();
      http::Extensions marks;
      asio::co_spawn(ex, server->serve_stream(stream, "connect:dev", marks, std::chrono::milliseconds(2000)),
                     [served](std::exception_ptr, std::string) { served->set(); });
      co_await send(device, "GET /f HTTP/1.1\r\nHost: j8-connect\r\n\r\n");
      device.writer.shutdown();
      std::string got = co_await read_all(device);
      co_await served->wait();
      co_return got;
    }());
    auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer.substr(0, 200);
    // The header carries the announced length even when the file ends earlier, because the head
    // goes out before the shortage is found.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.length)), std::string::npos) << answer.substr(0, end);
    const std::string body = answer.substr(end + 4);
    EXPECT_EQ(body.size(), c.want);
    // The expected bytes start at the case's offset, so a range of the right size from the wrong
    // place fails here.
    EXPECT_TRUE(body == bytes.substr(static_cast<std::size_t>(c.offset), c.want)) << "the body differs";
  }
  EXPECT_EQ(server->connection_count(), 0u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace j8::daemon::connect
