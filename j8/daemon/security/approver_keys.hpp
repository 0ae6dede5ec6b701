// approvers.json: the Ed25519 public keys of the person's other devices whose
// signed decisions may approve requests here. Written only by the daemon,
// under an integrity tag; an outside edit is refused and moved aside.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "j8/daemon/security/integrity.hpp"

namespace j8::daemon::security {

inline constexpr std::string_view kApproversFileName = "approvers.json";
inline constexpr std::size_t kMaxApproverKeys = 16;
inline constexpr std::uint64_t kMaxApproversFileBytes = 262'144;
inline constexpr std::size_t kMaxUsedApprovals = 4096;

struct ApproverKey {
  std::string pubkey;  // standard base64 with padding of the 32-byte key
  std::string label;
  std::string added_at;                  // RFC 3339 UTC, whole seconds, Z
  std::optional<std::string> device_id;  // unpadded base64url; left out when absent
  bool operator==(const ApproverKey&) const = default;
};

struct ApproversFile {
  std::vector<ApproverKey> keys;
  std::optional<std::string> integrity;
};

struct ApproverKeyInfo {
  std::string fingerprint;  // 16 lowercase hex digits
  std::string pubkey;
  std::string label;
  std::string added_at;
  std::optional<std::string> device_id;
};

// The tagged body: compact JSON of {"keys":[...]} without `integrity`.
std::string write_approvers_json(const std::vector<ApproverKey>& keys);

// A standard-base64 Ed25519 public key (trimmed), or the refusal text.
std::variant<std::array<std::uint8_t, 32>, std::string> parse_public_key(std::string_view text);
// 1 to 64 characters, no control characters; nothing or the refusal text.
std::optional<std::string> validate_approver_label(std::string_view label);

struct ApproverLoad {
  std::vector<ApproverKey> keys;
  std::optional<std::filesystem::file_time_type> mtime;
  bool write_back = false;
  bool refused = false;
};

class ApproverKeys {
 public:
  // `key` may be null (a process that cannot write).
  static std::unique_ptr<ApproverKeys> open(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key);

  static ApproverLoad load(const std::filesystem::path& path, const StateIntegrity* key, bool key_is_new,
                           IntegrityWarnings& warnings);

  // The keys in force (the file looked at no more than every 0.5 s).
  std::vector<ApproverKey> current();
  std::vector<ApproverKeyInfo> snapshot();
  std::optional<ApproverKeyInfo> find(std::string_view device_id);
  // Throws j8::Error.
  void save(std::vector<ApproverKey> keys);

  ApproverKeyInfo add(std::string_view pubkey_text, std::string_view label);
  ApproverKeyInfo add_owner(std::string_view device_id, std::string_view device_name);
  bool remove(std::string_view fingerprint_or_key);

  IntegrityWarnings& warnings() { return warnings_; }

 private:
  ApproverKeys(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key);
  std::filesystem::path path_;
  std::shared_ptr<const StateIntegrity> key_;
  IntegrityWarnings warnings_;
  std::shared_mutex mu_;
  std::vector<ApproverKey> keys_;
  std::chrono::steady_clock::time_point last_check_;
  std::optional<std::filesystem::file_time_type> mtime_;
};

ApproverKeyInfo approver_key_info(const ApproverKey& k);

}  // namespace j8::daemon::security

template <>
struct j8::json::Record<j8::daemon::security::ApproverKey> {
  using T = j8::daemon::security::ApproverKey;
  static constexpr std::string_view name = "ApproverKey";
  static constexpr auto members =
      std::make_tuple(field("pubkey", &T::pubkey), field("label", &T::label), field("added_at", &T::added_at),
                      field("device_id", &T::device_id, skip_none));
};

template <>
struct j8::json::Record<j8::daemon::security::ApproversFile> {
  using T = j8::daemon::security::ApproversFile;
  static constexpr std::string_view name = "ApproversFile";
  static constexpr auto members = std::make_tuple(field("keys", &T::keys, defaulted_in_object),
                                                  field("integrity", &T::integrity, skip_none));
};

template <>
struct j8::json::Record<j8::daemon::security::ApproverKeyInfo> {
  using T = j8::daemon::security::ApproverKeyInfo;
  static constexpr std::string_view name = "ApproverKeyInfo";
  static constexpr auto members =
      std::make_tuple(field("fingerprint", &T::fingerprint), field("pubkey", &T::pubkey), field("label", &T::label),
                      field("added_at", &T::added_at), field("device_id", &T::device_id));
};
