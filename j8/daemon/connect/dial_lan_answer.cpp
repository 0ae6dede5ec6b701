/*
 * Decodes an HTTP/1.1 answer piece by piece with Beast's parser and pulls its bytes through a read
 * callback. The head is read first, skipping interim answers, and the body calls rely on that. A
 * body with a declared length then bypasses the parser and is only counted down, while other
 * bodies, such as chunked ones, keep going through the decoder. Reading, peeking and taking share
 * one buffer and one countdown, so bytes that arrived with the head are handed out before the
 * stream is touched again.
 */
#include "j8/daemon/connect/dial_lan_answer.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/text/ascii.hpp"
#include "base/http/parser_feed.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct AnswerDecoder::Impl {
  explicit Impl(bool head) : head_request(head) { reset(); }
  void reset() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kAnswerHeadLimit));
    parser->body_limit(boost::none);
    // Eager parsing lets one put run on from the head into the body instead of stopping between
    // them.
    parser->eager(true);
    // An answer to HEAD may declare a content-length yet carries no body; without skip the parser
    // would wait for one.
    if (head_request) parser->skip(true);
  }
  bool head_request;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
};

AnswerDecoder::AnswerDecoder(bool head_request) : impl_(std::make_unique<Impl>(head_request)) {}
AnswerDecoder::~AnswerDecoder() = default;
AnswerDecoder::AnswerDecoder(AnswerDecoder&&) noexcept = default;
AnswerDecoder& AnswerDecoder::operator=(AnswerDecoder&&) noexcept = default;

// Returns the bytes used from `in` and sets `produced` to the body bytes written. The two differ
// when framing is consumed, so a call may use input and produce nothing.
std::size_t AnswerDecoder::put(std::string_view in, std::span<char> body_out, std::size_t& produced) {
  auto& p = *impl_->parser;
  produced = 0;
  if (p.is_done()) return 0;
  // Nothing is taken until the parser may be handed it; the caller reads on.
  if (http::detail::wants_more_before_put(p, in.size())) return 0;
  auto& body = p.get().body();
  body.data = body_out.data();
  body.size = body_out.size();
  boost::system::error_code ec;
  std::size_t used = p.put(asio::buffer(in.data(), in.size()), ec);
  // Beast lowers body.size to the space left: 4096 offered and 4000 left means 96 produced.
  produced = body_out.size() - body.size;
  body.data = nullptr;
  body.size = 0;
  // need_more and need_buffer only mean that input or output space ran out; the caller continues
  // with another put.
  if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
    throw AnswerError("the answer is not valid HTTP/1.1: " + ec.message());
  }
  return used;
}

void AnswerDecoder::put_eof() {
  auto& p = *impl_->parser;
  if (p.is_done()) return;
  if (!p.got_some()) throw AnswerError(kEndedBeforeAnswer);
  boost::system::error_code ec;
  // A body that runs until close ends properly here; a partial head, or a chunked or counted body
  // cut short, gives an error.
  p.put_eof(ec);
  if (ec) throw AnswerError("the answer ended early: " + ec.message());
}

bool AnswerDecoder::head_done() const { return impl_->parser->is_header_done(); }
bool AnswerDecoder::done() const { return impl_->parser->is_done(); }

unsigned AnswerDecoder::status() const {
  return impl_->parser->is_header_done() ? impl_->parser->get().result_int() : 0;
}

std::optional<std::uint64_t> AnswerDecoder::length_remaining() const {
  const auto& p = *impl_->parser;
  if (!p.is_header_done() || p.is_done()) return std::nullopt;
  if (auto n = p.content_length_remaining()) return *n;
  return std::nullopt;
}

// Names are lower-cased, which the exact comparison in answer_field_passes needs. Repeated fields
// stay separate pairs.
std::vector<std::pair<std::string, std::string>> AnswerDecoder::fields() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!impl_->parser->is_header_done()) return out;
  for (const auto& f : impl_->parser->get()) {
    std::string name(f.name_string());
    for (auto& c : name) c = text::ascii_lower(c);
    out.emplace_back(std::move(name), std::string(f.value()));
  }
  return out;
}

AnswerReader::AnswerReader(ReadSomeFn read, bool head_request)
    : read_(std::move(read)), head_request_(head_request), decoder_(head_request) {}

// Appends one read behind the unread bytes. False means the stream ended, and later calls then
// return false without reading.
asio::awaitable<bool> AnswerReader::fill() {
  if (eof_) co_return false;
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    // Room is made by moving what is left to the front.
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
              buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  std::size_t n = co_await read_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (n == 0) {
    eof_ = true;
    co_return false;
  }
  end_ += n;
  co_return true;
}

