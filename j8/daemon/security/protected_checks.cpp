#include "j8/daemon/security/protected_checks.hpp"

#include <fmt/format.h>

#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::security {

std::optional<std::string> protected_check(const ProtectedPaths& list, bool exempt, const std::filesystem::path& path,
                                           bool full_read) {
  if (exempt) return std::nullopt;
  std::optional<std::string_view> reason =
      full_read ? list.read_refusal(path) : protected_file_kind(path_compare_key(path.string()));
  if (!reason) return std::nullopt;
  return std::string(*reason);
}

namespace {
// The part of `member` below `target`, or all of it when it is not below.
std::filesystem::path below(const std::filesystem::path& target, const std::filesystem::path& member) {
  auto t = target.begin();
  auto m = member.begin();
  for (; t != target.end(); ++t, ++m) {
    if (t->empty()) continue;  // a trailing separator of the target
    if (m == member.end() || *t != *m) return member;
  }
  std::filesystem::path rest;
  for (; m != member.end(); ++m) rest /= *m;
  return rest;
}
}  // namespace

std::optional<std::string> bundle_member_check(const std::filesystem::path& target, const ProtectedPaths& list,
                                               bool exempt, const std::filesystem::path& member,
                                               ComponentCheck component_check) {
  for (const auto& c : below(target, member)) {
    if (c.empty() || c == ".") continue;
    if (c == ".." || c == "/" || c.has_root_directory()) return "only plain names are accepted inside a bundle";
    if (component_check) {
      if (auto m = component_check(c.native())) return m;
    }
  }
  if (exempt) return std::nullopt;
  WriteVerdict v = list.write_refusal(member);
  // Files that run code later pass here; the approval gate weighs them.
  if (v.kind != WriteKind::protected_) return std::nullopt;
  return fmt::format("this would write {}; other devices may not change it with a file transfer, whatever the policy says",
                     v.reason);
}

ProtectedPathError::ProtectedPathError(std::string_view reason)
    : std::system_error(std::make_error_code(std::errc::permission_denied)),
      text_(fmt::format("protected path: {}", reason)) {}

std::optional<ProtectedPathError> protected_read_error(const ProtectedPaths& list, bool exempt,
                                                       const std::filesystem::path& path) {
  if (exempt) return std::nullopt;
  if (auto reason = list.read_refusal(path)) return ProtectedPathError(*reason);
  return std::nullopt;
}

}  // namespace j8::daemon::security
