/*
 * Builds the display text of a connect error once, at construction, from its kind, a carried text
 * and two numbers, so what() only hands out a stored string. The retry decision in is_permanent()
 * uses the kind, status and carried text instead, so rewording a display text does not change it.
 */
#include "remote/shared/j8-connect/error.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace j8::connect {

const char* role_name(SessionRole role) {
  return role == SessionRole::Client ? "Client" : "Machine";
}

ConnectError ConnectError::version_mismatch(std::uint16_t theirs, std::uint16_t ours) {
  return {Kind::VersionMismatch, {}, theirs, ours};
}

ConnectError ConnectError::relay_refused(std::uint16_t status, std::string text) {
  return {Kind::RelayRefused, std::move(text), status};
}

// What a and b hold depends on the kind: their and our version, or the HTTP status in a alone. The
// body reads detail_ because detail has already been moved from.
ConnectError::ConnectError(Kind kind, std::string detail, std::uint16_t a, std::uint16_t b)
    : kind_(kind), detail_(std::move(detail)), a_(a), b_(b) {
  switch (kind_) {
    case Kind::Noise: text_ = "noise: " + detail_; break;
    case Kind::Decrypt: text_ = "decryption failed"; break;
    case Kind::Protocol: text_ = "protocol: " + detail_; break;
    case Kind::VersionMismatch:
      text_ = fmt::format(
          "the other device speaks R8 Aririre protocol version {}, this one speaks {}: update J8 on both",
          a_, b_);
      break;
    case Kind::NotApproved: text_ = "peer is not an approved device of this account"; break;
    case Kind::RelayRefused: text_ = fmt::format("relay refused: HTTP {} {}", a_, detail_); break;
    case Kind::Network: text_ = "network: " + detail_; break;
    case Kind::Auth: text_ = "auth: " + detail_; break;
    case Kind::TimedOut: text_ = "timed out"; break;
    case Kind::Closed: text_ = "closed"; break;
    case Kind::Mux: text_ = "mux: " + detail_; break;
  }
}

bool ConnectError::is_permanent() const {
  if (kind_ == Kind::NotApproved) return true;
  if (kind_ != Kind::RelayRefused) return false;
  if (a_ != 401 && a_ != 403 && a_ != 404) return false;
  // The whole text must match: 401 with "session_revoked" is permanent, 500 with the same text is
  // not.
  static constexpr std::array<std::string_view, 5> kPermanent = {
      "no_such_machine", "no_such_account", "session_revoked", "device_not_approved",
      "unknown_or_revoked_device"};
  for (auto t : kPermanent)
    if (detail_ == t) return true;
  return false;
}

}  // namespace j8::connect
