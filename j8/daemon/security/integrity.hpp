// Integrity of the security files (policy.json, approvers.json, joined.json):
// the per-user state integrity key, the tag check, moving a refused file
// aside and the warnings such a refusal leaves.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace j8::platform {
class Keystore;
}

namespace j8::daemon::security {

enum class KeySource : std::uint8_t { Keystore, File };
std::string_view key_source_name(KeySource s) noexcept;

inline constexpr std::string_view kIntegrityKeyService = "j8-state-integrity";
inline constexpr std::string_view kIntegrityKeyUser = "v1";
inline constexpr std::string_view kIntegrityKeyFile = "integrity.key";

// The HMAC key shared, read-only, by every security-file store.
struct StateIntegrity {
  KeySource source = KeySource::File;
  bool created = false;  // made during this start: untagged files are accepted and tagged
  std::array<std::uint8_t, 32> key{};

  // From the keystore, else `integrity.key` in `data_dir`. Blocking. Throws
  // j8::Error when the file is damaged or not private, or cannot be written;
  // that stops the daemon's start.
  static StateIntegrity key_for(const std::filesystem::path& data_dir, platform::Keystore& keystore);

  // "Keystore" or "File", with " (new: existing state files are signed now)".
  std::string describe() const;
};

// 64 lowercase hex digits of HMAC-SHA256(key, label "\n" body).
std::string integrity_tag(const StateIntegrity& key, std::string_view label, std::string_view body);
// Exact, constant-time text comparison (an uppercase tag does not match).
bool verify_integrity_tag(const StateIntegrity& key, std::string_view label, std::string_view body,
                          std::string_view stored);

// Renames the file to "<name>.tampered" beside it, replacing an earlier one.
// The new path, or "(could not move it: <system error>)". Never throws.
std::string move_aside(const std::filesystem::path& path);

struct IntegrityWarning {
  std::string time;  // RFC 3339 UTC, offset written "+00:00"
  std::string reason;
  std::string moved_to;
  std::string kind;  // "policy", "approvers" or "joined"
  std::string path;  // the refused file's own
};

// Now as IntegrityWarning::time wants it.
std::string integrity_warning_time_now();

// One per security-file store: the 32 most recent refusals, oldest first.
// Thread-safe; each call holds the lock only to copy or append.
class IntegrityWarnings {
 public:
  static constexpr std::size_t kCapacity = 32;
  // Logs "<kind> file refused: <reason> (moved to <where>); the last good
  // state stays in force" and records the warning.
  // Logs the refusal with `outcome`, what applies instead, and keeps it.
  void push(IntegrityWarning w, std::string_view outcome = "the last good state stays in force");
  std::vector<IntegrityWarning> recent() const;
  // Takes every warning out, leaving the list empty (each is reported once).
  std::vector<IntegrityWarning> take_all();
  // Every refusal since start, reported or not, and the latest with its
  // place in the order of all stores' refusals.
  struct Tally {
    std::size_t count = 0;
    std::optional<IntegrityWarning> last;
    std::uint64_t last_order = 0;
  };
  Tally tally() const;

 private:
  mutable std::mutex mu_;
  std::vector<IntegrityWarning> list_;
  Tally tally_;
};

}  // namespace j8::daemon::security
