// ConnectError: the one error type of the connect stack, with fixed texts.
// Texts never carry data received from a peer, except the relay's refusal
// text (at most 64 characters) and framework descriptions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace j8::connect {

enum class SessionRole : std::uint8_t { Client, Machine };
const char* role_name(SessionRole role);

class ConnectError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    Noise,
    Decrypt,
    Protocol,
    VersionMismatch,
    NotApproved,
    RelayRefused,
    Network,
    Auth,
    TimedOut,
    Closed,
    Mux,
  };

  static ConnectError noise(std::string text) { return {Kind::Noise, std::move(text)}; }
  static ConnectError decrypt() { return {Kind::Decrypt, {}}; }
  static ConnectError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static ConnectError version_mismatch(std::uint16_t theirs, std::uint16_t ours);
  static ConnectError not_approved() { return {Kind::NotApproved, {}}; }
  static ConnectError relay_refused(std::uint16_t status, std::string text);
  static ConnectError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static ConnectError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static ConnectError timed_out() { return {Kind::TimedOut, {}}; }
  static ConnectError closed() { return {Kind::Closed, {}}; }
  static ConnectError mux(std::string text) { return {Kind::Mux, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text (protocol violation, network message, refusal text...).
  const std::string& detail() const { return detail_; }
  std::uint16_t status() const { return a_; }      // RelayRefused
  std::uint16_t theirs() const { return a_; }      // VersionMismatch
  std::uint16_t ours() const { return b_; }        // VersionMismatch
  // The display text.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  // Whether a redial loop should give up.
  bool is_permanent() const;

 private:
  ConnectError(Kind kind, std::string detail, std::uint16_t a = 0, std::uint16_t b = 0);
  Kind kind_;
  std::string detail_;
  std::uint16_t a_ = 0;
  std::uint16_t b_ = 0;
  std::string text_;
};

}  // namespace j8::connect
