/*
 * Builds an answer's head as one string: status line, the handler's fields, then the connection
 * and length fields that this code decides itself. Both entry points end in response_head, which
 * takes the body's length from its caller and never looks at the body.
 */
#include "base/http/response_head.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/ascii.hpp"

namespace j8::http {
namespace {

// Must stay sorted by status, because reason_phrase searches it by halves.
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
  auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                             [](const auto& e, unsigned s) { return e.first < s; });
  // The search stops at the first entry not below `status`, which may be another one: 418 lands on
  // 421. Past the last entry there is nothing to read, so the end is tested first.
  if (it != std::end(kReasons) && it->first == status) return it->second;
  return "<unknown-status>";
}

// Counts `body` alone, not `shared_body` or a stream; for bytes held elsewhere, call response_head
// with their length.
std::string whole_body_head(const Response& res, unsigned version, bool keep_alive) {
  return response_head(res, version, keep_alive, res.body.size());
}

std::string response_head(const Response& res, unsigned version, bool keep_alive, std::uint64_t body_length) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reason_phrase(res.status);
  out += "\r\n";
  for (const auto& [name, value] : res.headers.fields()) {
    // These three are written below from the arguments. A copy from the handler could contradict
    // them, and a transfer-encoding would make the client read the body by another framing than
    // its length.
    if (text::ascii_iequals(name, "content-length") || text::ascii_iequals(name, "transfer-encoding") ||
        text::ascii_iequals(name, "connection")) {
      continue;
    }
    out += name;
    out += ": ";
    // Marks where the value starts, so the loop rewrites only this value and leaves the line
    // breaks already written as they are. Each byte is replaced by itself: "a\r\nb" goes out with
    // two spaces.
    std::size_t at = out.size();
    out += value;
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
  }
  // `version` is 10 for HTTP/1.0, which closes by default, while 1.1 keeps the connection open.
  // The field is written only where the answer departs from that default.
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  // Written even for a length of 0, so the client knows where the body ends on a connection that
  // stays open. The empty line after it closes the head.
  out += "Content-Length: ";
  out += std::to_string(body_length);
  out += "\r\n\r\n";
  return out;
}

}  // namespace j8::http
