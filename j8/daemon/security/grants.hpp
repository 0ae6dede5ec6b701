// Short-lived grants: transfer grants after an approved request about a path,
// and resume grants for long-lived connections that dropped by accident.
// Thread-safe; each operation holds its lock for its whole (short) run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace j8::daemon::security {

using SteadyClock = std::chrono::steady_clock;

enum class GrantKind : std::uint8_t { read = 0, folder = 1, tree = 2 };

struct TransferGrant {
  std::string caller;
  std::filesystem::path path;
  GrantKind kind = GrantKind::read;
  SteadyClock::time_point expires;
};

// Paths compared component by component: "/a//b/" and "/a/./b" are "/a/b";
// ".." is a component like any other.
bool same_grant_path(const std::filesystem::path& a, const std::filesystem::path& b);

class TransferGrants {
 public:
  static constexpr std::size_t kMax = 256;
  static constexpr std::chrono::seconds kLifetime{600};
  // Drops expired grants and an earlier grant of the same caller, path and
  // kind; at the limit the oldest goes.
  void add(std::string caller, std::filesystem::path path, GrantKind kind, SteadyClock::time_point now = SteadyClock::now());
  // Removes the grants whose caller has the same normal form.
  void revoke_caller(std::string_view caller);
  void clear();
  std::vector<TransferGrant> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<TransferGrant> grants_;
};

class ResumeGrants {
 public:
  static constexpr std::chrono::seconds kLifetime{300};
  void remember(std::string caller, std::string what, SteadyClock::time_point now = SteadyClock::now());
  // Removes the pair's grant; true when it was fresh.
  bool take(const std::string& caller, const std::string& what, SteadyClock::time_point now = SteadyClock::now());
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, SteadyClock::time_point> grants_;
};

// How many entries of the two sources answer to `name` (trimmed, ASCII case
// ignored, other bytes exact; empty names never count).
std::size_t count_name_matches(const std::vector<std::string>& first, const std::vector<std::string>& second,
                               std::string_view name);

}  // namespace j8::daemon::security
