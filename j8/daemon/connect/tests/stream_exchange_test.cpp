// The client half of HTTP/1.1 over a stream against the daemon's own server
// serving the other end of the stream: bodies both ways (sized, chunked,
// large), HEAD, a device that never answers, one that goes away, and a
// request that cannot be written.
#include "j8/daemon/http/stream_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "j8/daemon/connect/serve_stream.hpp"
#include "remote/shared/j8-connect/byte_pipe.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Byte i of a test body.
char pattern(std::size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// /big?n=N answers N pattern bytes streamed without a length; /echo answers
// the body's length and whether it is the pattern; /slow never answers in
// time; /gone is never reached (the device hangs up first).
std::shared_ptr<http::Server> device_server(asio::any_io_executor ex) {
  return std::make_shared<http::Server>(ex, [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string_view path = req.path();
    if (path == "/big") {
      std::size_t total = std::stoul(std::string(req.query().substr(2)));
      auto sent = std::make_shared<std::size_t>(0);
      http::Response r;
      r.headers.add("content-type", "application/octet-stream");
      r.headers.add("x-j8-answer", "big");
      r.body_stream = [sent, total](std::span<char> into) -> asio::awaitable<std::size_t> {
        std::size_t n = std::min(into.size(), total - *sent);
        for (std::size_t i = 0; i < n; ++i) into[i] = pattern(*sent + i);
        *sent += n;
        co_return n;
      };
      co_return r;
    }
    if (path == "/echo") {
      std::string_view body = co_await req.read_body(64 << 20);
      bool same = true;
      for (std::size_t i = 0; i < body.size() && same; ++i) same = body[i] == pattern(i);
      co_return http::Response::text(200, std::to_string(body.size()) + (same ? " pattern" : " other"));
    }
    if (path == "/slow") co_await async::sleep_for(30s);
    co_return http::Response::text(200, "reached");
  });
}

// A request whose body the local caller streams: `n` pattern bytes.
class PatternSource final : public http::BodySource {
 public:
  explicit PatternSource(std::size_t n) : n_(n) {}
  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    std::size_t k = std::min(into.size(), n_ - at_);
    for (std::size_t i = 0; i < k; ++i) into[i] = pattern(at_ + i);
    at_ += k;
    co_return k;
  }
  bool done() const override { return at_ == n_; }

 private:
  std::size_t n_, at_ = 0;
};

struct Outcome {
  int status = 0;
  std::string body;
  std::string error;  // the failure's type and text
  std::optional<std::string> field;
};

asio::awaitable<Outcome> exchange(std::shared_ptr<http::Server> server, http::OutgoingRequest out,
                                  std::chrono::milliseconds limit, bool hang_up) {
  auto [here, there] = j8::connect::duplex_pipe(1 << 16);
  auto ex = co_await asio::this_coro::executor;
  if (hang_up) {
    there.close();
  } else {
    asio::co_spawn(ex, serve_connect_stream(server, std::move(there), std::string("dev-A")), asio::detached);
  }
  auto stream = std::make_shared<MuxByteStream>(std::move(here));
  Outcome o;
  try {
    auto r = co_await http::exchange_over_stream(stream, std::move(out), limit);
    o.status = static_cast<int>(r.status);
    if (auto f = r.headers.get("x-j8-answer")) o.field = std::string(*f);
    EXPECT_FALSE(r.headers.get("transfer-encoding")) << "a field of the hop was handed on";
    std::vector<char> buf(100'000);
    while (std::size_t n = co_await r.body_stream(std::span<char>(buf.data(), buf.size()))) o.body.append(buf.data(), n);
  } catch (const http::ExchangeBadRequest& e) {
    o.error = std::string("bad request: ") + e.what();
  } catch (const http::ExchangeTimedOut& e) {
    o.error = std::string("timed out: ") + e.what();
  } catch (const http::ExchangeFailed& e) {
    o.error = std::string("failed: ") + e.what();
  }
  co_return o;
}

TEST(StreamExchange, OneRequestAndItsAnswer) {
  struct Case {
    std::string name;
    std::string method, target;
    std::size_t body = 0;  // pattern bytes sent
    bool sized = false;    // with a content-length (else chunked)
    bool hang_up = false;  // the device end closes at once
    int status;
    std::string answer;  // the whole answer body, or its length as "#<n>"
    std::string error;   // the start of the failure text
  } cases[] = {
      {"a large answer streams whole, its own fields handed on", "GET", "/big?n=5000000", 0, false, false, 200,
       "#5000000", ""},
      {"a sized body arrives whole", "POST", "/echo", 3'000'001, true, false, 200, "3000001 pattern", ""},
      {"a body without a length goes chunked", "PUT", "/echo", 200'001, false, false, 200, "200001 pattern", ""},
      {"HEAD has no body", "HEAD", "/big?n=10", 0, false, false, 200, "", ""},
      {"no answer head within the limit", "GET", "/slow", 0, false, false, 0, "", "timed out"},
      {"the device hangs up before answering", "GET", "/gone", 0, false, true, 0, "", "failed"},
      {"a target that is not a path is not sent", "GET", "v1/info", 0, false, false, 0, "", "bad request"},
  };
  async::Runtime rt;
  auto server = device_server(rt.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request local;
    http::OutgoingRequest out;
    out.method = c.method;
    out.target = c.target;
    out.headers.add("host", "j8-connect");
    if (c.body) {
      if (c.sized) out.headers.add("content-length", std::to_string(c.body));
      local.set_body_source(std::make_shared<PatternSource>(c.body));
      out.body_of = &local;
      out.has_body = true;
    }
    auto limit = c.error == "timed out" ? 300ms : 60'000ms;
    Outcome o = rt.block_on(exchange(server, std::move(out), limit, c.hang_up));
    EXPECT_EQ(o.status, c.status) << o.error;
    EXPECT_TRUE(o.error.starts_with(c.error)) << o.error;
    if (c.answer.starts_with("#")) {
      EXPECT_EQ(o.body.size(), std::stoul(c.answer.substr(1)));
      bool same = true;
      for (std::size_t i = 0; i < o.body.size() && same; ++i) same = o.body[i] == pattern(i);
      EXPECT_TRUE(same);
      EXPECT_EQ(o.field, "big");
    } else {
      EXPECT_EQ(o.body, c.answer);
    }
  }
}

}  // namespace
}  // namespace j8::daemon::connect
