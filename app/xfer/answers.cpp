// How the app reads a daemon's refusal and names a transfer's failure; the
// one part of the transfers that decodes what another computer sends.
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/xfer/xfer.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::xfer {

namespace json = boost::json;

namespace {

// Gives null when `v` is no object, the member is absent or it is not a string. The pointer leads
// into `v`, so it holds only while `v` is left alone.
const json::string* string_member(const json::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const json::value* m = v.get_object().if_contains(name);
  return m && m->is_string() ? &m->get_string() : nullptr;
}

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // Takes one lead byte, then its continuation bytes (10xxxxxx), so the cut never falls inside a
    // character: "é" is C3 A9 and counts once while `i` moves by two.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

TransferError TransferError::other(std::string code, std::string message) {
  return TransferError{ErrorKind::other, std::move(code), std::move(message), nullptr, 0};
}
TransferError TransferError::local_io(std::string message) {
  return TransferError{ErrorKind::local_io, "local_io", std::move(message), nullptr, 0};
}
// Of the four makers only this one fills `body` and `status`; the others leave null and 0.
TransferError TransferError::answered(std::string code, std::string message, json::value body, unsigned status) {
  return TransferError{ErrorKind::answered, std::move(code), std::move(message), std::move(body), status};
}
TransferError TransferError::connection(std::string kind, std::string message) {
  return TransferError{ErrorKind::connection, std::move(kind), std::move(message), nullptr, 0};
}

std::optional<std::pair<std::string, std::string>> TransferError::code_and_message() const {
  switch (kind) {
    case ErrorKind::cancelled:
      return std::nullopt;
    case ErrorKind::answered: {
      // A refusal whose body has "integrity_failed": true is reported as a checksum mismatch but
      // keeps the daemon's message. A flag of another type, such as the string "true", is ignored.
      const json::value* flag = body.is_object() ? body.get_object().if_contains("integrity_failed") : nullptr;
      if (flag && flag->is_bool() && flag->get_bool()) return std::pair{std::string("checksum_mismatch"), message};
      return std::pair{code, message};
    }
    case ErrorKind::checksum_mismatch:
      return std::pair{std::string("checksum_mismatch"), message};
    case ErrorKind::changed:
      return std::pair{std::string("changed"),
                       std::string("the file changed on the other machine while it was being transferred; run it again")};
    case ErrorKind::local_io:
      return std::pair{std::string("local_io"), message};
    case ErrorKind::connection:
    case ErrorKind::other:
      return std::pair{code, message};
  }
  // Covers a kind that no case above returned for.
  return std::pair{code, message};
}

// The base class is built first, so `e` is read for the text before it is moved into `error_`.
TransferFailed::TransferFailed(TransferError e) : j8::Error(e.code + ": " + e.message), error_(std::move(e)) {}

// Builds the failure from whatever came back, readable or not. A 503 with a body that is not JSON
// gets a null body, the code "http_503" and the raw text as its message; a JSON "error" or
// "message" string replaces its own fallback independently of the other.
TransferError answered_error(unsigned status, std::string_view raw) {
  boost::system::error_code ec;
  json::value body = json::parse(raw, ec);
  if (ec) body = nullptr;
  std::string code = fmt::format("http_{}", status);
  if (auto* c = string_member(body, "error")) code = std::string(*c);
  std::string message;
  if (auto* m = string_member(body, "message")) {
    message = std::string(*m);
  } else {
    // The raw bytes are made valid UTF-8 first, because the cut to 200 characters counts on it.
    // Text of nothing but white space counts as no message.
    std::string text = first_chars(text::to_valid_utf8(raw), 200);
    if (!text::trim_white_space(text).empty()) message = std::move(text);
    else message = fmt::format("j8d answered {}", status);
  }
  // `code` and `message` are copies by now, so moving `body` away does not disturb them.
  return TransferError::answered(std::move(code), std::move(message), std::move(body), status);
}

bool is_relay_only(const TransferError& e) { return e.kind == ErrorKind::answered && e.code == "relay_only"; }

bool is_integrity_failure(const TransferError& e) {
  if (e.kind == ErrorKind::checksum_mismatch) return true;
  if (e.kind != ErrorKind::answered || !e.body.is_object()) return false;
  const json::value* flag = e.body.get_object().if_contains("integrity_failed");
  return flag && flag->is_bool() && flag->get_bool();
}

// Two signs count: the code "not_found" with "upload session" in the message, or a "missing"
// member in the body, whatever its value and whatever the code.
bool is_upload_session_missing(const TransferError& e) {
  if (e.kind != ErrorKind::answered) return false;
  if (e.code == "not_found" && e.message.find("upload session") != std::string::npos) return true;
  return e.body.is_object() && e.body.get_object().contains("missing");
}

// A lost connection may be tried again, and so may an answer of 500 or above, or "busy" with any
// status. A 404 "not_found" is final.
bool is_retryable(const TransferError& e) {
  if (e.kind == ErrorKind::connection) return true;
  return e.kind == ErrorKind::answered && (e.status >= 500 || e.code == "busy");
}

}  // namespace j8::app::xfer
