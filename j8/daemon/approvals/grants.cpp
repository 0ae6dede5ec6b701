/*
 * Matches requests against time-limited transfer grants, and works out which grant an approval
 * leaves and how the prompt words it. The functions keep no state: grants_cover walks a snapshot
 * of the list, while grant_left_by and describe_grant look at the subject alone. Those two must
 * stay in step, because the sentence promises what the recorded grant will later cover.
 */
#include "j8/daemon/approvals/grants.hpp"

#include <fmt/core.h>

namespace j8::daemon::approvals {

namespace {

using security::GrantKind;
namespace stdfs = std::filesystem;

// A path without a parent gives none.
std::optional<stdfs::path> parent_of(const stdfs::path& p) {
  // The root is its own parent_path and a bare file name has an empty one; both give none, so
  // neither can match or leave a folder grant.
  stdfs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return parent;
}

bool covers_one(const security::TransferGrant& g, const GrantSubject& s) {
  const stdfs::path subject(s.value);
  switch (s.kind) {
    case GrantKindOf::read:
      switch (g.kind) {
        case GrantKind::read: return path_starts_with(subject, g.path);
        // A folder grant on /a/b covers reading /a/b and /a/b/c but not /a/b/c/d. A subject
        // without a parent compares unequal to any path.
        case GrantKind::folder: return subject == g.path || parent_of(subject) == g.path;
        case GrantKind::tree: return path_starts_with(subject, g.path);
      }
      return false;
    case GrantKindOf::file_written:
    case GrantKindOf::upload:
      // For writes the folder itself is not covered, only what lies directly in it. A read grant
      // ends in false on the next line, so it never permits a write.
      if (g.kind == GrantKind::folder) return parent_of(subject) == g.path;
      return g.kind == GrantKind::tree && path_starts_with(subject, g.path);
    case GrantKindOf::tree_written:
      return g.kind == GrantKind::tree && path_starts_with(subject, g.path);
    case GrantKindOf::agent_session:
      return false;
  }
  return false;
}

}  // namespace

// Whole components are compared, as written and without touching the disk: /a/bc does not start
// with /a/b, while /a/b/c starts with both /a/b and /a/b/.
bool path_starts_with(const stdfs::path& p, const stdfs::path& prefix) {
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    // A trailing separator adds an empty last component; it names no more.
    if (b->empty() && std::next(b) == prefix.end()) return true;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

bool grants_cover(const std::vector<security::TransferGrant>& grants, const GrantSubject& subject,
                  std::string_view node, security::SteadyClock::time_point now) {
  for (const auto& g : grants) {
    // A grant whose expiry equals `now` is already over.
    if (g.expires <= now || g.caller != node) continue;
    if (covers_one(g, subject)) return true;
  }
  return false;
}

std::optional<GrantToRecord> grant_left_by(const GrantSubject& s) {
  switch (s.kind) {
    case GrantKindOf::read: return GrantToRecord{stdfs::path(s.value), GrantKind::read};
    case GrantKindOf::file_written:
    case GrantKindOf::upload:
      // Writing /a/b/c leaves a grant on the folder /a/b, wider than the file approved, which is
      // why the prompt has to say so.
      if (auto parent = parent_of(stdfs::path(s.value))) return GrantToRecord{*parent, GrantKind::folder};
      return std::nullopt;
    case GrantKindOf::tree_written: return GrantToRecord{stdfs::path(s.value), GrantKind::tree};
    case GrantKindOf::agent_session: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> describe_grant(const GrantSubject& s) {
  switch (s.kind) {
    case GrantKindOf::read:
      // Reading an ordinary path does leave a grant, but the prompt gets no sentence for it; only
      // the observe marker, which opens much more than one path, is spelled out.
      if (s.value != kObserveMarker) return std::nullopt;
      return fmt::format(
          "and the rest of what shows this machine (screen, clipboard, windows, agent conversations, captures, audit "
          "log) for {} minutes",
          kGrantMinutes);
    case GrantKindOf::file_written:
    case GrantKindOf::upload:
      if (auto parent = parent_of(stdfs::path(s.value))) {
        return fmt::format("and further writes into {} (files directly in it, not its subfolders) for {} minutes",
                           parent->string(), kGrantMinutes);
      }
      return std::nullopt;
    case GrantKindOf::tree_written:
      return fmt::format("and further writes into {} and everything below it for {} minutes", s.value, kGrantMinutes);
    case GrantKindOf::agent_session: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace j8::daemon::approvals
