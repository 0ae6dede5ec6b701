/*
 * Reads policy.json, checks its tag, and keeps the result in force as an immutable Policy behind a
 * shared pointer. load() builds the store; after that snapshot() and in_force() re-read a changed
 * file, looking about once a second, and look_at_file() puts a good one in force. Edits go through
 * swap_in() and then save(), with restore() when the save fails. mu_ guards the policy, the time
 * of the last look and the file time, while a generation number tells threads when the policy they
 * kept is out of date.
 */
#include "j8/daemon/security/policy_store.hpp"

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"
#include "base/crypto/integrity.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/security/log_targets.hpp"
#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::security {

namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);
using crypto::kPolicyTagLabel;

// Numbers of the policies put in force, in every store: a thread's kept
// policy is never taken for another store's.
std::uint64_t next_generation() {
  // The first number handed out is 1, so the 0 in a thread's fresh Seen never matches a store and
  // forces a first fetch.
  static std::atomic<std::uint64_t> n{0};
  return n.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t steady_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

PolicyFailed failed(std::string message) { return {std::make_exception_ptr(Error(std::move(message)))}; }

// Runs f and turns its exception, with the context added, into a PolicyFailed. Success is a
// PolicyFailed whose error is null, so callers must test .error before returning it.
template <class F>
PolicyFailed failed_with(std::string context, F&& f) {
  try {
    with_context(std::move(context), std::forward<F>(f));
  } catch (...) {
    return {std::current_exception()};
  }
  return {};
}

std::string file_body(const Policy& p, const std::string& tag) {
  // The tag is computed over serialize(), not over this indented text, so it is added as an extra
  // member afterwards and taken out again on reading.
  boost::json::object o = json::to_value(p).as_object();
  o["integrity"] = tag;
  return json::write_pretty(boost::json::value(std::move(o)));
}

}  // namespace

PolicyRead read_policy_file(const std::filesystem::path& path, const StateIntegrity* key, bool key_is_new) {
  // Not followed: a link (also a dangling one) or a FIFO in its place is
  // refused with a reason rather than read, waited on or taken as missing.
  std::optional<std::string> read;
  try {
    // Its errors name the file.
    read = fs::read_state_file(path, fs::Links::refuse, kMaxPolicyFileBytes);
  } catch (...) {
    return PolicyFailed{std::current_exception()};
  }
  if (!read) return PolicyAbsent{};
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (auto why = fs::check_private_path_if_exists(path)) {
    return failed(fmt::format("{} is not trusted: {}", path.string(), *why));
  }
  std::string text = std::move(*read);
  boost::json::value doc;
  if (auto f = failed_with(fmt::format("parsing {}", path.string()), [&] { doc = boost::json::parse(text); }); f.error) {
    return f;
  }
  // The tag is removed from the document before decoding, as it is no part of the policy. A value
  // that is not a string counts as no tag.
  std::optional<std::string> stored;
  if (auto* o = doc.if_object()) {
    if (auto it = o->find("integrity"); it != o->end()) {
      if (it->value().is_string()) stored = std::string(it->value().as_string());
      o->erase(it);
    }
  }
  Policy policy;
  if (auto f = failed_with(fmt::format("parsing {}", path.string()), [&] { policy = json::from_value<Policy>(doc); });
      f.error) {
    return f;
  }
  policy.normalize();
  if (auto m = policy.validate()) return failed(fmt::format("{}: {}", path.string(), *m));
  bool rewrite = false;
  if (key) {
    // The tag is checked over the normalized policy but before migrate() below: a migrated version
    // 1 policy would serialize differently from the one that was tagged.
    std::string body = policy.serialize();
    if (!stored) {
      // With a key made at this start no earlier tag can exist, so an untagged file is accepted
      // and rewritten to gain one. With an older key it is refused.
      if (!key_is_new) return PolicyUntrusted{"it has no integrity tag: it was written outside J8"};
      rewrite = true;
    } else if (!verify_integrity_tag(*key, kPolicyTagLabel, body, *stored)) {
      return PolicyUntrusted{"its integrity tag does not match: it was changed outside J8"};
    }
  }
  if (policy.migrate()) rewrite = true;
  return PolicyLoaded{std::move(policy), mtime, rewrite};
}

PolicyStore::PolicyStore(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key, Policy p,
                         std::optional<FileTime> mtime)
    : path_(std::move(path)), key_(std::move(key)), policy_(std::make_shared<const Policy>(std::move(p))),
      last_look_(std::chrono::steady_clock::now()), generation_(next_generation()),
      next_look_ms_(steady_ms(last_look_ + kLookEvery)), mtime_(mtime) {}

std::unique_ptr<PolicyStore> PolicyStore::load(std::filesystem::path path, std::shared_ptr<const StateIntegrity> key) {
  // key is still needed for the constructor, so only a raw pointer is lent here.
  PolicyRead r = read_policy_file(path, key.get(), key && key->created);
  Policy policy = Policy::defaults();
  std::optional<FileTime> mtime;
  // Only a loaded policy that needs no rewrite leaves the disk alone. Absent, failed and untrusted
  // files all end with the defaults being saved.
  bool save = true;
  std::optional<IntegrityWarning> warning;
  if (auto* l = std::get_if<PolicyLoaded>(&r)) {
    policy = std::move(l->policy);
    mtime = l->mtime;
    save = l->rewrite;
  } else if (auto* f = std::get_if<PolicyFailed>(&r)) {
    log::error(kPolicyLog, "policy file unusable, falling back to defaults: {}", error_chain(f->error));
    std::error_code ec;
    auto corrupt = path;
    // policy.json becomes policy.json.corrupt, since the extension .json is what gets replaced. A
    // failed rename is ignored and start goes on with the defaults.
    corrupt.replace_extension("json.corrupt");
    std::filesystem::rename(path, corrupt, ec);
  } else if (auto* u = std::get_if<PolicyUntrusted>(&r)) {
    warning = IntegrityWarning{integrity_warning_time_now(), u->reason, move_aside(path), "policy", path.string()};
  }
  std::unique_ptr<PolicyStore> store(new PolicyStore(std::move(path), std::move(key), std::move(policy), mtime));
  // At start there is no earlier state: the defaults are what applies.
  if (warning) store->warnings_.push(std::move(*warning), "the default policy applies until one is saved from J8");
  if (save) store->save();
  return store;
}

