/*
 * Reads, writes and deletes an agent account's key through the keystore it was given. A keystore
 * exception leaves as a j8::Error that names the service and the account id but not the key, with
 * the first exception nested inside so that the cause can still be printed.
 */
#include "j8/daemon/agents/key_store.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace j8::daemon::agents {

std::optional<std::string> AgentKeyStore::get(std::string_view id) const {
  try {
    return keystore_->read(kAgentKeyService, id);
  } catch (const std::exception&) {
    std::throw_with_nested(j8::Error(fmt::format("reading {}/{} from the OS keystore", kAgentKeyService, id)));
  }
}

void AgentKeyStore::set(std::string_view id, std::string_view key) const {
  try {
    keystore_->write(kAgentKeyService, id, key);
  } catch (const std::exception&) {
    std::throw_with_nested(j8::Error(fmt::format("saving {}/{} in the OS keystore", kAgentKeyService, id)));
  }
}

void AgentKeyStore::remove(std::string_view id) const {
  try {
    keystore_->remove(kAgentKeyService, id);
  } catch (const std::exception&) {
    std::throw_with_nested(j8::Error(fmt::format("deleting {}/{} from the OS keystore", kAgentKeyService, id)));
  }
}

}  // namespace j8::daemon::agents
