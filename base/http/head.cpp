/*
 * Builds HTTP/1.x heads as strings and does no I/O. Each writer puts down a start line, passes the
 * caller's fields through append_field, adds the framing and connection lines it decides itself,
 * and closes with the blank line. Answers with a known length share append_response_head, while
 * streamed, switching and request heads each filter the fields by their own rule. No state is kept
 * between calls.
 */
#include "base/http/head.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text/ascii.hpp"

namespace j8::http {
namespace {

// Must stay sorted by status, because reason_phrase searches it by bisection; an entry out of
// order could make itself or its neighbours unfindable.
constexpr std::pair<unsigned, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {444, "Connection Closed Without Response"},
    {451, "Unavailable For Legal Reasons"},
    {499, "Client Closed Request"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {599, "Network Connect Timeout Error"},
};

}  // namespace

std::string_view reason_phrase(unsigned status) noexcept {
  // Finds the first entry not below the status, which need not be equal: 418 lands on 421 and so
  // gets the placeholder. 600 lands past the last entry, hence the end test before the
  // dereference.
  auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                             [](const auto& e, unsigned s) { return e.first < s; });
  if (it != std::end(kReasons) && it->first == status) return it->second;
  return "<unknown-status>";
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // Marks where the value begins, so that the scan leaves alone the line ends already in `out`
  // from earlier fields.
  std::size_t at = out.size();
  out += value;
  for (std::size_t i = at; i < out.size(); ++i) {
    // Replaced one for one, so the length holds during the loop: "a\r\nb" becomes "a", two spaces,
    // "b". Left in, a line break would let a value start a field of its own or end the head early.
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

namespace {

void append_status_line(std::string& out, unsigned version, unsigned status) {
  // Any version other than 10 is written as HTTP/1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
}

// The fields append_response_head writes itself. A copy from the answer beside them could state a
// second length or a contrary connection fate.
bool is_framing(std::string_view name) {
  return text::ascii_iequals(name, "content-length") || text::ascii_iequals(name, "transfer-encoding") ||
         text::ascii_iequals(name, "connection");
}

// Writes only a departure from the version's default: HTTP/1.0 closes unless told otherwise,
// HTTP/1.1 stays open. So 10 without keep_alive and 11 with it both add nothing.
void append_connection(std::string& out, unsigned version, bool keep_alive) {
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
}

}  // namespace

namespace {

// Appends without clearing, so callers pass an empty string. The length is written even when it is
// 0, since on a kept connection the client needs it to know where the answer ends.
void append_response_head(std::string& out, const Response& res, unsigned version, bool keep_alive,
                          std::uint64_t body_length) {
  append_status_line(out, version, res.status);
  for (const auto& [name, value] : res.headers.fields()) {
    if (!is_framing(name)) append_field(out, name, value);
  }
  append_connection(out, version, keep_alive);
  out += "Content-Length: ";
  out += std::to_string(body_length);
  out += "\r\n\r\n";
}

}  // namespace

std::string whole_body_head(const Response& res, unsigned version, bool keep_alive) {
  return response_head(res, version, keep_alive, res.body_bytes().size());
}

void write_whole_body_head(std::string& out, const Response& res, unsigned version, bool keep_alive) {
  // The buffer may still hold an earlier head, which would otherwise go out in front of this one.
  out.clear();
  append_response_head(out, res, version, keep_alive, res.body_bytes().size());
}

std::string response_head(const Response& res, unsigned version, bool keep_alive, std::uint64_t body_length) {
  std::string out;
  out.reserve(256);
  append_response_head(out, res, version, keep_alive, body_length);
  return out;
}

std::string streamed_head(const Response& res, unsigned version, bool keep_alive, bool chunked) {
  std::string out;
  out.reserve(256);
  append_status_line(out, version, res.status);
  for (const auto& [name, value] : res.headers.fields()) {
    // Narrower than is_framing: content-length passes, so an answer that knows its streamed size
    // can still declare it.
    if (!text::ascii_iequals(name, "transfer-encoding") && !text::ascii_iequals(name, "connection")) {
      append_field(out, name, value);
    }
  }
  // With neither this line nor a content-length, the client can tell the body's end only by the
  // connection closing.
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  append_connection(out, version, keep_alive);
  out += "\r\n";
  return out;
}

void append_chunk(std::string& out, std::string_view bytes) {
  // The size is in hexadecimal: 26 bytes give "1a". Empty `bytes` give "0\r\n\r\n", which ends the
  // body, so an empty piece must not be passed while more is to come.
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", bytes.size());
  out += bytes;
  out += "\r\n";
}

std::string switching_head(const Response& res, unsigned version) {
  std::string out;
  // The status is 101 whatever `res.status` holds. No field is filtered below, because the
  // handshake's own connection field has to reach the client.
  append_status_line(out, version, 101);
  for (const auto& [name, value] : res.headers.fields()) append_field(out, name, value);
  out += "\r\n";
  return out;
}

std::string request_head(std::string_view method, std::string_view target, std::string_view host,
                         const Headers& fields, BodyFraming body) {
  std::string out;
  out.reserve(256);
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  append_field(out, "host", host);
  for (const auto& [name, value] : fields.fields()) {
    // Skipped so that the head carries one host and one framing, those given as arguments, even if
    // `fields` was copied from another request.
    if (text::ascii_iequals(name, "host") || text::ascii_iequals(name, "content-length") ||
        text::ascii_iequals(name, "transfer-encoding")) {
      continue;
    }
    append_field(out, name, value);
  }
  switch (body.kind) {
    case BodyFraming::Kind::length:
      // A length of 0 still writes the field, unlike `none`, which writes nothing.
      out += "content-length: " + std::to_string(body.length) + "\r\n";
      break;
    case BodyFraming::Kind::chunked:
      out += "transfer-encoding: chunked\r\n";
      break;
    case BodyFraming::Kind::none:
      break;
  }
  out += "\r\n";
  return out;
}

}  // namespace j8::http
