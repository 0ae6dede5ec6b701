/*
 * Keeps the map from normalized device names to stable node ids in memory and mirrors it to a JSON
 * state file. Lookups and changes normalize the name first, then work under the mutex; changes end
 * in save_locked, which rewrites the whole file. bind_for_join and rebind_if_bound_to restore the
 * old entry when that write fails, while overrides_suspended, forget and replace_all keep their
 * change in memory regardless.
 */
#include "j8/daemon/approvals/bindings.hpp"

#include <optional>

#include <boost/json/parse.hpp>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/security/policy.hpp"
#include "j8/daemon/approvals/log_targets.hpp"

namespace j8::daemon::approvals {

namespace {

std::string norm(std::string_view name) { return security::normalize_caller_name(name); }

std::map<std::string, std::string> read_map(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::optional<std::string> text;
  try {
    text = fs::read_state_file(path);
  } catch (const std::exception& e) {
    log::error(kPolicyLog, "{}; device bindings start empty", error_chain(e));
    return out;
  }
  // Having no stored text is not logged, unlike a read that throws.
  if (!text) return out;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& [k, val] : v.as_object()) {
    // One value that is not a string discards the whole file, not just that entry:
    // {"a":"n1","b":2} gives an empty map.
    if (!val.is_string()) return {};
    out[std::string(k)] = std::string(val.as_string());
  }
  return out;
}

}  // namespace

bool is_exempt_device_name(std::string_view n) noexcept {
  constexpr std::string_view prefix = "connect:";
  // The length test fixes 8 + 64 = 72 characters, so the loop sees exactly 64 digits. Upper-case
  // hex fails, which is why callers pass the normalized name.
  if (n.size() != prefix.size() + 64 || !n.starts_with(prefix)) return false;
  for (char c : n.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

CallerBindings CallerBindings::load(std::filesystem::path path) {
  CallerBindings b(path);
  // Checked before reading, so the contents of a file that fails the check never reach the map.
  if (auto why = fs::check_private_path_if_exists(path)) {
    log::error(kPolicyLog, "{} is not trusted ({}); device bindings start empty", path.string(), *why);
    return b;
  }
  b.map_ = read_map(path);
  return b;
}

bool CallerBindings::overrides_suspended(std::string_view name, std::string_view stable_id, bool has_overrides) {
  // These cases return before the lock and bind nothing: a name without overrides, or a caller
  // without a stable id, leaves the map as it was.
  if (!has_overrides || stable_id.empty()) return false;
  std::string n = norm(name);
  if (is_exempt_device_name(n)) return false;
  std::lock_guard lock(mu_);
  auto it = map_.find(n);
  if (it == map_.end()) {
    // The first node seen under a name with overrides owns them.
    map_.emplace(n, std::string(stable_id));
    // The result is ignored: if the write fails, the binding still holds in memory until the
    // process ends.
    save_locked();
    return false;
  }
  if (it->second == stable_id) return false;
  log::warn(kPolicyLog,
            "the device name {} now belongs to another node ({}, bound to {}); its policy overrides are suspended "
            "until the policy is changed on this machine",
            n, stable_id, it->second);
  return true;
}

std::optional<std::string> CallerBindings::bound_node(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(norm(name));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void CallerBindings::forget(std::string_view name) {
  std::lock_guard lock(mu_);
  if (map_.erase(norm(name)) > 0) save_locked();
}

// Works as a compare-and-set. With the name bound to n1, joining as n2 succeeds only when expected
// is n1 and returns {true, n1}; with no expected id, or n3, it returns {false, n1}. An unbound
// name is bound only when no id is expected.
JoinBinding CallerBindings::bind_for_join(std::string_view name, std::string_view stable_id,
                                          const std::optional<std::string>& expected) {
  std::string n = norm(name);
  std::lock_guard lock(mu_);
  auto it = map_.find(n);
  if (it == map_.end()) {
    if (expected) return {false, std::nullopt};
    map_.emplace(n, std::string(stable_id));
    if (save_locked()) return {true, std::nullopt};
    map_.erase(n);
    return {false, std::nullopt};
  }
  std::string previous = it->second;
  // A node that already holds the name passes whatever expected says.
  if (previous != stable_id && (!expected || previous != *expected)) return {false, previous};
  it->second = std::string(stable_id);
  if (save_locked()) return {true, previous};
  // Undoes the change so that memory does not claim a binding the file lacks.
  map_[n] = previous;
  return {false, previous};
}

RebindResult CallerBindings::rebind_if_bound_to(std::string_view name, std::string_view expected,
                                                const std::optional<std::string>& new_id) {
  std::string n = norm(name);
  std::lock_guard lock(mu_);
  auto it = map_.find(n);
  if (it == map_.end() || it->second != expected) return RebindResult::unchanged;
  // Copied first, because both branches below destroy the old value.
  std::string previous = it->second;
  if (new_id) {
    it->second = *new_id;
  } else {
    map_.erase(it);
  }
  if (save_locked()) return RebindResult::changed;
  // Restored by key, not through the iterator, which the erase has invalidated when new_id is
  // empty.
  map_[n] = previous;
  return RebindResult::save_failed;
}

void CallerBindings::replace_all(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::lock_guard lock(mu_);
  map_.clear();
  for (const auto& [name, id] : pairs) {
    // A pair with an empty id leaves its name unbound, and when two names normalize alike the
    // later pair wins.
    if (!id.empty()) map_[norm(name)] = id;
  }
  save_locked();
}

bool CallerBindings::save() {
  std::lock_guard lock(mu_);
  return save_locked();
}

// The caller must hold mu_. It is not recursive, so methods that already hold it call this and not
// save(). Encoding finishes before the file is touched, so an encoding failure leaves the old file
// in place.
bool CallerBindings::save_locked() {
  std::string text;
  try {
    boost::json::object o;
    for (const auto& [k, v] : map_) o[k] = v;
    text = json::write_pretty(boost::json::value(std::move(o)));
  } catch (const std::exception& e) {
    log::error(kPolicyLog, "could not encode device bindings: {}", e.what());
    return false;
  }
  try {
    fs::write_state_file(path_, text);
  } catch (...) {
    log::error(kPolicyLog, "could not save {}: {}", path_.string(), error_chain(std::current_exception()));
    return false;
  }
  return true;
}

}  // namespace j8::daemon::approvals
