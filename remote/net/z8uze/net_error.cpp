/*
 * Builds the account client's failures: every factory fixes a kind, composes the text for what()
 * and keeps the bare message beside it, so that callers can show either.
 */
#include "remote/net/z8uze/net_error.hpp"

#include <fmt/format.h>

namespace j8::z8uze {

NetError::NetError(NetErrorKind kind, std::string text, std::string message, std::uint16_t status, std::string code)
    : j8::Error(std::move(text)), kind_(kind), message_(std::move(message)), status_(status), code_(std::move(code)) {}

NetError NetError::network(std::string d) { return {NetErrorKind::Network, "network error: " + d, d}; }
NetError NetError::not_signed_in() { return {NetErrorKind::NotSignedIn, "not signed in", "not signed in"}; }
NetError NetError::trust(std::string m) { return {NetErrorKind::Trust, "trust verification failed: " + m, m}; }
// Goes through trust(), so what() and message() are built from m alone; for_person_ is set
// afterwards and enters no composed text.
NetError NetError::trust_with_secret(std::string m, std::string for_person) {
  NetError e = trust(std::move(m));
  e.for_person_ = std::move(for_person);
  return e;
}
// Reuses two fields: message() holds the pinned root and code() the root the server named. The
// text is formatted before both strings are moved away.
NetError NetError::root_changed(std::string pinned, std::string says) {
  auto text = fmt::format("account root changed (pinned {}, server says {}); refusing", pinned, says);
  return {NetErrorKind::RootChanged, std::move(text), std::move(pinned), 0, std::move(says)};
}
NetError NetError::unavailable(std::string m) { return {NetErrorKind::Unavailable, m, m}; }
NetError NetError::invalid(std::string m) { return {NetErrorKind::Invalid, m, m}; }
NetError NetError::io(std::string d) { return {NetErrorKind::Io, "io: " + d, d}; }
NetError NetError::json(std::string d) { return {NetErrorKind::Json, "json: " + d, d}; }
// An empty message still leaves its parentheses: 401 with "forbidden" gives "server error 401:
// forbidden ()".
NetError NetError::server(std::uint16_t status, std::string code, std::string message) {
  auto text = fmt::format("server error {}: {} ({})", status, code, message);
  return {NetErrorKind::Server, std::move(text), std::move(message), status, std::move(code)};
}

}  // namespace j8::z8uze
