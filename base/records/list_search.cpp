/*
 * Scans a list of clients linearly by uuid.
 */
#include "base/records/list_search.hpp"

namespace j8::records {

const StreamClient* find_paired_client(std::span<const StreamClient> clients, std::string_view uuid) {
  for (const auto& c : clients) {
    // Points into the caller's storage, which must outlive the result.
    if (c.uuid == uuid) return &c;
  }
  return nullptr;
}

}  // namespace j8::records