asio::awaitable<void> AnswerReader::read_head() {
  for (;;) {
    while (!decoder_.head_done()) {
      if (start_ == end_ && !co_await fill()) {
        decoder_.put_eof();
        throw AnswerError("the stream ended before the answer's head");
      }
      std::size_t produced = 0;
      // The zero-length output keeps body bytes in buf_ when they arrive with the head, so the
      // declared length is still whole when the body starts.
      char none[1];
      std::size_t used = decoder_.put(std::string_view(buf_.data() + start_, end_ - start_), std::span<char>(none, 0),
                                      produced);
      start_ += used;
      if (used == 0 && !decoder_.head_done()) {
        if (end_ - start_ >= kAnswerHeadLimit) throw AnswerError("the answer's head is too large");
        if (!co_await fill()) {
          decoder_.put_eof();
          throw AnswerError("the stream ended before the answer's head");
        }
      }
    }
    unsigned s = decoder_.status();
    // A parser handles one message, so each interim answer needs a fresh decoder. buf_ is kept, so
    // a 200 that arrived together with a 100 is parsed next. 101 counts as final because the
    // protocol changes after it.
    if (s >= 100 && s < 200 && s != 101) {
      if (on_interim_) on_interim_(s);
      decoder_ = AnswerDecoder(head_request_);
      continue;
    }
    co_return;
  }
}

// Returns 0 at the body's end, and also for an empty `into`.
asio::awaitable<std::size_t> AnswerReader::read_body(std::span<char> into) {
  if (into.empty()) co_return 0;
  if (!body_started_) {
    body_started_ = true;
    // Taken once, because the decoder does not see bytes copied directly and its own count would
    // go stale.
    direct_left_ = decoder_.length_remaining();
  }
  if (direct_left_) {
    if (*direct_left_ == 0) co_return 0;
    // With 10 bytes left and room for 4096, only 10 are requested, so nothing past the body is
    // read from the stream.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*direct_left_, into.size()));
    std::size_t n = 0;
    if (start_ < end_) {
      n = std::min(want, end_ - start_);
      std::copy_n(buf_.data() + start_, n, into.data());
      start_ += n;
    } else {
      n = co_await read_(into.first(want));
      if (n == 0) throw AnswerError("the answer ended early: its body is shorter than its declared length");
    }
    *direct_left_ -= n;
    co_return n;
  }
  for (;;) {
    if (decoder_.done()) co_return 0;
    if (start_ < end_) {
      std::size_t produced = 0;
      std::size_t used = decoder_.put(std::string_view(buf_.data() + start_, end_ - start_), into, produced);
      start_ += used;
      if (produced > 0) co_return produced;
      // Input such as a chunk header yields no body bytes; returning 0 here would look like the
      // end.
      if (used > 0) continue;
    }
    if (!co_await fill()) {
      decoder_.put_eof();
      co_return 0;
    }
  }
}

// Lends up to `max` body bytes without consuming them; take_body then consumes. The views may
// point into buf_, so use them before the next read.
asio::awaitable<std::array<std::string_view, 2>> AnswerReader::peek_body(std::size_t max) {
  if (!body_started_) {
    body_started_ = true;
    direct_left_ = decoder_.length_remaining();
  }
  if (!direct_left_ || !peek_) throw AnswerError("the answer's body has no declared length");
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*direct_left_, max));
  if (want == 0) co_return std::array<std::string_view, 2>{};
  if (start_ < end_) {
    // Tells take_body whether to advance buf_ or the stream.
    lent_buffered_ = true;
    co_return std::array<std::string_view, 2>{std::string_view(buf_.data() + start_, std::min(want, end_ - start_)),
                                              std::string_view()};
  }
  lent_buffered_ = false;
  auto pieces = co_await peek_(want);
  if (pieces[0].size() + pieces[1].size() == 0) {
    throw AnswerError("the answer ended early: its body is shorter than its declared length");
  }
  // Whatever the device sent past the body stays unread.
  if (pieces[0].size() >= want) {
    co_return std::array<std::string_view, 2>{pieces[0].substr(0, want), std::string_view()};
  }
  // With 10 wanted and pieces of 6 and 8, the second is cut to 4.
  pieces[1] = pieces[1].substr(0, want - pieces[0].size());
  co_return pieces;
}

void AnswerReader::take_body(std::size_t n) {
  if (!direct_left_ || n == 0) return;
  // Clamped so that the countdown cannot wrap below zero.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *direct_left_));
  if (lent_buffered_) {
    start_ += std::min(n, end_ - start_);
  } else {
    take_(n);
  }
  *direct_left_ -= n;
}

// Hands over the bytes read but not consumed, such as those following a 101 head, and empties the
// buffer.
std::string AnswerReader::take_buffered() {
  std::string out(buf_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return out;
}

bool answer_field_passes(std::string_view n) {
  static constexpr std::string_view kHopByHop[] = {"connection", "keep-alive",         "transfer-encoding",
                                                   "te",         "trailer",            "upgrade",
                                                   "proxy-connection", "proxy-authenticate", "proxy-authorization"};
  for (auto h : kHopByHop) {
    if (n == h) return false;
  }
  return true;
}

}  // namespace j8::daemon::connect
