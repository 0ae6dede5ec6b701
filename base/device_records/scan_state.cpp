#include "base/device_records/scan_state.hpp"

namespace j8::device_records {

KillSwitchState read_kill_switch(std::string_view text) { return json::from_json<KillSwitchState>(text); }

std::string kill_switch_json(const KillSwitchState& s) { return json::to_json_pretty(s); }

}  // namespace j8::device_records
