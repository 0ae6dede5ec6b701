// The pieces of the polkit presence check: which action it asks for, whose
// process it asks about, and what pkcheck's answer means.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/process.hpp"
#include "platform/presence_verifier.hpp"

namespace j8::platform {

// Our own action: the account's own password, asked every time. Its policy
// file is installed by scripts/install-deps (platform/linux/polkit/).
inline constexpr std::string_view kPresenceAction = "vid.a8.r8o.confirm-presence";
inline constexpr std::string_view kPresenceActionFile = "/usr/share/polkit-1/actions/vid.a8.r8o.confirm-presence.policy";
// The fallback, which every polkit has (pkexec's; an administrator's password).
inline constexpr std::string_view kPresenceFallbackAction = "org.freedesktop.policykit.exec";

// Ours when its policy file is installed, else the fallback.
std::string_view presence_action(bool ours_installed);

// A process as polkit names it: pkcheck's "--process pid,start-time,uid".
struct PolkitSubject {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, from /proc/<pid>/stat
  uid_t uid = 0;
  std::string arg() const;
  bool operator==(const PolkitSubject&) const = default;
};

// The start time in the text of /proc/<pid>/stat (its 22nd field, counted
// after the command name, which may itself hold blanks and parentheses).
std::optional<std::uint64_t> proc_stat_start_time(std::string_view stat);

// This process. Nothing when /proc cannot be read.
std::optional<PolkitSubject> own_polkit_subject();

// The process at the other end of a request from this machine: the owner of
// the caller's socket, from the kernel's socket table. Nothing when the
// socket or its process is gone. Blocking (walks /proc).
std::optional<PolkitSubject> requesting_process(const LocalCaller& from);

// What pkcheck's exit and standard error mean: 0 confirmed; "no agent"
// unavailable (kPresenceNoDialog); 1-3 cancelled or failed; no bus or no
// polkitd unavailable (kPresenceNoService); anything else unavailable. The
// unavailable ones carry pkcheck's own words as the detail.
PresenceOutcome pkcheck_outcome(const process::ExitStatus& status, std::string_view stderr_text);

}  // namespace j8::platform
