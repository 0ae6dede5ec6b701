// The one failure type of the account client: nine kinds, each with the
// text it shows. Refusals that protect the person are Trust.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace j8::z8uze {

enum class NetErrorKind : std::uint8_t {
  Network,
  NotSignedIn,
  Trust,
  RootChanged,
  Unavailable,
  Invalid,
  Io,
  Json,
  Server,
};

class NetError : public j8::Error {
 public:
  static NetError network(std::string description);
  static NetError not_signed_in();
  static NetError trust(std::string message);
  // A Trust refusal whose answer to the person holds a secret (this
  // computer's pairing code): what() and message() give `message`, which
  // says where to find it, and only person_message() gives `for_person`.
  // Logs and audit records take the former.
  static NetError trust_with_secret(std::string message, std::string for_person);
  static NetError root_changed(std::string pinned, std::string server_says);
  static NetError unavailable(std::string message);
  static NetError invalid(std::string message);
  static NetError io(std::string description);
  static NetError json(std::string description);
  static NetError server(std::uint16_t status, std::string code, std::string message);

  NetErrorKind kind() const noexcept { return kind_; }
  // The kind's own message: for Trust without the "trust verification
  // failed: " prefix, for Server the service's `message`.
  const std::string& message() const noexcept { return message_; }
  // The message as the person asking is shown it.
  const std::string& person_message() const noexcept { return for_person_.empty() ? message_ : for_person_; }
  std::uint16_t status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

  bool is_server(std::uint16_t status) const noexcept { return kind_ == NetErrorKind::Server && status_ == status; }

 private:
  NetError(NetErrorKind kind, std::string text, std::string message, std::uint16_t status = 0, std::string code = {});
  NetErrorKind kind_;
  std::string message_;
  std::uint16_t status_ = 0;
  std::string code_;
  std::string for_person_;
};

}  // namespace j8::z8uze
