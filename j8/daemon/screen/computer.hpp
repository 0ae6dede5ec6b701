// Computer use: the daemon's computer-use state, sessions, the helper's
// window list, the checks and helper calls of an input action, the refusal
// mapping, and the routes GET /v1/ax and POST /v1/input.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/http/message.hpp"
#include "base/records/route_queries.hpp"
#include "base/records/window_input.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/screen/element_snapshots.hpp"
#include "j8/daemon/screen/helper.hpp"
#include "j8/daemon/screen/window_state.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::approvals {
class KillSwitch;
}

namespace j8::daemon::screen {

// One window of the helper's list.
struct HelperWindow {
  std::string app_name;
  std::string title;
  std::uint32_t window_id = 0;
  std::uint32_t pid = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<bool> on_current_space;
};

std::vector<HelperWindow> windows_from_answer(const boost::json::value& structured);
std::optional<std::uint32_t> window_matches(const std::vector<HelperWindow>& list, std::optional<std::uint32_t> id,
                                            const std::optional<std::string>& app);
// Over the capture facility's list; not_found with the texts of the window
// lookup when nothing fits.
std::uint32_t choose_window(const std::vector<records::WindowInfo>& list, std::optional<std::uint32_t> id,
                            const std::optional<std::string>& app);

// The request's agent, else the caller's node: ASCII letters, digits,
// space, '-', '.', '_', at most 24 kept, "j8" when only blanks are left.
std::string session_name(const std::optional<std::string>& agent, std::string_view node);

// What an action is aimed at.
struct ActionTarget {
  enum class Kind { desktop, window, element } kind = Kind::desktop;
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t pid = 0, window_id = 0;
  std::string element_token;
  double point_x = 0, point_y = 0;
};

struct HelperCall {
  std::string tool;
  boost::json::object args;
};

// bad_request with the body checks' texts.
void validate_input_body(const http::InputBody& body);
std::vector<HelperCall> build_helper_calls(const http::InputBody& body, const ActionTarget& target,
                                           const std::string& session);
bool is_stale_element_error(const HelperCallResult& r);
bool is_overlay_unavailable(const HelperCallResult& r);
std::string rewrite_helper_text(std::string_view text);
ApiError helper_refusal_error(const HelperCallResult& r, bool background);

// The daemon's computer-use state; the supervisor is absent when no helper
// program was found at start.
class ComputerHelper {
 public:
  explicit ComputerHelper(std::unique_ptr<HelperSupervisor> supervisor);
  static std::shared_ptr<ComputerHelper> create(const std::filesystem::path& data_folder);

  HelperSupervisor* supervisor() const { return supervisor_.get(); }
  ElementSnapshots& snapshots() { return snapshots_; }
  boost::asio::awaitable<std::vector<HelperWindow>> list_windows();
  boost::asio::awaitable<HelperWindow> find_window(std::uint32_t id);
  // The capture facility's choice (by id, app text, else the focused
  // window), then the helper's list for an id or app it does not know.
  boost::asio::awaitable<std::uint32_t> resolve_target_window(std::optional<std::uint32_t> window,
                                                              std::optional<std::string> app);
  // The window's elements as the helper reads them for `session`.
  boost::asio::awaitable<AxWindowState> get_window_state(std::uint32_t window, std::string session);
  // The same, kept as the session's element snapshot of the window.
  boost::asio::awaitable<AxWindowState> observe_window(std::uint32_t window, std::string session);

  // Whether the motion flag for (helper pid, session) is already `motion`;
  // remembers a new one.
  bool motion_known(const std::string& key, bool motion);
  void remember_motion(const std::string& key, bool motion);

 private:
  std::unique_ptr<HelperSupervisor> supervisor_;
  ElementSnapshots snapshots_;
  std::mutex motion_mu_;
  std::unordered_map<std::string, bool> cursor_motion_;
};

boost::asio::awaitable<j8::http::Response> deliver_input_action(std::shared_ptr<ComputerHelper> computer,
                                                                state::Caller caller, http::InputBody body);
boost::asio::awaitable<j8::http::Response> ax_handler(std::shared_ptr<ComputerHelper> computer, state::Caller caller,
                                                      records::AxQuery q);

// Ends every used session and drops the helper at each kill-switch engage,
// until the daemon stops.
boost::asio::awaitable<void> computer_service_task(std::shared_ptr<ComputerHelper> computer,
                                                   std::shared_ptr<approvals::KillSwitch> kill);
// Stops an idle helper every 60 seconds.
boost::asio::awaitable<void> helper_idle_task(std::shared_ptr<ComputerHelper> computer);

void bind_computer_routes(http::Router& router, std::shared_ptr<ComputerHelper> computer);

}  // namespace j8::daemon::screen
