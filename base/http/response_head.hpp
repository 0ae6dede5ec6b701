// The head of an answer whose whole body is known, written by hand: the
// server sends it with the body in one write, which is cheaper than the HTTP
// library's serializer for the small answers that most requests get.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/message.hpp"

namespace j8::http {

// The reason phrase for a status ("<unknown-status>" for one without).
std::string_view reason_phrase(unsigned status) noexcept;

// Status line, the answer's fields, the connection's fate and the body's
// length (which a HEAD answer gives for the GET answer it stands for). Line
// breaks in a value would end the field early: they become spaces. The
// answer's own content-length, transfer-encoding and connection fields are
// left out.
std::string whole_body_head(const Response& res, unsigned version, bool keep_alive);
// The same for a body of `body_length` bytes sent after the head.
std::string response_head(const Response& res, unsigned version, bool keep_alive, std::uint64_t body_length);

}  // namespace j8::http
