/*
 * Judges what the Beast parser has read or refused. One check holds the parsed fields to the
 * server's limits; the other two sort error codes into a client's bad message and a connection
 * that ended. None of them changes the parser.
 */
#include "base/http/request_parse.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace j8::http::detail {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

std::optional<std::string> check_fields(const Parser& p, std::size_t from, const ServerLimits& l) {
  std::size_t i = 0, count = 0, bytes = 0;
  for (const auto& f : p.get()) {
    if (i++ < from) continue;
    std::size_t size = f.name_string().size() + f.value().size();
    if (size > l.max_field_bytes) return fmt::format("a field is larger than {} bytes", l.max_field_bytes);
    // The 4 covers the ": " and the line break around each field: a 10-byte name with a 20-byte
    // value counts 34.
    bytes += size + 4;
    if (++count > l.max_fields) return fmt::format("more than {} fields", l.max_fields);
  }
  if (bytes > l.max_head_bytes) return fmt::format("the fields are larger than {} bytes", l.max_head_bytes);
  return std::nullopt;
}

std::optional<unsigned> head_refusal_status(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::shut_down || ec == asio::error::bad_descriptor ||
      ec == asio::error::not_connected || ec == boost::beast::error::timeout) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  // Beast's end_of_stream and partial_message share this category, so the tests above must come
  // first, or a closed connection would be answered 400.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return 400;
  return std::nullopt;
}

bool is_malformed_body(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more) {
    return false;
  }
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() ||
         ec == bhttp::error::buffer_overflow;
}

}  // namespace j8::http::detail
