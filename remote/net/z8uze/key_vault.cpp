/*
 * Wraps a platform keystore as a KeyVault and decides whether a vault is used at all.
 * open_key_vault hands out a vault only after a probe read went through; a null result tells the
 * caller to do without one. Keystore exceptions leave as NetError: invalid when sealing fails,
 * unavailable when opening or removing fails.
 */
#include "remote/net/z8uze/key_vault.hpp"

#include <cstdlib>

#include "base/error/error.hpp"
#include "base/text/ascii.hpp"
#include "remote/net/z8uze/net_error.hpp"

namespace j8::z8uze {

namespace {

std::string entry_user(std::string_view id) { return "z8uze:" + std::string(id); }

class KeystoreVault final : public KeyVault {
 public:
  KeystoreVault(std::shared_ptr<platform::Keystore> keystore, std::string kind)
      : keystore_(std::move(keystore)), kind_(std::move(kind)) {}

  std::string kind() const override { return kind_; }

  bool available() override {
    try {
      // The value read is ignored. Just an exception counts as "not available", so the probe entry
      // does not have to hold anything.
      keystore_->read(kKeystoreService, "z8uze:probe");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::optional<std::string> seal(std::string_view id, std::string_view data) override {
    try {
      keystore_->write(kKeystoreService, entry_user(id), data);
    } catch (const std::exception& e) {
      throw NetError::invalid("the OS keychain did not take the account key (" + error_chain(e) + ")");
    }
    // The data now lives in the keystore, so there is no blob to keep, and open and remove ignore
    // their blob argument.
    return std::nullopt;
  }

  std::optional<std::string> open(std::string_view id, const std::optional<std::string>&) override {
    try {
      return keystore_->read(kKeystoreService, entry_user(id));
    } catch (const std::exception& e) {
      throw NetError::unavailable("the OS keychain cannot open the J8 account key (" + error_chain(e) + ")");
    }
  }

  void remove(std::string_view id, const std::optional<std::string>&) override {
    try {
      keystore_->remove(kKeystoreService, entry_user(id));
    } catch (const std::exception& e) {
      throw NetError::unavailable("the OS keychain did not remove the account key (" + error_chain(e) + ")");
    }
  }

 private:
  std::shared_ptr<platform::Keystore> keystore_;
  std::string kind_;
};

}  // namespace

std::shared_ptr<KeyVault> keystore_vault(std::shared_ptr<platform::Keystore> keystore, std::string kind) {
  return std::make_shared<KeystoreVault>(std::move(keystore), std::move(kind));
}

std::shared_ptr<KeyVault> open_key_vault() {
  const char* choice = std::getenv("J8_ACCOUNT_KEYS");
  // Tested before the keystore is touched, so choosing the file never causes a probe. The
  // comparison is case-sensitive.
  if (choice && text::trim_ascii(choice) == "file") return nullptr;
  auto vault = keystore_vault(std::shared_ptr<platform::Keystore>(platform::system_keystore()));
  if (!vault->available()) return nullptr;
  return vault;
}

std::string key_storage_text(const std::optional<std::string>& kind) {
  if (kind) return *kind;
  return "file (keyring not accepting the keys; retrying)";
}

}  // namespace j8::z8uze
