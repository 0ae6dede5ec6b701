// The record of a join apply in progress ("join-apply.json"): written before
// the apply's first change and removed once the apply has finished or been
// rolled back. A start that finds it puts back what the interrupted apply may
// have changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/device_records/machine.hpp"
#include "base/device_records/policy.hpp"

namespace j8::daemon::joins {

struct JoinServices;

inline constexpr std::string_view kJournalFileName = "join-apply.json";

struct KeyRef {
  std::string pubkey;
  std::string label;
};

struct JoinJournal {
  std::string name;
  std::string stable_id;
  std::string fingerprint;
  std::optional<KeyRef> key_before;     // the same public key's entry before
  std::optional<KeyRef> replaced_key;   // the key of the computer the name had
  std::optional<device_records::Joined> record_before;
  std::optional<std::string> binding_before;
  // The name's overrides before, as the only caller of a policy.
  device_records::Policy overrides_before;
};

// Writes the journal atomically; throws j8::Error.
void write_journal(const std::filesystem::path& path, const JoinJournal& j);
void remove_journal(const std::filesystem::path& path);

// At start: when a journal is left, puts the name's key, binding, access rule
// and record back as they were, logs a warning and writes an audit record.
boost::asio::awaitable<void> recover_interrupted_join(std::shared_ptr<JoinServices> s);

}  // namespace j8::daemon::joins
