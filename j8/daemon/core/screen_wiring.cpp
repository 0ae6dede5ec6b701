/*
 * Puts one computer helper on the state, shares it with the screen services and the background
 * tasks, and stops it at shutdown; open_screen must run first, since the other two functions use
 * what it stores.
 */
#include "j8/daemon/core/screen_wiring.hpp"

#include "base/async/runtime.hpp"
#include "base/fs/state_file.hpp"
#include "base/records/capture_meta.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/screen/computer.hpp"
#include "j8/daemon/screen/routes.hpp"

namespace j8::daemon::core {

void open_screen(const std::shared_ptr<state::DaemonState>& state, const std::filesystem::path& data) {
  state->computer = screen::ComputerHelper::create(data);
  // A null supervisor means there is no helper to run; the services below get a copy of this flag,
  // not a live view.
  state->has_computer_helper = state->computer->supervisor() != nullptr;
  auto services = std::make_shared<screen::ScreenServices>();
  services->captures = std::make_shared<records::CaptureStore>(
      data / "captures", [](const std::filesystem::path& p, std::string_view bytes) { fs::write_state_file(p, bytes); });
  services->has_helper = state->has_computer_helper;
  services->computer = state->computer;
  state->screen = std::move(services);
}

void start_computer_use(const std::shared_ptr<state::DaemonState>& state) {
  async::spawn(screen::computer_service_task(state->computer, state->kill_switch));
  async::spawn(screen::helper_idle_task(state->computer));
}

// Taken by value so the coroutine's own frame keeps the state alive while it waits for the stop.
boost::asio::awaitable<void> stop_computer_use(std::shared_ptr<state::DaemonState> state) {
  if (auto* helper = state->computer->supervisor()) co_await helper->stop_helper(true);
}

}  // namespace j8::daemon::core
