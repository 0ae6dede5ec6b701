// Where agent accounts keep their API keys: the OS keystore, one entry per
// account under the service "j8-agent-account" with the account id as the
// user name. No state of its own; the keystore orders calls on one entry.
// Every call blocks on the keystore.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keystore.hpp"

namespace j8::daemon::agents {

inline constexpr std::string_view kAgentKeyService = "j8-agent-account";

class AgentKeyStore {
 public:
  explicit AgentKeyStore(std::shared_ptr<platform::Keystore> keystore) : keystore_(std::move(keystore)) {}

  // The key, or nothing when there is no entry. Throws j8::Error
  // "reading j8-agent-account/<id> from the OS keystore" with the cause.
  std::optional<std::string> get(std::string_view id) const;
  // Stores or replaces the key. Throws "saving j8-agent-account/<id> in the
  // OS keystore" with the cause.
  void set(std::string_view id, std::string_view key) const;
  // Removes the entry; a missing one counts as removed. Throws "deleting
  // j8-agent-account/<id> from the OS keystore" with the cause.
  void remove(std::string_view id) const;

 private:
  std::shared_ptr<platform::Keystore> keystore_;
};

}  // namespace j8::daemon::agents