// Reads the file again under the exclusive lock if its time changed. write_back asks the caller to
// save() once the lock is gone, because save() takes mu_ itself and would deadlock here.
void PolicyStore::look_at_file(bool& write_back) {
  std::unique_lock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (now - last_look_ < kLookEvery) return;  // another caller looked meanwhile
  last_look_ = now;
  next_look_ms_.store(steady_ms(now + kLookEvery), std::memory_order_relaxed);
  auto mtime = mtime_of(path_);
  // Any different time counts, an older one too. A missing file leaves the policy in force as it
  // is.
  if (!mtime || mtime == mtime_) return;
  // The key no longer counts as new here, so an untagged file is refused even if the key was
  // created at this start.
  PolicyRead r = read_policy_file(path_, key_.get(), false);
  if (auto* l = std::get_if<PolicyLoaded>(&r)) {
    log::info(kPolicyLog, "policy reloaded from {}", path_.string());
    policy_ = std::make_shared<const Policy>(std::move(l->policy));
    generation_.store(next_generation(), std::memory_order_release);
    mtime_ = l->mtime;
    write_back = l->rewrite;
  } else if (auto* f = std::get_if<PolicyFailed>(&r)) {
    log::error(kPolicyLog, "ignoring invalid policy edit: {}", error_chain(f->error));
    // Remembering the bad file's time makes it reported once rather than at every look; the file
    // itself stays in place.
    mtime_ = mtime;
  } else if (auto* u = std::get_if<PolicyUntrusted>(&r)) {
    warnings_.push({integrity_warning_time_now(), u->reason, move_aside(path_), "policy", path_.string()});
    write_back = true;
  }
}

std::shared_ptr<const Policy> PolicyStore::snapshot() {
  {
    std::shared_lock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (now - last_look_ < kLookEvery || now < last_look_) return policy_;
  }
  bool write_back = false;
  look_at_file(write_back);
  std::shared_ptr<const Policy> now;
  {
    std::shared_lock lock(mu_);
    now = policy_;
  }
  if (write_back) {
    try {
      save();
    } catch (const std::exception& e) {
      log::error(kPolicyLog, "could not write the policy back after refusing an outside edit: {}", error_chain(e));
    }
  }
  // This was fetched before the write, so a failed save does not affect what the caller gets.
  return now;
}

const Policy& PolicyStore::in_force() {
  struct Seen {
    std::uint64_t generation = 0;
    std::shared_ptr<const Policy> policy;
  };
  // One slot per thread serves all stores, which works because numbers are never shared between
  // them: with store A at 7 and B at 8, switching from A to B sees 7 != 8 and fetches again.
  thread_local Seen seen;
  // The coarse clock lags the precise one: the file is looked at a tick
  // later at most.
  const bool look = async::coarse_now_ms() >= next_look_ms_.load(std::memory_order_relaxed);
  if (look) (void)snapshot();
  if (look || seen.generation != generation_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mu_);
    seen.policy = policy_;
    // Writers change the policy and its number under the exclusive lock, so the two read here
    // belong together.
    seen.generation = generation_.load(std::memory_order_relaxed);
  }
  return *seen.policy;
}

void PolicyStore::save() {
  std::shared_ptr<const Policy> p;
  {
    // Only the pointer is taken under the lock, so readers are not held up by the disk write.
    std::shared_lock lock(mu_);
    p = policy_;
  }
  if (!key_) throw Error("only the J8 daemon writes the policy; change it with `j8 policy` (through the daemon)");
  std::string tag = integrity_tag(*key_, kPolicyTagLabel, p->serialize());
  fs::write_state_file(path_, file_body(*p, tag));
  // The time of the store's own write is recorded; otherwise the next look would take it for an
  // outside change.
  auto mtime = mtime_of(path_);
  std::unique_lock lock(mu_);
  mtime_ = mtime;
  last_look_ = std::chrono::steady_clock::now();
  next_look_ms_.store(steady_ms(last_look_ + kLookEvery), std::memory_order_relaxed);
}

std::shared_ptr<const Policy> PolicyStore::swap_in(Policy p) {
  auto next = std::make_shared<const Policy>(std::move(p));
  std::unique_lock lock(mu_);
  generation_.store(next_generation(), std::memory_order_release);
  // The old policy goes back to the caller, which hands it to save_or_internal() for a possible
  // restore().
  return std::exchange(policy_, std::move(next));
}

void PolicyStore::restore(std::shared_ptr<const Policy> p) {
  std::unique_lock lock(mu_);
  policy_ = std::move(p);
  // The old policy gets a fresh number, not its former one: if 5 was replaced by 6 and the save
  // failed, threads that kept 6 must see 7 and fetch again.
  generation_.store(next_generation(), std::memory_order_release);
}

void PolicyStore::save_or_internal(std::shared_ptr<const Policy> previous) {
  try {
    save();
  } catch (const std::exception& e) {
    restore(std::move(previous));
    throw ApiError::internal("saving policy: " + error_chain(e));
  }
}

}  // namespace j8::daemon::security
