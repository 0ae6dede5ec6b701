// Restart readiness: read-only checks of this machine, each with what was
// found and the fix, in the daemon (with its own states) and in `j8 doctor`
// when the daemon does not answer (its states unknown).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/records/checks.hpp"

namespace j8::daemon::machine {

using records::CheckStatus;
using records::DoctorCheck;

struct AwakeFacts {
  bool enabled = false;
  bool active = false;
};
struct ComputerUseFacts {
  bool helper_installed = false;
  std::string permission = "n/a";
};
// An outside change to a security file that the daemon refused.
struct RefusedFile {
  std::string kind;  // "policy", ...
  std::string path;
  std::string reason;
  std::string moved_to;
};
// What only the daemon knows of its security files and confirmations.
struct SecurityFacts {
  bool key_in_data_dir = false;
  std::string presence_method;
  // Refusals since the daemon started, of all the security files, and the
  // last of them.
  std::size_t refused = 0;
  std::optional<RefusedFile> last_refused;
  // Why the confirmation method cannot confirm now (its service does not
  // answer); none when it can.
  std::optional<std::string> presence_problem;
};

struct DoctorInputs {
  std::optional<AwakeFacts> awake;               // none: the daemon did not answer
  std::optional<ComputerUseFacts> computer_use;  // none: the same
  std::optional<SecurityFacts> security;         // the daemon's two checks
  // Fills security->presence_problem; run on the blocking pool. Blocking.
  std::function<std::optional<std::string>()> presence_probe;
  // The daemon runs (or would run) connect-only: Tailscale is not needed.
  bool connect_only = false;
  std::filesystem::path data_dir;
};

boost::asio::awaitable<std::vector<DoctorCheck>> collect_checks(DoctorInputs in);

CheckStatus overall_status(const std::vector<DoctorCheck>& checks);
std::string_view status_display_name(CheckStatus s);
// {"status":..., "checks":[...]}
boost::json::value doctor_report(const std::vector<DoctorCheck>& checks);
std::string doctor_report_text(const std::vector<DoctorCheck>& checks, bool overall);

// Pure readers behind the checks, for their tests.
DoctorCheck tailscale_check(std::optional<std::string> status_json, std::string failure,
                            std::chrono::system_clock::time_point now);
std::optional<std::string> update_refusal_summary(const std::filesystem::path& data_dir);
// The two checks of the security files and of the confirmations.
std::vector<DoctorCheck> security_doctor_checks(const SecurityFacts& s);
// The Tailscale check of a connect-only daemon: not needed, never a failure.
DoctorCheck connect_only_tailscale_check(const DoctorCheck& tailscale);

}  // namespace j8::daemon::machine
