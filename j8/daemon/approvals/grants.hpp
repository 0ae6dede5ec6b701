// What the approval gate does with the transfer grants: which requests a
// grant covers, which grant an approval leaves, and the sentence the prompt
// adds. The grant list itself is security::TransferGrants; these functions
// work on its snapshot so that the list keeps its own lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "j8/daemon/security/grants.hpp"

namespace j8::daemon::approvals {

// A NUL and "observe": stands for everything that shows this machine; no
// path equals it.
inline const std::string kObserveMarker("\0observe", 8);
inline constexpr int kGrantMinutes = 10;

// `upload`: a chunk or the finish of an upload session, its value the
// session's destination. The list judges it as a write of that file; the
// daemon's hook also lets it through while the session's own start grants it.
enum class GrantKindOf : unsigned char { read, file_written, tree_written, agent_session, upload };
struct GrantSubject {
  GrantKindOf kind = GrantKindOf::read;
  std::string value;  // path, observe marker, or agent session key
  std::string upload_id;  // for `upload`
};

// What lets a reconnecting request go on without a new approval.
struct ResumeSubject {
  std::string kind;
  std::optional<std::string> extra;
  std::optional<std::string> replaces;
  std::string resume_key() const { return extra ? kind + ":" + *extra : kind; }
};

// Component-wise prefix, equality included.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);

// Whether a live grant of `node` (exact text) in `grants` covers the subject.
// Agent sessions are not covered here (their owner decides).
bool grants_cover(const std::vector<security::TransferGrant>& grants, const GrantSubject& subject,
                  std::string_view node, security::SteadyClock::time_point now);

struct GrantToRecord {
  std::filesystem::path path;
  security::GrantKind kind;
};
// The grant an approval of the subject leaves, or nothing.
std::optional<GrantToRecord> grant_left_by(const GrantSubject& subject);

// The sentence for the approval prompt (not yet escaped), or nothing.
std::optional<std::string> describe_grant(const GrantSubject& subject);

}  // namespace j8::daemon::approvals
