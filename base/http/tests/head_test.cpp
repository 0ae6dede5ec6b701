/*
 * Checks, row by row against tables, how message framing is read from header fields and how heads
 * are written out as bytes. The reading half feeds hand-built `Headers` to `declared_body_length`
 * and `declared_request_framing` and compares the verdict, down to the wording of a refusal. The
 * writing half compares whole heads as exact strings, so field order, letter case and spacing are
 * part of what is pinned. No socket or server runs here; the rows share no state and can be added
 * or reordered freely.
 */
#include "base/http/head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/content_length.hpp"
#include "base/http/message.hpp"

namespace j8::http {
namespace {

// Fields are added in the order given; that order shows in the heads compared below.
Response answer(unsigned status, std::vector<std::pair<std::string, std::string>> fields) {
  Response r;
  r.status = status;
  for (auto& [n, v] : fields) r.headers.add(n, v);
  return r;
}

// Repeated fields and comma lists fall under one rule: every element must be a plain decimal
// number and all must agree. So "5, 5" counts as 5, while "5, 6", or "5" beside an empty second
// field, is invalid rather than settled by picking one.
TEST(ContentLength, OneStrictRuleOverEveryField) {
  using State = ContentLength::State;
  struct Case {
    std::vector<std::string> values;
    State state;
    std::uint64_t value;
  };
  // The largest accepted value is 2^64 - 1, the top of `std::uint64_t`; one more must come back
  // invalid, not wrapped round to 0.
  for (const auto& c : std::vector<Case>{
           {{}, State::absent, 0},
           {{"5"}, State::valid, 5},
           {{" 5 "}, State::valid, 5},
           {{"5, 5"}, State::valid, 5},
           {{"5", "5"}, State::valid, 5},
           {{"18446744073709551615"}, State::valid, 18446744073709551615ull},
           {{"5x"}, State::invalid, 0},
           {{"+5"}, State::invalid, 0},
           {{"-5"}, State::invalid, 0},
           {{"0x5"}, State::invalid, 0},
           {{""}, State::invalid, 0},
           {{"18446744073709551616"}, State::invalid, 0},
           {{"5, 6"}, State::invalid, 0},
           {{"5", "6"}, State::invalid, 0},
           {{"5", ""}, State::invalid, 0},
       }) {
    Headers h;
    // An unrelated field keeps the `absent` row from being merely an empty header set.
    h.add("Host", "x");
    for (const auto& v : c.values) h.add("Content-Length", v);
    auto got = declared_body_length(h);
    EXPECT_EQ(got.state, c.state) << ::testing::PrintToString(c.values);
    // The value is compared for valid rows only, so the zeros in the other rows are placeholders
    // and promise nothing.
    if (c.state == State::valid) {
      EXPECT_EQ(got.value, c.value) << ::testing::PrintToString(c.values);
    }
  }
}

// Rows with two faults also fix which one is reported. Transfer-Encoding in HTTP/1.0 comes before
// the clash with Content-Length, and that clash comes before a last coding other than chunked.
// Swapping those checks changes the message and fails here.
TEST(RequestFraming, ChunkedAloneOrALength) {
  using Kind = RequestFraming::Kind;
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    // Major and minor digit together: 11 is HTTP/1.1, 10 is HTTP/1.0.
    unsigned version;
    Kind kind;
    std::string problem = {};  // for `invalid`
    std::uint64_t length = 0;
  };
  const std::string not_chunked = "a Transfer-Encoding that does not end in chunked";
  for (const auto& c : std::vector<Case>{
           {{}, 11, Kind::none},
           {{}, 10, Kind::none},
           {{{"Content-Length", "7"}}, 11, Kind::length, {}, 7},
           {{{"Content-Length", "7"}}, 10, Kind::length, {}, 7},
           {{{"Content-Length", "7x"}}, 11, Kind::invalid, "invalid content-length"},
           {{{"Transfer-Encoding", "chunked"}}, 11, Kind::chunked},
           {{{"transfer-encoding", " CHUNKED "}}, 11, Kind::chunked},
           {{{"Transfer-Encoding", "identity"}}, 11, Kind::invalid, not_chunked},
           {{{"Transfer-Encoding", "chunked, identity"}}, 11, Kind::invalid, not_chunked},
           {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}}, 11, Kind::invalid, not_chunked},
           {{{"Transfer-Encoding", "gzip, chunked"}}, 11, Kind::invalid, "the transfer coding `gzip` is not supported"},
           {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 11, Kind::invalid,
            "the transfer coding `gzip` is not supported"},
           {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 11, Kind::invalid,
            "chunked given more than once"},
           {{{"Transfer-Encoding", "chunked,"}}, 11, Kind::invalid, "an empty element in Transfer-Encoding"},
           {{{"Transfer-Encoding", ""}}, 11, Kind::invalid, "an empty element in Transfer-Encoding"},
           {{{"Transfer-Encoding", "chunked;x=1"}}, 11, Kind::invalid, not_chunked},
           {{{"Transfer-Encoding", "chunked"}}, 10, Kind::invalid, "Transfer-Encoding in an HTTP/1.0 request"},
           {{{"Transfer-Encoding", "identity"}, {"Content-Length", "2"}}, 10, Kind::invalid,
            "Transfer-Encoding in an HTTP/1.0 request"},
           {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, 11, Kind::invalid,
            "both Transfer-Encoding and Content-Length"},
           {{{"Content-Length", "2"}, {"Transfer-Encoding", "identity"}}, 11, Kind::invalid,
            "both Transfer-Encoding and Content-Length"},
       }) {
    Headers h;
    h.add("Host", "x");
    for (const auto& [n, v] : c.fields) h.add(n, v);
    SCOPED_TRACE(::testing::PrintToString(c.fields) + " HTTP/" + std::to_string(c.version));
    auto got = declared_request_framing(h, c.version);
    EXPECT_EQ(got.kind, c.kind);
    // Checked on every row, so an accepted framing must leave the problem empty, and a kind other
    // than `length` must leave the length at 0.
    EXPECT_EQ(got.problem, c.problem);
    EXPECT_EQ(got.length, c.length);
  }
}

