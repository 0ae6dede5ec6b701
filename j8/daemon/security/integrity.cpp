/*
 * Finds or makes the 32-byte key that signs the state files, computes and checks tags with it,
 * renames refused files and keeps a record of the refusals. An existing key is preferred to a new
 * one, because files signed with the old key would fail the check under another. The OS keystore
 * is tried first, with a file in the data directory as the fallback. Each warning list has its own
 * mutex, while the order of refusals is counted across all lists.
 */
#include "j8/daemon/security/integrity.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/integrity.hpp"
#include "base/crypto/random.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/security/time_text.hpp"
#include "j8/daemon/security/log_targets.hpp"
#include "platform/keystore.hpp"

namespace j8::daemon::security {

namespace {

// White space around the text is ignored, so a trailing newline in the key file does no harm.
// Anything that does not decode to exactly 32 bytes gives nothing, and the caller decides whether
// that is fatal.
std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view text) {
  auto bytes = crypto::base64_decode(text::trim_white_space(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The view does not copy, so the text must outlive it.
crypto::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key of `integrity.key`; nothing when there is no such file.
std::optional<std::array<std::uint8_t, 32>> file_key(const std::filesystem::path& data_dir) {
  auto path = data_dir / kIntegrityKeyFile;
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(path, fs::Links::refuse, 4096);
  } catch (const std::exception& e) {
    // Never replaced when it cannot be read: the state files are signed with
    // it, and a new key would have them refused as tampered.
    throw Error(fmt::format("{}; J8's state files are signed with this key, so it is not replaced. Make it a regular "
                            "file that this account can read, or move it away to start over with a new key (the "
                            "policy and approver keys signed with the old one are then refused and set aside)",
                            error_chain(e)));
  }
  if (!text) return std::nullopt;
  // check_private_path() returns a reason when the path is not private and nothing when it is. A
  // key that decodes but lies in a file that is not private still ends in the throw below.
  if (!fs::check_private_path(path)) {
    if (auto key = decode_key(*text)) return key;
  }
  throw Error(fmt::format("{} is damaged or not private; refusing to trust J8's state files until it is removed",
                          path.string()));
}

// `created` is true only when no key file existed. A file that exists but cannot be used throws in
// file_key(), so it is never overwritten here.
StateIntegrity from_file(const std::filesystem::path& data_dir) {
  if (auto key = file_key(data_dir)) return StateIntegrity{KeySource::File, false, *key};
  StateIntegrity s{KeySource::File, true, crypto::random_array<32>()};
  // Saved before it is returned: if the write throws, no file gets signed with a key that the next
  // start could not find.
  fs::write_state_file(data_dir / kIntegrityKeyFile, crypto::base64_encode(s.key));
  return s;
}

}  // namespace

std::string_view key_source_name(KeySource s) noexcept { return s == KeySource::Keystore ? "Keystore" : "File"; }

std::string StateIntegrity::describe() const {
  std::string out(key_source_name(source));
  if (created) out += " (new: existing state files are signed now)";
  return out;
}

// The order is the keystore entry, then the key file, then a new key. A keystore that cannot be
// read leaves only the file, while a missing or damaged entry goes on to the file and can be
// replaced.
StateIntegrity StateIntegrity::key_for(const std::filesystem::path& data_dir, platform::Keystore& keystore) {
  std::optional<std::string> entry;
  try {
    entry = keystore.read(kIntegrityKeyService, kIntegrityKeyUser);
  } catch (const std::exception& e) {
    log::warn(kIntegrityLog, "OS keystore unavailable for the state integrity key ({}); using {} in the data dir",
              error_chain(e), kIntegrityKeyFile);
    // A key made here is picked up by a later start whose keystore works but has no entry: it
    // finds the file and copies its key over.
    return from_file(data_dir);
  }
  if (entry) {
    if (auto key = decode_key(*entry)) return StateIntegrity{KeySource::Keystore, false, *key};
  }
  // The key of starts without a keystore stays the key: the state files
  // are signed with it, and a new key would have the person's own policy,
  // approver keys and joins refused as tampered. The file stays too, for
  // a later start without a keystore.
  if (auto key = file_key(data_dir)) {
    try {
      keystore.write(kIntegrityKeyService, kIntegrityKeyUser, crypto::base64_encode(*key));
      log::info(kIntegrityLog, "state integrity key: kept the key of {} and stored it in the OS keystore",
                kIntegrityKeyFile);
      // `created` stays false although the keystore entry is new, because the key itself is older
      // and untagged files must not be accepted on its account.
      return StateIntegrity{KeySource::Keystore, false, *key};
    } catch (const std::exception& e) {
      log::warn(kIntegrityLog, "cannot save the state integrity key in the OS keystore ({}); using {} in the data dir",
                error_chain(e), kIntegrityKeyFile);
      // A failed save is not fatal, as the file still holds the same key.
      return StateIntegrity{KeySource::File, false, *key};
    }
  }
  // Reached only when there is no key file either, so there is no older key left to keep.
  if (entry) log::error(kIntegrityLog, "the state integrity key in the OS keystore is damaged; making a new one");
  StateIntegrity s{KeySource::Keystore, true, crypto::random_array<32>()};
  try {
    keystore.write(kIntegrityKeyService, kIntegrityKeyUser, crypto::base64_encode(s.key));
    return s;
  } catch (const std::exception& e) {
    log::warn(kIntegrityLog, "cannot save the state integrity key in the OS keystore ({}); using {} in the data dir",
              error_chain(e), kIntegrityKeyFile);
  }
  // The key that could not be saved is dropped, and from_file() makes and saves another.
  return from_file(data_dir);
}

// The label is part of what is signed, so the same body under another label has a different tag.
std::string integrity_tag(const StateIntegrity& key, std::string_view label, std::string_view body) {
  return crypto::integrity_tag_hex(key.key, label, view(body));
}

bool verify_integrity_tag(const StateIntegrity& key, std::string_view label, std::string_view body,
                          std::string_view stored) {
  return crypto::verify_integrity_tag(key.key, label, view(body), stored);
}

std::string move_aside(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto target = path.parent_path() / (name + ".tampered");
  std::error_code ec;
  // The error_code overload reports a failed rename as text, so the caller has something to put in
  // moved_to either way.
  std::filesystem::rename(path, target, ec);
  if (ec) return fmt::format("(could not move it: {})", os_error_text(ec));
  return target.string();
}

std::string integrity_warning_time_now() { return rfc3339_utc_offset(std::chrono::system_clock::now()); }

void IntegrityWarnings::push(IntegrityWarning w, std::string_view outcome) {
  log::error(kIntegrityLog, "{} file refused: {} (moved to {}); {}", w.kind, w.reason, w.moved_to, outcome);
  // Shared by all instances, so last_order values from different stores can be compared. It is
  // atomic because each store locks only its own mutex. The first refusal gets 1, which leaves 0
  // for none yet.
  static std::atomic<std::uint64_t> order{0};
  std::lock_guard lock(mu_);
  ++tally_.count;
  // Copied here because the warning is moved into the list below.
  tally_.last = w;
  tally_.last_order = ++order;
  // The 33rd warning pushes out the oldest, yet the tally then still counts 33.
  if (list_.size() >= kCapacity) list_.erase(list_.begin());
  list_.push_back(std::move(w));
}

IntegrityWarnings::Tally IntegrityWarnings::tally() const {
  std::lock_guard lock(mu_);
  return tally_;
}

std::vector<IntegrityWarning> IntegrityWarnings::recent() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::vector<IntegrityWarning> IntegrityWarnings::take_all() {
  std::lock_guard lock(mu_);
  // Only the list is emptied; the tally keeps its count and its latest refusal.
  return std::exchange(list_, {});
}

}  // namespace j8::daemon::security
