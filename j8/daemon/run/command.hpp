// POST /v1/run: one program started without a shell, its output captured up
// to a cap, ended with its whole process group at the time limit, when the
// kill switch is engaged or when the caller closes the connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/client_watch.hpp"
#include "base/http/message.hpp"
#include "j8/daemon/files/permits.hpp"
#include "j8/daemon/run/request.hpp"

namespace j8::daemon::approvals {
class KillSwitch;
}

namespace j8::daemon::run {

inline constexpr std::size_t kRunSlots = 32;
inline constexpr std::size_t kCaptureMax = 1'048'576;
inline constexpr std::size_t kReadSize = 16'384;

// Shared by every run of one daemon; the kill switch outlives it.
struct RunServices {
  std::shared_ptr<approvals::KillSwitch> kill;
  // The daemon's command slots (its state holds them, so that a restart
  // can see whether one is in use).
  std::shared_ptr<files::Permits> slots = std::make_shared<files::Permits>(kRunSlots);
};

// `caller`, when given, tells of the caller leaving before the answer.
boost::asio::awaitable<j8::http::Response> run_command(std::shared_ptr<RunServices> services, RunRequest request,
                                                       std::optional<j8::http::ClientWatch> caller = {});

// "cmd=git args=[\"status\"] cwd=- -> exit=Some(0) timed_out=false"
std::string run_audit_note(const RunRequest& r, std::optional<int> exit_code, bool timed_out);

}  // namespace j8::daemon::run
