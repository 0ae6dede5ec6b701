// Every request and response head we write by hand: the server's answers
// (a whole body sent with its head in one write, a streamed body, a 101
// that hands the connection over, a refusal before the request is read) and
// the requests the daemon forwards to another device. One writer, so that
// a field's value cannot end its line early in one place and not another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/message.hpp"

namespace j8::http {

// The reason phrase for a status ("<unknown-status>" for one without).
std::string_view reason_phrase(unsigned status) noexcept;

// "<name>: <value>\r\n"; a line break in the value becomes a space.
void append_field(std::string& out, std::string_view name, std::string_view value);

// Status line, the answer's fields, the connection's fate and the body's
// length (which a HEAD answer gives for the GET answer it stands for). The
// answer's own content-length, transfer-encoding and connection fields are
// left out.
std::string whole_body_head(const Response& res, unsigned version, bool keep_alive);
// whole_body_head written over `out`, whose room is kept.
void write_whole_body_head(std::string& out, const Response& res, unsigned version, bool keep_alive);
// The same for a body of `body_length` bytes sent after the head.
std::string response_head(const Response& res, unsigned version, bool keep_alive, std::uint64_t body_length);

// The head of a streamed body whose length is not known: the answer's
// fields (its content-length kept), the connection's fate, and with
// `chunked` the chunked framing that append_chunk then follows.
std::string streamed_head(const Response& res, unsigned version, bool keep_alive, bool chunked);
// One chunk of a chunked body; an empty one is the last.
void append_chunk(std::string& out, std::string_view bytes);

// The head of a 101 answer that hands the connection over: the answer's
// own fields as they stand.
std::string switching_head(const Response& res, unsigned version);

// How a forwarded request's body is framed.
struct BodyFraming {
  enum class Kind { none, length, chunked } kind = Kind::none;
  std::uint64_t length = 0;  // for `length`
};

// An HTTP/1.1 request head: the request line, `host`, the given fields
// (less any host, content-length and transfer-encoding among them, which
// the head writes itself) and the body's framing.
std::string request_head(std::string_view method, std::string_view target, std::string_view host,
                         const Headers& fields, BodyFraming body);

}  // namespace j8::http
