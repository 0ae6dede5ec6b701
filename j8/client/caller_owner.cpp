/*
 * Tests in turn what a caller's profile shows and gives the reason for the first test that fails.
 * Tagged nodes are turned down before the logins are compared, since such a node stands for no
 * person.
 */
#include "j8/client/caller_owner.hpp"

#include "j8/client/names.hpp"

namespace j8::client {

namespace {
bool ascii_case_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> check_caller_user(const NodeOwner& owner, const Whois& caller) {
  if (!caller.UserProfile) return "caller has no user profile";
  const auto& p = *caller.UserProfile;
  if (p.LoginName.empty()) return "caller has no owning user";
  if (p.LoginName == "tagged-devices" || (caller.Node && !caller.Node->Tags.empty())) return "caller is a tag-owned node";
  if (ascii_case_eq(p.LoginName, owner.login)) {
    // Matching logins still fail when both ids are known and differ; a 0 on either side skips this
    // test.
    if (p.ID != 0 && owner.user_id != 0 && p.ID != owner.user_id) return "caller user id differs from this node's owner";
    return std::nullopt;
  }
  return "caller belongs to a different user (" + p.LoginName + ")";
}

}  // namespace j8::client
