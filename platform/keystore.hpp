// The operating system's credential store: one secret per (service, user).
// On Linux the Secret Service (through libsecret's secret-tool) when one
// answers; tests use a map.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace j8::platform {

// The store cannot be used at all (none installed, none answering).
class KeystoreUnavailable : public j8::Error {
 public:
  using j8::Error::Error;
};

class Keystore {
 public:
  virtual ~Keystore() = default;
  // The stored secret, or nothing when there is no entry. Blocking. Throws
  // KeystoreUnavailable when the store cannot be reached.
  virtual std::optional<std::string> read(std::string_view service, std::string_view user) = 0;
  // Stores (replaces) the secret. Blocking. Throws j8::Error (or
  // KeystoreUnavailable) on failure.
  virtual void write(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // Removes the entry; no entry is not a failure. Blocking. Throws j8::Error
  // (or KeystoreUnavailable) on failure.
  virtual void remove(std::string_view service, std::string_view user);
};

// The Secret Service through `secret-tool`; unavailable when the program is
// missing or no service answers within a few seconds.
std::unique_ptr<Keystore> system_keystore();

// Always unavailable, with the given reason.
std::unique_ptr<Keystore> unavailable_keystore(std::string reason);

// In memory; for tests.
std::unique_ptr<Keystore> memory_keystore();

}  // namespace j8::platform
