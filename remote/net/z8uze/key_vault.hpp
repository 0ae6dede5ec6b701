// Where the account's secrets are sealed: the operating system's key vault.
// On Linux that is the Secret Service (through the platform keystore); the
// sealed bundle lives in the vault itself, so no blob goes into the state
// file. Without a usable vault the secrets stay in the owner-only state file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keystore.hpp"

namespace j8::z8uze {

class KeyVault {
 public:
  virtual ~KeyVault() = default;
  virtual std::string kind() const = 0;
  virtual bool available() = 0;
  // The blob to keep beside the entry, or nothing when the vault keeps the
  // data itself. Throws NetError.
  virtual std::optional<std::string> seal(std::string_view id, std::string_view data) = 0;
  // The sealed data, or nothing when there is none. Throws NetError.
  virtual std::optional<std::string> open(std::string_view id, const std::optional<std::string>& blob) = 0;
  virtual void remove(std::string_view id, const std::optional<std::string>& blob) = 0;
};

inline constexpr std::string_view kSecretServiceKind = "secret-service";
inline constexpr std::string_view kKeystoreService = "j8";

// A vault over a keystore: one entry per device id ("z8uze:<id>").
std::shared_ptr<KeyVault> keystore_vault(std::shared_ptr<platform::Keystore> keystore,
                                         std::string kind = std::string(kSecretServiceKind));

// The vault the client uses: the Secret Service when it answers, nothing
// otherwise or when J8_ACCOUNT_KEYS is "file".
std::shared_ptr<KeyVault> open_key_vault();

// The vault's kind, or "file (keyring not accepting the keys; retrying)".
std::string key_storage_text(const std::optional<std::string>& kind);

}  // namespace j8::z8uze
