#include "j8/daemon/http/stream_exchange.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "base/text/ascii.hpp"

namespace j8::daemon::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// Bytes asked of the stream at a time; an answer head may not be larger.
constexpr std::size_t kReadPiece = 256 << 10;
constexpr std::uint32_t kHeadLimit = 64 << 10;
// A request body is taken from the local caller in pieces of this.
constexpr std::size_t kBodyPiece = 256 << 10;

// Fields that describe one hop, not the answer: they are not handed on.
constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                          "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop) {
    if (text::ascii_iequals(name, h)) return true;
  }
  return false;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

asio::awaitable<void> write_all(ByteStream& s, std::string_view data) {
  while (!data.empty()) {
    std::size_t n = co_await s.write_some(std::span<const char>(data.data(), data.size()));
    data.remove_prefix(n);
  }
}

std::string request_head(const OutgoingRequest& out, bool chunked) {
  if (out.method.empty() || has_line_break(out.method) || out.method.find(' ') != std::string::npos) {
    throw ExchangeBadRequest("bad method");
  }
  if (out.target.empty() || out.target.front() != '/' || out.target.find_first_of(" \r\n") != std::string::npos) {
    throw ExchangeBadRequest("bad request target");
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", out.method, out.target);
  for (const auto& [name, value] : out.headers.fields()) {
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value)) {
      throw ExchangeBadRequest("bad header field " + name);
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (chunked) head += "transfer-encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

// Sends the local caller's body: as it is under a content-length, else in
// chunks. The bytes pass through one buffer.
asio::awaitable<void> send_body(ByteStream& s, Request& from, bool chunked) {
  if (from.body_buffered()) {
    std::string_view all = co_await from.read_body(~std::uint64_t(0));
    // Named first: GCC 12 may end a temporary argument of a coroutine early.
    const std::string size_line = fmt::format("{:x}\r\n", all.size());
    if (chunked && !all.empty()) co_await write_all(s, size_line);
    co_await write_all(s, all);
    if (chunked && !all.empty()) co_await write_all(s, "\r\n");
  } else {
    std::vector<char> piece(kBodyPiece);
    auto& src = from.body_stream();
    while (true) {
      std::size_t n;
      try {
        n = co_await src.read_some(std::span<char>(piece.data(), piece.size()));
      } catch (const BodyReadError& e) {
        throw ExchangeFailed(fmt::format("the request body could not be read: {}", e.what()));
      }
      if (n == 0) break;
      const std::string size_line = fmt::format("{:x}\r\n", n);
      if (chunked) co_await write_all(s, size_line);
      co_await write_all(s, std::string_view(piece.data(), n));
      if (chunked) co_await write_all(s, "\r\n");
    }
  }
  if (chunked) co_await write_all(s, "0\r\n\r\n");
}

// Reads the answer off the stream with the HTTP library's parser; owns the
// stream and closes it when it goes.
class AnswerReader {
 public:
  AnswerReader(std::shared_ptr<ByteStream> s, bool head_request) : s_(std::move(s)), in_(kReadPiece) {
    p_.header_limit(kHeadLimit);
    p_.body_limit(boost::none);
    if (head_request) p_.skip(true);
  }
  ~AnswerReader() { s_->close(); }
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  ByteStream& stream() { return *s_; }

  asio::awaitable<void> read_head() {
    while (!p_.is_header_done()) {
      if (start_ < end_) {
        beast::error_code ec;
        std::size_t n = p_.put(asio::buffer(in_.data() + start_, end_ - start_), ec);
        start_ += n;
        if (!ec) continue;
        if (ec != bhttp::error::need_more) throw ExchangeFailed(fmt::format("a bad answer: {}", ec.message()));
      }
      if (!co_await more()) throw ExchangeFailed("the stream ended before the answer");
    }
  }

  Response head() const {
    Response r;
    const auto& m = p_.get();
    r.status = m.result_int();
    for (const auto& f : m) {
      auto name = f.name_string();
      if (is_hop_by_hop(name)) continue;
      r.headers.add(std::string(name), std::string(f.value()));
    }
    return r;
  }

  // The next bytes of the answer's body; 0 at its end.
  asio::awaitable<std::size_t> read_body(std::span<char> out) {
    while (!p_.is_done()) {
      auto& b = p_.get().body();
      b.data = out.data();
      b.size = out.size();
      if (start_ < end_) {
        beast::error_code ec;
        std::size_t n = p_.put(asio::buffer(in_.data() + start_, end_ - start_), ec);
        start_ += n;
        std::size_t produced = out.size() - b.size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) throw BodyReadError(fmt::format("a bad answer body: {}", ec.message()));
        if (produced > 0) co_return produced;
        if (n > 0 || p_.is_done()) continue;
      }
      if (!co_await more()) {
        beast::error_code ec;
        p_.put_eof(ec);
        if (ec) throw BodyReadError("the answer was cut short");
      }
    }
    co_return 0;
  }

 private:
  // Reads more bytes after those not yet parsed; false at the stream's end.
  asio::awaitable<bool> more() {
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (end_ == in_.size()) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == in_.size()) throw ExchangeFailed("the answer head is too large");
    std::size_t n;
    try {
      n = co_await s_->read_some(std::span<char>(in_.data() + end_, in_.size() - end_));
    } catch (const std::exception& e) {
      throw BodyReadError(fmt::format("the stream broke: {}", e.what()));
    }
    end_ += n;
    co_return n > 0;
  }

  std::shared_ptr<ByteStream> s_;
  bhttp::response_parser<bhttp::buffer_body> p_;
  std::vector<char> in_;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

bool request_has_body(const Headers& headers) {
  if (auto len = headers.get("content-length")) return *len != "0";
  return headers.get("transfer-encoding").has_value();
}

asio::awaitable<Response> exchange_over_stream(std::shared_ptr<ByteStream> stream, OutgoingRequest out,
                                               std::chrono::milliseconds head_limit) {
  const bool head_request = text::ascii_iequals(out.method, "HEAD");
  auto reader = std::make_shared<AnswerReader>(stream, head_request);
  const bool sized = out.headers.get("content-length").has_value();
  const bool chunked = out.has_body && !sized;
  std::string head = request_head(out, chunked);

  // A device may answer before it read the whole body (a refusal) and end
  // the stream: its answer still counts.
  std::optional<std::string> send_failure;
  try {
    co_await write_all(*stream, head);
    if (out.has_body && out.body_of) co_await send_body(*stream, *out.body_of, chunked);
  } catch (const ExchangeFailed&) {
    throw;
  } catch (const std::exception& e) {
    send_failure = e.what();
  }

  // The deadline closes the stream; the read then ends.
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, head_limit);
  auto struck = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([struck, stream](const boost::system::error_code& ec) {
    if (ec) return;
    struck->store(true);
    stream->close();
  });
  try {
    co_await reader->read_head();
  } catch (const std::exception& e) {
    timer->cancel();
    if (struck->load()) throw ExchangeTimedOut();
    if (send_failure) throw ExchangeFailed(*send_failure);
    throw ExchangeFailed(e.what());
  }
  timer->cancel();
  if (struck->load()) throw ExchangeTimedOut();

  Response r = reader->head();
  r.body_stream = [reader](std::span<char> into) { return reader->read_body(into); };
  co_return r;
}

}  // namespace j8::daemon::http
