// The record of computers that joined this machine (joined.json): for each
// normalized computer name, the stable id of the computer that joined under
// it, the fingerprint of the approver key its join added and the trust it
// was given. A security file: tagged with the state integrity key and
// written only here. Loaded once at start; every change writes the whole
// file first and changes memory only once the write succeeded.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/device_records/machine.hpp"
#include "j8/daemon/security/integrity.hpp"

namespace j8::daemon::joins {

inline constexpr std::string_view kJoinedFileName = "joined.json";
inline constexpr std::string_view kJoinedTagLabel = "j8-joined-v1";
inline constexpr std::uint64_t kMaxJoinedFileBytes = 262'144;
inline constexpr std::size_t kMaxJoinedEntries = 256;

using Joined = device_records::Joined;

// A regular file of at most kMaxJoinedFileBytes, whole; none otherwise. It is
// opened without following a link and without blocking, so a FIFO planted at
// the name cannot hang the daemon.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

class JoinedStore {
 public:
  // Never fails: a refused file is moved aside with a warning and the
  // record starts empty. `key` null: nothing is checked and nothing can be
  // written.
  static std::shared_ptr<JoinedStore> load(std::filesystem::path path,
                                           std::shared_ptr<const security::StateIntegrity> key);

  std::optional<Joined> get(std::string_view name);
  // Only when the name's entry has exactly this (non-empty) stable id.
  std::optional<Joined> find_for_caller(std::string_view name, std::string_view stable_id);
  std::vector<std::pair<std::string, Joined>> list();
  // True when another name's entry holds this fingerprint.
  bool fingerprint_in_use(std::string_view fingerprint, std::string_view name);

  // Each returns the failure text, or none on success.
  std::optional<std::string> insert(std::string_view name, std::string stable_id, std::string fingerprint,
                                    device_records::JoinTrust trust);
  std::optional<std::string> restore(std::string_view name, const std::optional<Joined>& previous);
  // True when it changed and saved the entry; false when the name is not
  // recorded for this stable id; or the failure text.
  std::variant<bool, std::string> set_trust(std::string_view name, std::string_view stable_id,
                                            device_records::JoinTrust trust);

  // Marks a name to read as "ask" until its record is next saved.
  void force_ask(std::string_view name);
  bool forced_ask(std::string_view name);

  security::IntegrityWarnings& warnings() { return warnings_; }
  const std::filesystem::path& path() const { return path_; }

  JoinedStore(std::filesystem::path path, std::shared_ptr<const security::StateIntegrity> key)
      : path_(std::move(path)), key_(std::move(key)) {}

 private:
  std::optional<std::string> save(const device_records::JoinedMap& entries);
  void refuse_file(std::string reason);

  std::filesystem::path path_;
  std::shared_ptr<const security::StateIntegrity> key_;
  security::IntegrityWarnings warnings_;
  std::mutex mu_;
  device_records::JoinedMap map_;
  std::set<std::string> forced_ask_;
};

}  // namespace j8::daemon::joins
