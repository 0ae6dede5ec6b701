#include "base/records/session_replies.hpp"

#include "base/json/writer.hpp"

namespace j8::records {

boost::json::object session_detail_value(boost::json::object summary, std::span<const PendingPermission> pending) {
  boost::json::array list;
  list.reserve(pending.size());
  for (const auto& p : pending) list.push_back(json::to_value(p));
  // A summary never holds this member; were it there, it would be replaced in place.
  summary["pendingPermissions"] = std::move(list);
  return summary;
}

}  // namespace j8::records
