/*
 * Keeps two in-memory stores of permissions that run out: a list of path grants held for ten
 * minutes, and a map of caller and subject pairs held for five. Adding to either sweeps out its
 * expired entries first, as no timer does it. Path grants are read through snapshot and may be
 * reused; take uses a resume grant up.
 */
#include "j8/daemon/security/grants.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "j8/daemon/security/policy.hpp"

namespace j8::daemon::security {

namespace {
// The components that name something: a trailing separator (an empty
// element) and "." after the first component say nothing.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p) {
    // A leading "." is kept, so "./a" and "a" are different paths while "a/." equals "a".
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}
}  // namespace

bool same_grant_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

void TransferGrants::add(std::string caller, std::filesystem::path path, GrantKind kind, SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(grants_, [&](const TransferGrant& g) { return g.expires <= now; });
  std::erase_if(grants_, [&](const TransferGrant& g) {
    return g.kind == kind && g.caller == caller && same_grant_path(g.path, path);
  });
  // A renewed grant was erased above and goes to the back, so the front is the oldest. At 256 one
  // leaves and the new one restores 256.
  if (grants_.size() >= kMax) grants_.erase(grants_.begin());
  grants_.push_back({std::move(caller), std::move(path), kind, now + kLifetime});
}

// Matches more loosely than add, which replaces a grant only for the exact same caller text.
void TransferGrants::revoke_caller(std::string_view caller) {
  std::string normal = normalize_caller_name(caller);
  std::lock_guard lock(mu_);
  std::erase_if(grants_, [&](const TransferGrant& g) { return normalize_caller_name(g.caller) == normal; });
}

void TransferGrants::clear() {
  std::lock_guard lock(mu_);
  grants_.clear();
}

// Grants that ran out since the last add are still in the copy, so compare expires before relying
// on one.
std::vector<TransferGrant> TransferGrants::snapshot() const {
  std::lock_guard lock(mu_);
  return grants_;
}

namespace {
// Fresh while under the lifetime; a clock reading before `since` counts as fresh.
bool fresh(SteadyClock::time_point since, SteadyClock::time_point now) {
  // With a lifetime of 300 seconds, 299 is fresh and 300 is not.
  return now < since || now - since < ResumeGrants::kLifetime;
}
}  // namespace

void ResumeGrants::remember(std::string caller, std::string what, SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(grants_, [&](const auto& entry) { return !fresh(entry.second, now); });
  grants_[{std::move(caller), std::move(what)}] = now;
}

bool ResumeGrants::take(const std::string& caller, const std::string& what, SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = grants_.find({caller, what});
  if (it == grants_.end()) return false;
  bool ok = fresh(it->second, now);
  // Erased even when stale, so a second take of the same pair fails until remember runs again.
  grants_.erase(it);
  return ok;
}

void ResumeGrants::clear() {
  std::lock_guard lock(mu_);
  grants_.clear();
}

std::size_t ResumeGrants::size() const {
  std::lock_guard lock(mu_);
  return grants_.size();
}

namespace {
bool same_name(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

// An entry found in both lists counts twice: "Pad " in one and "pad" in the other give 2 for
// "PAD".
std::size_t count_name_matches(const std::vector<std::string>& first, const std::vector<std::string>& second,
                               std::string_view name) {
  std::string_view wanted = text::trim_white_space(name);
  std::size_t n = 0;
  for (const auto& list : {&first, &second}) {
    for (const auto& entry : *list) n += same_name(text::trim_white_space(entry), wanted) ? 1 : 0;
  }
  return n;
}

}  // namespace j8::daemon::security
