// Reads arbitrary bytes as the server reads a request from a connection: the
// head, then the body into a small buffer, through a read buffer bounded as
// the server's is, with the server's checks of fields and trailers. The
// parser must end in a verdict (answer, refusal, need more), never crash,
// throw or grow without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/http/content_length.hpp"
#include "base/http/request_parse.hpp"
#include "base/http/request_target.hpp"

namespace {

namespace bhttp = boost::beast::http;
using j8::http::ServerLimits;
using j8::http::detail::Parser;

// Moves up to `step` bytes of input into the bounded buffer; false when the
// buffer is full (the server's read fails with buffer_overflow there).
bool refill(boost::beast::flat_buffer& buf, std::string_view& input, std::size_t step) {
  std::size_t room = buf.max_size() - buf.size();
  if (room == 0) return false;
  std::size_t n = std::min({room, step, input.size()});
  auto into = buf.prepare(n);
  std::memcpy(into.data(), input.data(), n);
  buf.commit(n);
  input.remove_prefix(n);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the size of each read, as a network would split it.
  std::size_t step = 1 + data[0] % 64 * 97;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ServerLimits limits;
  limits.max_fields = 20;
  limits.max_field_bytes = 512;
  boost::beast::flat_buffer buf(j8::http::detail::read_buffer_limit(limits));
  Parser p;
  j8::http::detail::configure(p, limits);
  p.eager(false);
  boost::beast::error_code ec;

  while (!p.is_header_done()) {
    if (buf.size() == 0 || ec == bhttp::error::need_more) {
      if (input.empty() || !refill(buf, input, step)) return 0;
    }
    ec = {};
    std::size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec && ec != bhttp::error::need_more) {
      (void)j8::http::detail::head_refusal_status(ec);
      return 0;
    }
  }
  if (j8::http::detail::check_fields(p, 0, limits)) return 0;
  (void)j8::http::split_absolute_target(std::string_view(p.get().target()));
  // The server's reading of the framing, which must agree with the parser's
  // wherever it accepts the head.
  j8::http::Headers fields;
  for (const auto& f : p.get()) fields.add(std::string(f.name_string()), std::string(f.value()));
  const auto framing = j8::http::declared_request_framing(fields, p.get().version());
  using Kind = j8::http::RequestFraming::Kind;
  if (framing.kind == Kind::invalid) return 0;
  if (framing.kind == Kind::chunked && !p.chunked()) __builtin_trap();
  if (framing.kind == Kind::length && (p.chunked() || p.content_length() != framing.length)) __builtin_trap();

  const std::size_t head_fields = static_cast<std::size_t>(std::distance(p.get().begin(), p.get().end()));
  char body[97];
  ec = {};
  while (!p.is_done()) {
    p.get().body().data = body;
    p.get().body().size = sizeof body;
    if (buf.size() == 0 || ec == bhttp::error::need_more) {
      if (input.empty() || !refill(buf, input, step)) return 0;
    }
    // As the server does: never hand the parser a last chunk cut short.
    while (j8::http::detail::wants_more_before_put(p, buf.size())) {
      if (input.empty() || !refill(buf, input, step)) return 0;
    }
    ec = {};
    std::size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) {
      (void)j8::http::detail::is_malformed_body(ec);
      return 0;
    }
  }
  (void)j8::http::detail::check_fields(p, head_fields, limits);
  return 0;
}
