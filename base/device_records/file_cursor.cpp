/*
 * Decides from file identities alone whether a session file is skipped, continued or reread.
 */
#include "base/device_records/file_cursor.hpp"

namespace j8::device_records {

CursorPlan plan_cursor(const FileIdentity* stored, std::uint64_t offset, const FileIdentity& now) {
  if (stored == nullptr) return CursorPlan::restart;
  if (*stored == now) return CursorPlan::unchanged;
  // With stored size 100 and offset 80, size 150 resumes at 80 while size 90 restarts.
  if (stored->dev == now.dev && stored->ino == now.ino && now.size >= stored->size && now.size >= offset) {
    return CursorPlan::resume;
  }
  return CursorPlan::restart;
}

}  // namespace j8::device_records
