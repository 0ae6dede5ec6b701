// One request over a stream against the daemon's own HTTP server on the
// other end of an in-memory stream, and the answer reader against answers
// that come in pieces or broken.
#include "j8/daemon/connect/dial_lan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "j8/daemon/connect/dial_lan_answer.hpp"
#include "j8/daemon/connect/serve_stream.hpp"
#include "remote/shared/j8-connect/byte_pipe.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A request body handed out in pieces of `step` bytes.
class PieceSource final : public http::BodySource {
 public:
  PieceSource(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  // Hands out the smallest of the step, the caller's room and what is left, so the end of the body
  // shows as a read of 0 bytes. With step 10'000 the 100'001-byte body comes as ten full pieces
  // and then a single byte.
  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    std::size_t n = std::min({step_, into.size(), bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, into.data());
    at_ += n;
    co_return n;
  }
  // True as soon as the last byte is handed out, without a further empty read; an empty body is
  // done from the start.
  bool done() const override { return at_ == bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Each letter is 15 places past the one before (7919 % 26), so the text starts "ape" and repeats
// only after 26 bytes. Pieces of 10'000 bytes are not a multiple of 26, so a swapped or repeated
// piece breaks the pattern. The device can rebuild the expected body from its length alone.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7919) % 26);
  return s;
}

// The device: what it was asked, and an answer of the kind the path names.
asio::awaitable<http::Response> device_handler(http::Request& req) {
  std::string path(req.path());
  if (path == "/slow") {
    // Far longer than the 300 ms head limit of the case that asks for this path, so that case has
    // to end by its time-out.
    co_await async::sleep_for(30s);
    co_return http::Response::text(200, "late");
  }
  // Answers without reading the body, so the dialling side has to take an answer to a request it
  // may still be sending.
  if (path == "/refuse") co_return http::Response::text(413, "too large");
  if (path == "/chunked") {
    // The count is shared because the stream function runs after this handler has returned. Given
    // enough room it yields 42 pieces of 7'000 bytes, one of 6'000, then 0 as the end.
    auto left = std::make_shared<std::size_t>(300'000);
    http::Response r;
    r.body_stream = [left](std::span<char> into) -> asio::awaitable<std::size_t> {
      std::size_t n = std::min<std::size_t>({*left, into.size(), 7'000});
      std::fill_n(into.data(), n, 'z');
      *left -= n;
      co_return n;
    };
    co_return r;
  }
  // The limit of 8 MiB leaves room for the largest body of the cases, 3 MiB.
  std::string body(co_await req.read_body(8 << 20));
  // Echoes what arrived, so that a case can check the request by searching the answer text. A
  // missing authorization shows as "-", which tells it apart from an empty one.
  std::string seen = req.method_name + " " + req.target + " host=" + std::string(req.headers.get("host").value_or("")) +
                     " x-j8-test=" + std::string(req.headers.get("x-j8-test").value_or("")) +
                     " authorization=" + std::string(req.headers.get("authorization").value_or("-")) +
                     " body=" + std::to_string(body.size()) + " same=" + (body == pattern(body.size()) ? "yes" : "no");
  co_return http::Response::text(200, seen);
}

struct ExchangeCase {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // With 0 no body source is set on the request at all.
  std::size_t body = 0;  // request body bytes, sent in pieces
  // How long the exchange may wait for the answer; the default is generous so that only the
  // time-out case runs into it.
  std::chrono::milliseconds head_limit = 60s;
  // The outcome.
  unsigned status = 0;                       // 0: an ExchangeFailure
  // When set, the exchange must throw this kind and the answer checks are skipped.
  std::optional<ExchangeFailure::Kind> fail;
  // Looked for anywhere in the body; an empty string matches every body, so the HEAD case relies
  // on body_size instead.
  std::string body_has;
  std::size_t body_size = std::string::npos;  // npos: not checked
};

TEST(ExchangeOverStream, RequestsAndAnswersAgainstTheServer) {
  // 3 MiB, 48 times the 64 KiB given to the pipe below, so the body cannot simply sit in the pipe
  // while nobody reads.
  const std::size_t big = 3 << 20;
  std::vector<ExchangeCase> cases = {
      {"get", "GET", "/v1/info?x=1", {{"x-j8-test", "kept"}}, 0, 60s, 200, {},
       "GET /v1/info?x=1 host=j8-connect x-j8-test=kept authorization=- body=0"},
      {"body by length, streamed", "PUT", "/put", {{"content-length", std::to_string(big)}}, big, 60s, 200, {},
       "body=" + std::to_string(big) + " same=yes"},
      {"chunked body", "POST", "/post", {{"transfer-encoding", "chunked"}}, 100'001, 60s, 200, {},
       "body=100001 same=yes"},
      {"chunked answer", "GET", "/chunked", {}, 0, 60s, 200, {}, "zzz", 300'000},
      {"head has no body", "HEAD", "/head", {}, 0, 60s, 200, {}, "", 0},
      {"answer before the body", "PUT", "/refuse", {{"content-length", std::to_string(big)}}, big, 60s, 413, {},
       "too large"},
      {"no answer in time", "GET", "/slow", {}, 0, 300ms, 0, ExchangeFailure::Kind::timed_out, ""},
  };
  async::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Each case has its own server and pipe, so a stream left half-used by a refusal or a
      // time-out cannot disturb the next case.
      auto server = std::make_shared<http::Server>(ex, device_handler);
      auto [near, far] = j8::connect::duplex_pipe(64 * 1024);
      // The serving side runs as its own task, because the exchange below waits for answers that
      // this task must produce on the same runtime.
      asio::co_spawn(ex, serve_stream(server, std::move(far), StreamPeer(DirectPeer{"dev"})), asio::detached);

      http::Request req;
      req.method_name = c.method;
      req.method = c.method == "GET" ? http::Method::get : c.method == "HEAD" ? http::Method::head : http::Method::post;
      req.target = c.target;
      for (const auto& [n, v] : c.headers) req.headers.add(n, v);
      // The source carries the same pattern the device rebuilds, which is what makes its
      // "same=yes" meaningful.
      if (c.body > 0) req.set_body_source(std::make_shared<PieceSource>(pattern(c.body), 10'000));
      http::Headers headers;
      for (const auto& [n, v] : c.headers) headers.add(n, v);
      // Added to give forward_headers something to drop: the "get" case expects the device to see
      // "authorization=-", while x-j8-test has to come through.
      headers.add("authorization", "never sent by the test");
      auto forwarded = forward_headers(headers);
      std::optional<ExchangeFailure> failed;
      http::Response r;
      try {
        r = co_await exchange_over_stream(std::move(near), req, c.target, forwarded, "j8-connect", c.head_limit);
      } catch (const ExchangeFailure& f) {
        // Copied out of the handler because co_await is not allowed inside a catch block, and the
        // checks that follow need it.
        failed = f;
      }
      if (c.fail) {
        EXPECT_TRUE(failed && failed->kind == *c.fail);
      } else {
        EXPECT_FALSE(failed) << (failed ? failed->text : "");
        EXPECT_EQ(r.status, c.status);
        // The exchange may return with the body still to come, so it is gathered into r.body
        // before the checks. The 16 MiB limit is far above the largest answer, 300'000 bytes.
        co_await read_whole_answer(r, 16 << 20, std::chrono::steady_clock::now() + 60s);
        EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body.substr(0, 300);
        if (c.body_size != std::string::npos) {
          EXPECT_EQ(r.body.size(), c.body_size);
        }
        // The body has been unchunked by now, so a transfer-encoding left in the headers would
        // describe it wrongly to whoever passes it on.
        EXPECT_FALSE(r.headers.get("transfer-encoding"));
      }
      // Reached after a failure too, since the exception was caught above; in the "/slow" case the
      // handler may still be in its 30 s sleep.
      server->stop();
    }());
  }
}

// A device whose request waits for a person: it says so on the stream (as
// the gate does when it asks) and answers once `answers_after` passed,
// unless the dialling side dropped the stream first, which it notes.
struct AskingDevice {
  std::chrono::milliseconds answers_after;
  bool says_waiting = true;
  // Shared because the server gets a copy of the device: the copy sets the flag and the test reads
  // it through its own object. It also lets the const call operator store to it.
  std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);

  asio::awaitable<http::Response> operator()(http::Request& req) const {
    // Without the watch the device answers 500 at once, which fails every case, including those
    // that expect a failure of the exchange.
    const auto* gone = req.extensions.get<StreamGone>();
    if (!gone) co_return http::Response::text(500, "served without the stream's watch");
    // The silent device does not touch the watch, so the dialling side gets no sign of waiting and
    // the device cannot notice a caller leaving.
    if (!says_waiting) {
      co_await async::sleep_for(answers_after);
      co_return http::Response::text(200, "answered");
    }
    // Waiting on the watch is what tells the dialling side that a person is being asked; it is the
    // one difference from the silent branch.
    auto asking = gone->wait();
    // True means the stream went before the time was up; otherwise the time passed with the caller
    // still there, and the request counts as approved.
    if (co_await async::with_timeout(answers_after, std::move(asking))) {
      withdrawn->store(true);
      co_return http::Response::text(499, "");
    }
    co_return http::Response::text(200, "approved");
  }
};

// How long the dialling side waits for a device that said it asks a person,
// and what it tells when its own caller gives up first.
TEST(ExchangeOverStream, ADeviceAskingAPersonIsWaitedForUntilItsCallerLeaves) {
  struct WaitCase {
    std::string name;
    std::chrono::milliseconds answers_after;
    bool says_waiting;
    // The 1 s used in the leaving cases is below the 2 s answer time-out, so the failure has to be
    // "withdrawn" and not "timed_out". The 600 s of the others is never reached.
    std::chrono::milliseconds caller_leaves;  // the exchange is cancelled then
    unsigned status;                          // 0: an ExchangeFailure
    std::optional<ExchangeFailure::Kind> fail;
    bool device_waiting = false;              // as the failure tells
    bool withdrawn = false;                   // the device saw the stream go
  };
  // The answer time-out is 2 s throughout.
  const std::vector<WaitCase> cases = {
      {"asking a person for longer than the answer time-out", 6s, true, 600s, 200, {}},
      {"silent for longer than the answer time-out", 6s, false, 600s, 0, ExchangeFailure::Kind::timed_out},
      {"the caller leaves while the device asks", 600s, true, 1s, 0, ExchangeFailure::Kind::withdrawn, true, true},
      {"the caller leaves while the device is silent", 600s, false, 1s, 0, ExchangeFailure::Kind::withdrawn, false},
  };
  async::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskingDevice device{c.answers_after, c.says_waiting};
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = std::make_shared<http::Server>(ex, device);
      auto [near, far] = j8::connect::duplex_pipe(64 * 1024);
      asio::co_spawn(ex, serve_stream(server, std::move(far), StreamPeer(DirectPeer{"dev"})), asio::detached);
      http::Request req;
      req.method_name = "PUT";
      req.method = http::Method::put;
      req.target = "/v1/files/put?path=x";
      req.headers.add("content-length", "5");
      req.set_body_source(std::make_shared<PieceSource>("hello", 5));
      std::optional<ExchangeFailure> failed;
      std::optional<http::Response> r;
      // Kept as a named object because the coroutine reaches its captures through the closure,
      // which must outlive it. It moves the near end away, so it can run only once per case.
      auto exchange = [&]() -> asio::awaitable<void> {
        r = co_await exchange_over_stream(std::move(near), req, req.target, {}, "j8-connect", 2s);
      };
      try {
        // When the limit passes, the exchange is cancelled, and the failure it throws then has to
        // come through to the catch below.
        auto until_caller_leaves = async::with_timeout(c.caller_leaves, exchange());
        co_await std::move(until_caller_leaves);
      } catch (const ExchangeFailure& f) {
        failed = f;
      }
      if (c.fail) {
        EXPECT_TRUE(failed && failed->kind == *c.fail) << (failed ? failed->text : "answered");
        if (failed) {
          // Tells a caller that left while a person was being asked from one that left a silent
          // device; both fail with the same kind.
          EXPECT_EQ(failed->device_waiting, c.device_waiting);
        }
      } else {
        EXPECT_FALSE(failed) << (failed ? failed->text : "");
        // Requires an answer to be there at all, so an exchange that was cut off without throwing
        // fails here as well.
        EXPECT_TRUE(r && r->status == c.status) << (r ? r->status : 0u);
      }
      // The device learns that its caller left; generous, for a loaded
      // machine.
      for (int i = 0; i < 200 && c.withdrawn && !device.withdrawn->load(); ++i) co_await async::sleep_for(100ms);
      // The loop above waits up to 20 s, and only where a withdrawal is expected; in the other
      // cases the flag is read at once and must still be false.
      EXPECT_EQ(device.withdrawn->load(), c.withdrawn);
      server->stop();
    }());
  }
}

struct AnswerCase {
  std::string name;
  std::string bytes;
  // Caps each read, so that heads, chunk sizes and line ends get split at awkward places.
  std::size_t step;  // bytes per read
  bool head_request = false;
  unsigned status = 0;  // 0: an AnswerError
  std::string body;
};

TEST(AnswerReader, AnswersInPiecesAndBroken) {
  // How the body ends depends on the head: with neither a length nor chunks the end of the stream
  // is a proper end, while with either of them an early end is an error. A last chunk "0" without
  // its closing blank line therefore fails, even though no body bytes are lacking.
  std::vector<AnswerCase> cases = {
      {"length, one byte a read", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1, false, 200, "hello"},
      {"chunked with an extension", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       4, false, 201, "abcde"},
      {"chunked, one byte a read", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       1, false, 200, "abcde"},
      {"chunked with a trailer, one byte a read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nt: v\r\n\r\n", 1, false, 200, "a"},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nuntil eof", 3, false, 200, "until eof"},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 5, false, 204, ""},
      {"head of a HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 7, true, 200, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 4, false, 0, ""},
      {"nothing at all", "", 4, false, 0, ""},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", 4, false, 0, ""},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 4, false, 0, ""},
      {"bytes past the body stay unread", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 64, false, 200,
       "hello"},
      {"length, read past the head in pieces", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world", 5, false,
       200, "hello, world"},
      {"last chunk cut short, one byte a read", "HTTP/1.1 215 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", 1, false,
       0, ""},
      {"last chunk cut short", "HTTP/1.1 215 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", 64, false, 0, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 4, false, 0, ""},
      {"head too large", "HTTP/1.1 200 OK\r\nX: " + std::string(kAnswerHeadLimit, 'a') + "\r\n\r\n", 4096, false, 0, ""},
  };
  async::Runtime rt;
  // Each answer read into a buffer, and lent where its bytes lie (where its
  // length is declared), given back a few bytes at a time.
  for (std::size_t run = 0; run < 2 * cases.size(); ++run) {
    // There are 17 cases, so runs 0 to 16 read into a buffer, and run 17 starts again at the first
    // case with lending.
    const bool lent = run >= cases.size();
    const auto& c = cases[run % cases.size()];
    SCOPED_TRACE(c.name + (lent ? ", lent" : ""));
    rt.block_on([&]() -> asio::awaitable<void> {
      // One position shared by reading, lending and giving back, so the head can be read one way
      // and the body go on from the same byte the other way.
      auto at = std::make_shared<std::size_t>(0);
      std::string bytes = c.bytes;
      std::size_t step = c.step;
      AnswerReader reader(
          [at, bytes, step](std::span<char> into) -> asio::awaitable<std::size_t> {
            // At the end of the bytes this gives 0, which the reader takes as the end of the
            // stream.
            std::size_t n = std::min({step, into.size(), bytes.size() - *at});
            std::copy_n(bytes.data() + *at, n, into.data());
            *at += n;
            co_return n;
          },
          c.head_request);
      reader.lend_from(
          [at, bytes, step](std::size_t max) -> asio::awaitable<std::array<std::string_view, 2>> {
            // The views point into the closure's own copy of the bytes, so they outlast this
            // coroutine. Nothing moves here: the position advances only when bytes are given back,
            // and a second look without that shows the same bytes.
            const std::string_view rest = std::string_view(bytes).substr(*at);
            // Splits what is lent in two, as a ring buffer does where it wraps. With step 1 and
            // max 3, "hello" is lent as "h" and "el".
            const std::size_t first = std::min({step, max, rest.size()});
            co_return std::array<std::string_view, 2>{rest.substr(0, first),
                                                      rest.substr(first, std::min(max - first, rest.size() - first))};
          },
          [at](std::size_t n) { *at += n; });
      std::string body;
      bool failed = false;
      try {
        co_await reader.read_head();
        // Asked after the head is read, since the head decides how the body is framed. A lent run
        // of a chunked answer still goes through read_body below.
        if (lent && reader.body_lendable()) {
          for (;;) {
            auto pieces = co_await reader.peek_body(3);
            const std::string shown = std::string(pieces[0]) + std::string(pieces[1]);
            if (shown.empty()) break;
            EXPECT_LE(shown.size(), 3u);
            // Takes fewer bytes than were shown, so the rest must be shown again. With full peeks
            // "hello" shows "hel", "llo" and "o", of which "he", "ll" and "o" are kept.
            const std::size_t taken = std::min<std::size_t>(2, shown.size());
            body.append(shown, 0, taken);
            reader.take_body(taken);
          }
        } else {
          // Smaller than most of the bodies, so one body takes several reads and the reader has to
          // keep its place between them.
          std::vector<char> buf(3);
          for (;;) {
            std::size_t n = co_await reader.read_body(buf);
            if (n == 0) break;
            body.append(buf.data(), n);
          }
        }
      } catch (const AnswerError&) {
        // The error may come from the head or later: "cut in the body" can deliver "short" before
        // it throws, which is why a failing case does not compare the body.
        failed = true;
      }
      if (c.status == 0) {
        EXPECT_TRUE(failed);
      } else {
        EXPECT_FALSE(failed);
        // For the interim case this is 204, the final answer's status, and not the 100 before it.
        EXPECT_EQ(reader.status(), c.status);
        // Also shows that surplus is held back: the "helloEXTRA" answer is 48 bytes long and fits
        // in one 64-byte read, yet the body must end at "hello".
        EXPECT_EQ(body, c.body);
      }
    }());
  }
}

}  // namespace
}  // namespace j8::daemon::connect
