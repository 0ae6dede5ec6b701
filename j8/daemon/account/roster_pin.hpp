// What the connect layer's readiness check asks of the account: pin the
// account's root once an approved device has confirmed this computer, and
// make the device that approved this computer an approver here, once. Both
// block (state file, the account service) and never throw.
#pragma once

#include <filesystem>

namespace j8::daemon::security {
class ApproverKeys;
}

namespace j8::daemon::account {

// One attempt per folder every 4 s at most; true when the client now has a
// pinned root.
bool pin_root_from_roster(const std::filesystem::path& data_dir);

// Registers the state's owner_approver in `keys` when the verified list
// shows it approved this computer; clears the mark unless that failed.
void register_owner_approver(const std::filesystem::path& data_dir, security::ApproverKeys& keys);

}  // namespace j8::daemon::account
