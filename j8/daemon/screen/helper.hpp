// The computer-use helper program (j8-computer-use): found once at start,
// started on demand with an allow-listed environment, spoken to as an MCP
// client over its pipes (one JSON text a line), one request at a time under
// the `link` lock, stopped after ten idle minutes and at shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/sync.hpp"
#include "base/error/error.hpp"

namespace j8::daemon::screen {

inline constexpr std::string_view kHelperNotInstalled =
    "the computer-use helper (j8-computer-use) is not installed next to j8; build it with "
    "remote/j8d/scripts/build-computer-use.sh";
inline constexpr std::string_view kHelperProgramName = "j8-computer-use";
inline constexpr std::chrono::seconds kHandshakeLimit{20};
inline constexpr std::chrono::seconds kCallLimit{45};
inline constexpr std::chrono::seconds kIdleStop{600};
inline constexpr std::size_t kMaxHelperLine = 33'554'432;

// One tool call the helper answered.
struct HelperCallResult {
  std::string text;
  boost::json::value structured;  // null when the answer had none
  bool is_error = false;
  bool session_ended() const;
};

// The answer object of a tool call as a result; internal "computer-use
// helper reply has no result" without one.
HelperCallResult read_tool_result(const boost::json::object& answer);

// The messages the daemon writes, compact, without the line feed.
std::string initialize_request();
std::string initialized_notification();
std::string tool_call_request(std::uint64_t id, std::string_view tool, const boost::json::object& args);

// A usable helper program: `J8_COMPUTER_USE_BIN` when it is an absolute
// path, else "j8-computer-use" in the daemon program's own folder; in both
// cases a regular file owned by us or root, with no group or other write
// bit on it or on its folder. Nothing else is searched.
std::optional<std::filesystem::path> locate_helper_program(const std::optional<std::string>& env_value,
                                                           const std::filesystem::path& daemon_dir);
// The same for this process (its environment and executable).
std::optional<std::filesystem::path> locate_helper_program();

// Six upper-case hex digits from config.json's cursor_color, else FF6A00.
std::string cursor_color_for_helper(const std::filesystem::path& data_folder);

// The helper's environment: the allow-listed parts of `ours`, and its own six.
std::map<std::string, std::string> helper_environment(const std::map<std::string, std::string>& ours,
                                                      const std::filesystem::path& home, const std::string& colour);

struct RunningHelper;

class HelperSupervisor {
 public:
  HelperSupervisor(std::filesystem::path program, std::filesystem::path data_folder);
  ~HelperSupervisor();

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& data_folder() const { return data_folder_; }

  // Takes the link lock itself. The colour check, the call, and the restart
  // of a session the helper calls ended (at most twice).
  boost::asio::awaitable<HelperCallResult> call_session_tool(std::string tool, boost::json::object args);
  // Drops the helper when forced or idle for ten minutes.
  boost::asio::awaitable<void> stop_helper(bool force);
  // Ends every used session and drops the helper (the kill switch).
  boost::asio::awaitable<void> end_all_sessions();
  // The running helper's process id, 0 when none runs.
  boost::asio::awaitable<int> helper_pid();

 private:
  boost::asio::awaitable<HelperCallResult> call_helper_tool(std::string tool, boost::json::object args);
  boost::asio::awaitable<void> start();

  std::filesystem::path program_;
  std::filesystem::path home_;
  std::filesystem::path data_folder_;
  async::Mutex link_mu_;
  std::unique_ptr<RunningHelper> link_;  // under link_mu_
  std::mutex sessions_mu_;
  std::set<std::string> used_sessions_;
};

// The computer_use member of GET /v1/info: available when a helper was found
// and a display can be reached (the helper can do nothing without one).
struct ComputerUseFacts {
  bool available = false;
  std::optional<std::string> cursor_color;  // "#RRGGBB"
};
ComputerUseFacts info_capabilities(const HelperSupervisor* supervisor, bool display_reachable);

}  // namespace j8::daemon::screen
