/*
 * Converts account state and issued invites between structs and JSON text through the header's
 * member tables; a save builds the whole text first, so a serialization failure leaves the file
 * write uncalled.
 */
#include "base/device_records/client_state.hpp"

#include "base/fs/state_file.hpp"

namespace j8::device_records {

State read_state(std::string_view text) { return json::from_json<State>(text); }

InvitesFile read_invites(std::string_view text) { return json::from_json<InvitesFile>(text); }

std::string state_json(const State& s) { return json::to_json_pretty(s); }

std::string invites_json(const InvitesFile& f) { return json::to_json_pretty(f); }

void save_state(const std::filesystem::path& path, const State& s) { fs::write_state_file(path, state_json(s)); }

void save_invites(const std::filesystem::path& path, const InvitesFile& f) {
  fs::write_state_file(path, invites_json(f));
}

}  // namespace j8::device_records
