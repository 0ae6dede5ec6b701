/*
 * Reads and writes the transfer records through their field tables, and decides whether a saved
 * download state can be used.
 */
#include "base/device_records/transfer.hpp"

namespace j8::device_records {

RemoteStat read_remote_stat(std::string_view text) { return json::from_json<RemoteStat>(text); }

PartState read_part_state(std::string_view text) { return json::from_json<PartState>(text); }

UploadStarted read_upload_started(std::string_view text) { return json::from_json<UploadStarted>(text); }

std::string part_state_json(const PartState& s) { return json::to_json(s); }

std::optional<PartState> usable_resume_state(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    PartState s = read_part_state(*text);
    // The field is required in the text, so a state without it fails to read instead of passing as
    // version 1.
    if (s.v != kPartStateVersion) return std::nullopt;
    return s;
  } catch (const json::ReadError&) {
    // A damaged resume file only costs the download its head start.
    return std::nullopt;
  }
}

}  // namespace j8::device_records
