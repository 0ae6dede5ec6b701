// Moving a keystore entry to a new service name without ever losing the
// secret: write and read back before the old entry is deleted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace j8::client {

// The keystore as three operations; each throws its failure.
struct KeystoreOps {
  std::function<std::optional<std::string>(const std::string& service, const std::string& user)> read;
  std::function<void(const std::string& service, const std::string& user, const std::string& secret)> write;
  std::function<void(const std::string& service, const std::string& user)> remove;  // missing is no failure
};

enum class RenameKind { neither, only_new, migrated, old_removed, new_won, old_kept, write_failed, verify_failed, new_unreadable };
std::string_view rename_kind_name(RenameKind k);  // "neither", "only-new", ...
bool rename_kind_ok(RenameKind k);                 // kinds up to new-won

struct RenameOutcome {
  std::optional<std::string> secret;
  std::optional<std::string> note;
  RenameKind kind = RenameKind::neither;
};

// Writes `secret` under the new service, checks it, removes the old entry.
// A failed removal is returned as a warning text.
std::optional<std::string> keystore_replace(const KeystoreOps& ks, const std::string& old_service,
                                            const std::string& new_service, const std::string& user,
                                            const std::string& secret);
RenameOutcome keystore_rename(const KeystoreOps& ks, const std::string& old_service, const std::string& new_service,
                              const std::string& user);

}  // namespace j8::client
