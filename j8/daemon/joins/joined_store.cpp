/*
 * Keeps the record of joined computers in memory and in a file protected by an integrity tag.
 * Loading checks the file once, in steps; a file that fails any of them is moved aside with a
 * warning and the store starts empty. Changes are made on a copy of the map, which is saved first
 * and replaces the one in memory only if that succeeds. The map and the set of names forced to ask
 * share one mutex, and names are normalized before they are used as keys.
 */
#include "j8/daemon/joins/joined_store.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/security/policy.hpp"
#include "j8/daemon/joins/log_target.hpp"

namespace j8::daemon::joins {

namespace {

struct JoinedFile {
  device_records::JoinedMap joined;
  std::optional<std::string> integrity;
};

}  // namespace
}  // namespace j8::daemon::joins

// The specialization has to stand in a namespace that encloses the template, so the joins
// namespace is closed above and opened again below. A file without a tag still parses; load
// decides whether that is acceptable.
template <>
struct j8::json::Record<j8::daemon::joins::JoinedFile> {
  using T = j8::daemon::joins::JoinedFile;
  static constexpr std::string_view name = "JoinedFile";
  static constexpr auto members =
      std::make_tuple(field("joined", &T::joined), field("integrity", &T::integrity, defaulted, skip_none));
};

namespace j8::daemon::joins {

// Links, files over the size limit and read errors all give none, so the caller cannot tell them
// apart.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  try {
    return fs::read_state_file(path, fs::Links::refuse, kMaxJoinedFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<JoinedStore> JoinedStore::load(std::filesystem::path path,
                                               std::shared_ptr<const security::StateIntegrity> key) {
  auto store = std::make_shared<JoinedStore>(path, key);
  std::error_code ec;
  // Looks at the path itself, not at a link's target, so a dangling link is not mistaken for a
  // missing file and goes on to the checks below.
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return store;
  if (std::filesystem::is_regular_file(st)) {
    auto size = std::filesystem::file_size(path, ec);
    // Checked ahead of the read, which has the same limit, so that the warning can name the size
    // as the reason.
    if (!ec && size > kMaxJoinedFileBytes) {
      log::error(kLog, "{} is too large; ignoring it (every computer reads as needing setup)", path.string());
      store->refuse_file("it is too large: it was changed outside J8");
      return store;
    }
  }
  if (auto why = fs::check_private_path_if_exists(path)) {
    log::error(kLog, "{} is not trusted ({}); ignoring it (every computer reads as needing setup)", path.string(),
               *why);
    store->refuse_file(fmt::format("it is not trusted ({})", *why));
    return store;
  }
  JoinedFile file;
  try {
    auto text = read_regular_file(path);
    // Thrown into the handler below, so an unreadable file and malformed JSON are refused in the
    // same way.
    if (!text) throw Error("unreadable");
    file = json::from_json<JoinedFile>(*text);
  } catch (const std::exception&) {
    store->refuse_file("it is unreadable: it was changed outside J8");
    return store;
  }
  // Without a key the tag is not checked and the entries are taken as parsed; such a store cannot
  // save.
  if (key) {
    if (!file.integrity) {
      store->refuse_file("it has no integrity tag: it was written outside J8");
      return store;
    }
    // The tag covers the entries written out again in the form save uses, not the bytes of the
    // file, so a difference in layout alone does not break it.
    if (!security::verify_integrity_tag(*key, kJoinedTagLabel, device_records::joined_json(file.joined),
                                        *file.integrity)) {
      store->refuse_file("its integrity tag does not match: it was changed outside J8");
      return store;
    }
  }
  store->map_ = std::move(file.joined);
  return store;
}

// Takes no lock: it runs during load, before the store is handed to anyone.
void JoinedStore::refuse_file(std::string reason) {
  // Read once at start: there is no earlier state to keep.
  warnings_.push({security::integrity_warning_time_now(), std::move(reason), security::move_aside(path_), "joined",
                  path_.string()},
                 "every computer reads as needing setup until it joins again");
  map_.clear();
}

// Held in memory only and not part of the file. A successful set_trust for the name clears it.
void JoinedStore::force_ask(std::string_view name) {
  std::lock_guard lock(mu_);
  forced_ask_.insert(security::normalize_caller_name(name));
}

bool JoinedStore::forced_ask(std::string_view name) {
  std::lock_guard lock(mu_);
  return forced_ask_.contains(security::normalize_caller_name(name));
}

// Returns a copy, so the entry stays usable after the lock is released.
std::optional<Joined> JoinedStore::get(std::string_view name) {
  std::string n = security::normalize_caller_name(name);
  std::lock_guard lock(mu_);
  auto it = map_.find(n);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// The name alone is not enough: the stable id must match too, and an empty one never matches, even
// against a record whose id is empty. get takes the lock, so none is held here.
std::optional<Joined> JoinedStore::find_for_caller(std::string_view name, std::string_view stable_id) {
  if (stable_id.empty()) return std::nullopt;
  auto e = get(name);
  if (!e || e->stable_id != stable_id) return std::nullopt;
  return e;
}

std::vector<std::pair<std::string, Joined>> JoinedStore::list() {
  std::lock_guard lock(mu_);
  return {map_.begin(), map_.end()};
}

// The entry under `name` itself is not counted, so a computer that joins again with the same
// fingerprint does not collide with its own record.
bool JoinedStore::fingerprint_in_use(std::string_view fingerprint, std::string_view name) {
  std::string n = security::normalize_caller_name(name);
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : map_) {
    if (k != n && v.approver_fingerprint == fingerprint) return true;
  }
  return false;
}

// Returns the error text, or none once the file is written. insert, restore and set_trust call it
// with the mutex held, so saves follow one another in the order of the changes.
std::optional<std::string> JoinedStore::save(const device_records::JoinedMap& entries) {
  if (!key_) return "the record of joined computers is only written by the J8 daemon";
  JoinedFile f{entries, security::integrity_tag(*key_, kJoinedTagLabel, device_records::joined_json(entries))};
  try {
    fs::write_state_file(path_, json::write_pretty(json::to_value(f)));
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return std::nullopt;
}

std::optional<std::string> JoinedStore::insert(std::string_view name, std::string stable_id, std::string fingerprint,
                                               device_records::JoinTrust trust) {
  std::string n = security::normalize_caller_name(name);
  std::lock_guard lock(mu_);
  // The limit applies to new names only; a computer already recorded can be replaced while the
  // record is full.
  if (!map_.contains(n) && map_.size() >= kMaxJoinedEntries) {
    return fmt::format("at most {} computers can be recorded as joined", kMaxJoinedEntries);
  }
  auto copy = map_;
  copy[n] = Joined{std::move(stable_id), std::move(fingerprint), trust};
  // On failure the map in memory is unchanged and still agrees with the last successful load or
  // save.
  if (auto err = save(copy)) return err;
  map_ = std::move(copy);
  return std::nullopt;
}

// Puts back what a name had before an insert; no previous entry means the name is removed. The
// entry limit is not checked here.
std::optional<std::string> JoinedStore::restore(std::string_view name, const std::optional<Joined>& previous) {
  std::string n = security::normalize_caller_name(name);
  std::lock_guard lock(mu_);
  auto copy = map_;
  if (previous) {
    copy[n] = *previous;
  } else {
    copy.erase(n);
  }
  if (auto err = save(copy)) return err;
  map_ = std::move(copy);
  return std::nullopt;
}

// False means no record matches, text means saving failed, true means the trust is stored.
std::variant<bool, std::string> JoinedStore::set_trust(std::string_view name, std::string_view stable_id,
                                                       device_records::JoinTrust trust) {
  std::string n = security::normalize_caller_name(name);
  std::lock_guard lock(mu_);
  auto it = map_.find(n);
  // The id is compared so that the trust of a different computer now recorded under this name is
  // not changed.
  if (it == map_.end() || it->second.stable_id != stable_id) return false;
  auto copy = map_;
  copy[n].trust = trust;
  if (auto err = save(copy)) return *err;
  map_ = std::move(copy);
  // Cleared only after the save, so a failed save leaves the name forced to ask.
  forced_ask_.erase(n);
  return true;
}

}  // namespace j8::daemon::joins
