// The request parser as the server sets it up, and the checks of what it
// read. Shared by the server and the parser's fuzz target, which drives it
// without a socket. Includes the HTTP library: for .cpp files of the server
// only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/http/parser_feed.hpp"
#include "base/http/server_limits.hpp"

namespace j8::http::detail {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The most the connection's read buffer holds. A chunk header with its
// extensions, and the whole trailer, must fit in it, so it bounds them; it is
// also below the field size at which the parser's field container throws.
inline std::size_t read_buffer_limit(const ServerLimits& l) { return l.max_head_bytes; }

inline void configure(Parser& p, const ServerLimits& l) {
  p.body_limit(boost::none);
  p.header_limit(static_cast<std::uint32_t>(l.max_head_bytes));
}

// The fields from position `from` on (the head's, or the trailer's after the
// head's `from` fields) against the field bounds; the problem, or nothing.
std::optional<std::string> check_fields(const Parser& p, std::size_t from, const ServerLimits& l);

// The status that answers a head the parser refused: 431 for one too large,
// else 400. Nothing for the ends of a connection (closed, reset, ended).
std::optional<unsigned> head_refusal_status(const boost::beast::error_code& ec);

// True when the error of a body read is the client's malformed request
// rather than a connection that went away.
bool is_malformed_body(const boost::beast::error_code& ec);

}  // namespace j8::http::detail
