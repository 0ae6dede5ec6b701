// The daemon's one PolicyStore: the policy in force in memory, and alone the
// writer of policy.json (with its integrity tag). Outside edits are refused,
// moved aside, and the last good policy is written back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "j8/daemon/security/integrity.hpp"
#include "j8/daemon/security/policy.hpp"

namespace j8::daemon::security {

inline constexpr std::string_view kPolicyFileName = "policy.json";
inline constexpr std::uint64_t kMaxPolicyFileBytes = 1'048'576;

using FileTime = std::filesystem::file_time_type;

struct PolicyAbsent {};
struct PolicyLoaded {
  Policy policy;
  FileTime mtime;
  bool rewrite = false;
};
struct PolicyUntrusted {
  std::string reason;
};
struct PolicyFailed {
  std::exception_ptr error;  // j8::Error with its causes
};
using PolicyRead = std::variant<PolicyAbsent, PolicyLoaded, PolicyUntrusted, PolicyFailed>;

// `key` null: nothing is checked (a reader that cannot write). `key_is_new`
// overrides key->created.
PolicyRead read_policy_file(const std::filesystem::path& path, const StateIntegrity* key, bool key_is_new);

class PolicyStore {
 public:
  // At daemon start. `key` may be null (read-only use); the store keeps it.
  // Throws when the first save fails.
  static std::unique_ptr<PolicyStore> load(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key);

  // The policy in force, after looking (at most once a second) for a
  // changed file. Thread-safe; never throws. A snapshot is never changed:
  // an edit puts a new one in force.
  std::shared_ptr<const Policy> snapshot();
  // The snapshot, read without taking a share of it: this thread keeps the
  // one it last saw while the policy in force stays the same. For every
  // request's checks, where a share taken and dropped costs two counter
  // updates that each processor's cache passes to the others. Valid until
  // this thread's next call; not to be kept across a suspension.
  const Policy& in_force();
  // A copy of the snapshot.
  Policy current() { return *snapshot(); }

  // Writes the cached policy. Throws j8::Error.
  void save();

  // Runs `edit(Policy&)` on a copy of the policy in force, one edit at a
  // time. An edit refuses by throwing (for example ApiError::bad_request with
  // the message of a Policy edit): nothing changes and the exception passes
  // through. Otherwise the copy is put in force and saved; a failed save
  // restores the previous policy and throws ApiError::internal("saving
  // policy: <chain>"). Returns what the edit returned.
  template <class Edit>
  auto update(Edit&& edit) -> decltype(edit(std::declval<Policy&>()));

  // Runs `edit(Policy&)` on a copy of the policy in force and puts it in
  // force without saving, one edit at a time: for taking grants away when
  // the disk refuses. It lasts until the file is next read (a change of the
  // file, or the next start). `edit` must not throw.
  template <class Edit>
  void update_in_memory(Edit&& edit) noexcept;

  IntegrityWarnings& warnings() { return warnings_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  PolicyStore(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key, Policy p,
              std::optional<FileTime> mtime);
  void look_at_file(bool& write_back);
  std::shared_ptr<const Policy> swap_in(Policy p);
  void restore(std::shared_ptr<const Policy> p);
  void save_or_internal(std::shared_ptr<const Policy> previous);

  std::filesystem::path path_;
  std::shared_ptr<const StateIntegrity> key_;
  IntegrityWarnings warnings_;
  std::mutex update_mu_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Policy> policy_;
  std::chrono::steady_clock::time_point last_look_;
  // Guarded by mu_ when written: the policy in force's number, unique
  // across stores, and when (coarse monotonic ms) the file is looked at
  // next.
  std::atomic<std::uint64_t> generation_;
  std::atomic<std::int64_t> next_look_ms_;
  std::optional<FileTime> mtime_;
};

template <class Edit>
auto PolicyStore::update(Edit&& edit) -> decltype(edit(std::declval<Policy&>())) {
  std::lock_guard update_lock(update_mu_);
  Policy copy = current();
  using R = decltype(edit(copy));
  if constexpr (std::is_void_v<R>) {
    edit(copy);
    save_or_internal(swap_in(std::move(copy)));
  } else {
    R result = edit(copy);
    save_or_internal(swap_in(std::move(copy)));
    return result;
  }
}

template <class Edit>
void PolicyStore::update_in_memory(Edit&& edit) noexcept {
  std::lock_guard update_lock(update_mu_);
  Policy copy = *snapshot();
  edit(copy);
  swap_in(std::move(copy));
}

}  // namespace j8::daemon::security