TEST(Heads, EachKindOfHead) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // The length and connection fields set here must not reach the wire: the body's 5 bytes decide
  // the length, not 99, and the keep-alive flag decides Connection.
  Response plain = answer(200, {{"content-type", "text/plain"}, {"Content-Length", "99"}, {"connection", "x"}});
  plain.body = "hello";
  // Each CR and LF must become one space, hence the two spaces in the wanted text; otherwise the
  // value would start a header line of its own.
  Response broken = answer(404, {{"x-note", "a\r\nInjected: yes"}});
  Response unknown = answer(299, {});
  Response streamed = answer(200, {{"content-type", "text/plain"}, {"transfer-encoding", "gzip"}});
  // Streamed without chunks, a length set by the handler is kept, unlike in `plain`, as no whole
  // body is there to measure.
  Response sized = answer(200, {{"content-length", "7"}});
  // A 101 keeps its own connection field, which the upgrade needs, but line breaks in values are
  // still replaced.
  Response up = answer(101, {{"upgrade", "j8"}, {"connection", "upgrade"}, {"x", "a\nb"}});
  // Host, length and transfer coding given here must give way to the `request_head` arguments, so
  // a forwarded request cannot carry two hosts or two framings.
  Headers fields;
  fields.add("Host", "other");
  fields.add("accept", "*/*");
  fields.add("Content-Length", "12");
  fields.add("Transfer-Encoding", "chunked");
  fields.add("x-bad", "1\r\nx-smuggled: 2");
  // Connection is written only where it departs from the version's default: close for HTTP/1.1,
  // keep-alive for HTTP/1.0.
  for (const auto& c : std::vector<Case>{
           {"whole body, kept alive", whole_body_head(plain, 11, true),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\n"},
           {"whole body, closing", whole_body_head(plain, 11, false),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\nContent-Length: 5\r\n\r\n"},
           {"HTTP/1.0 kept alive", whole_body_head(plain, 10, true),
            "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n"},
           {"line break in a value", response_head(broken, 11, true, 0),
            "HTTP/1.1 404 Not Found\r\nx-note: a  Injected: yes\r\nContent-Length: 0\r\n\r\n"},
           {"status without a phrase", response_head(unknown, 11, true, 3),
            "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 3\r\n\r\n"},
           {"streamed in chunks", streamed_head(streamed, 11, true, true),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"},
           {"streamed to a HEAD", streamed_head(streamed, 11, false, false),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\n\r\n"},
           {"streamed with its own length", streamed_head(sized, 11, true, false),
            "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n"},
           {"switching protocols", switching_head(up, 11),
            "HTTP/1.1 101 Switching Protocols\r\nupgrade: j8\r\nconnection: upgrade\r\nx: a b\r\n\r\n"},
           {"request with a length", request_head("PUT", "/v1/x?y=1", "device:8080", fields, {BodyFraming::Kind::length, 3}),
            "PUT /v1/x?y=1 HTTP/1.1\r\nhost: device:8080\r\naccept: */*\r\nx-bad: 1  x-smuggled: 2\r\n"
            "content-length: 3\r\n\r\n"},
           {"request in chunks", request_head("POST", "/", "h", fields, {BodyFraming::Kind::chunked, 0}),
            "POST / HTTP/1.1\r\nhost: h\r\naccept: */*\r\nx-bad: 1  x-smuggled: 2\r\ntransfer-encoding: chunked\r\n\r\n"},
           {"request without a body", request_head("GET", "/ws", "h", fields, {}),
            "GET /ws HTTP/1.1\r\nhost: h\r\naccept: */*\r\nx-bad: 1  x-smuggled: 2\r\n\r\n"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Sizes are in hexadecimal: 26 bytes give "1a". An empty piece writes the closing "0" chunk, so a
// caller must pass one only at the end of the body.
TEST(Heads, ChunksEndWithAnEmptyOne) {
  std::string out;
  append_chunk(out, std::string(26, 'a'));
  append_chunk(out, "b");
  append_chunk(out, "");
  EXPECT_EQ(out, "1a\r\n" + std::string(26, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
}

// 80.0 must keep its decimal point and not turn into exponent form such as 8E1; the slash and the
// é go out unescaped.
TEST(ResponseJson, FloatsInTheShortestForm) {
  auto r = Response::json(200, boost::json::value{{"p", 80.0}, {"q", 0.5}, {"s", "a/é"}});
  EXPECT_EQ(r.body, R"({"p":80.0,"q":0.5,"s":"a/é"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace j8::http
