/*
 * Keeps a set of destination paths in memory and mirrors it to a record file, if one is set. Each
 * public call locks mu_ and loads the record before touching the set, since a save writes the
 * whole set and would otherwise erase entries from an earlier run.
 */
#include "j8/daemon/files/held_partials.hpp"

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"
#include "base/records/files.hpp"

namespace j8::daemon::files {

namespace {
constexpr std::string_view kLog = "j8::daemon::files";
}

void HeldPartials::load_locked() {
  if (loaded_) return;
  // Set before reading, so a record that is missing, unreadable or of another version is not tried
  // again and the set starts empty.
  loaded_ = true;
  if (record_.empty()) return;
  try {
    auto text = j8::fs::read_state_file(record_, j8::fs::Links::refuse, 16u << 20);
    if (!text) return;
    auto held = json::from_json<records::HeldUploads>(*text);
    if (held.v != 1) return;
    paths_.insert(held.paths.begin(), held.paths.end());
  } catch (const std::exception& e) {
    // Rewritten at the next change; what it listed waits for the 7-day sweep.
    log::warn(kLog, "ignoring {}: {}", record_.string(), error_chain(e));
  }
}

void HeldPartials::save_locked() {
  if (record_.empty()) return;
  records::HeldUploads held;
  held.paths.assign(paths_.begin(), paths_.end());
  try {
    j8::fs::write_state_file(record_, json::to_json(held));
  } catch (const std::exception& e) {
    log::warn(kLog, "cannot save {}: {}", record_.string(), error_chain(e));
  }
}

void HeldPartials::add(const std::filesystem::path& dest) {
  std::lock_guard lock(mu_);
  load_locked();
  // Normalised text makes /a/b/../c and /a/c one entry; a repeated add changes nothing and writes
  // nothing.
  if (paths_.insert(dest.lexically_normal().string()).second) save_locked();
}

void HeldPartials::drop(const std::filesystem::path& dest) {
  std::lock_guard lock(mu_);
  load_locked();
  if (paths_.erase(dest.lexically_normal().string()) > 0) save_locked();
}

std::vector<std::filesystem::path> HeldPartials::listed() {
  std::lock_guard lock(mu_);
  load_locked();
  return {paths_.begin(), paths_.end()};
}

}  // namespace j8::daemon::files
