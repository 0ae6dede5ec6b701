/*
 * Ties the update documents to the JSON reader and writer: the state file is written indented, the
 * pending marker compact, and reading errors reach the caller.
 */
#include "base/device_records/update.hpp"

namespace j8::device_records {

Manifest read_manifest(std::string_view text) { return json::from_json<Manifest>(text); }

UpdateStateFile read_update_state(std::string_view text) { return json::from_json<UpdateStateFile>(text); }

Pending read_pending(std::string_view text) { return json::from_json<Pending>(text); }

std::string update_state_json(const UpdateStateFile& s) { return json::to_json_pretty(s); }

std::string pending_json(const Pending& p) { return json::to_json(p); }

}  // namespace j8::device_records
