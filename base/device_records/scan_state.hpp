// Two small records the daemon keeps for itself: the conversation import's
// saved scan position (stored compact under "scan_state" in the import
// index) and the persisted kill switch (state.json in the data directory).
// What a failed read means is the owner's: no saved position, or a kill
// switch that starts engaged.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/device_records/file_cursor.hpp"
#include "base/json/record.hpp"

namespace j8::device_records {

// One cursor store per key, keys in byte order whatever the input's order.
template <class ClaudeAccum, class CodexAccum>
struct ScanState {
  std::map<std::string, CursorStore<ClaudeAccum>> claude;
  std::map<std::string, CursorStore<CodexAccum>> codex;
  bool operator==(const ScanState&) const = default;
};

struct KillSwitchState {
  bool kill_switch = false;
  std::string changed_at;
  std::string changed_by;
  bool operator==(const KillSwitchState&) const = default;
};

// Throw json::ReadError.
template <class ClaudeAccum, class CodexAccum>
ScanState<ClaudeAccum, CodexAccum> read_scan_state(std::string_view text) {
  return json::from_json<ScanState<ClaudeAccum, CodexAccum>>(text);
}
template <class ClaudeAccum, class CodexAccum>
std::string scan_state_json(const ScanState<ClaudeAccum, CodexAccum>& s) {
  return json::to_json(s);
}

}  // namespace j8::device_records

template <class ClaudeAccum, class CodexAccum>
struct j8::json::Record<j8::device_records::ScanState<ClaudeAccum, CodexAccum>> {
  using T = j8::device_records::ScanState<ClaudeAccum, CodexAccum>;
  static constexpr std::string_view name = "ScanState";
  static constexpr auto members = std::make_tuple(field("claude", &T::claude), field("codex", &T::codex));
};

template <>
struct j8::json::Record<j8::device_records::KillSwitchState> {
  using T = j8::device_records::KillSwitchState;
  static constexpr std::string_view name = "KillSwitchState";
  static constexpr auto members =
      std::make_tuple(field("kill_switch", &T::kill_switch, defaulted), field("changed_at", &T::changed_at, defaulted),
                      field("changed_by", &T::changed_by, defaulted));
};
