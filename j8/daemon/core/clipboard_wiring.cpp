#include "j8/daemon/core/clipboard_wiring.hpp"

#include <cstdlib>

#include "base/async/runtime.hpp"
#include "base/fs/state_file.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"
#include "j8/daemon/clipboard/routes.hpp"
#include "j8/daemon/clipboard/sync_server.hpp"
#include "j8/daemon/core/files_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/screen/capture.hpp"
#include "j8/daemon/screen/routes.hpp"
#include "j8/daemon/security/grants.hpp"

namespace j8::daemon::core {

std::shared_ptr<clipboard::ClipboardServices> make_clipboard_services(const std::shared_ptr<state::DaemonState>& state,
                                                                     const std::filesystem::path& data) {
  auto s = std::make_shared<clipboard::ClipboardServices>();
  // One store for the captures folder, shared with the screen's routes, so
  // that its lock and its trim see every capture.
  if (state->screen && state->screen->captures) {
    s->captures = state->screen->captures;
  } else {
    s->captures = std::make_shared<records::CaptureStore>(data / "captures", j8::fs::write_state_file);
  }
  s->captures->prune_orphans();
  s->files = state->files_api;
  s->hub = std::make_shared<clipboard::ClipHub>();
  s->audit = state->audit;
  s->origin = state->node_name;
  if (const char* path = std::getenv("PATH")) s->path_env = path;
  // The screen's own listing: bounded at 20 s, empty when the screen does
  // not read, so a recording of one display names the displays /v1/info
  // shows.
  s->list_displays = [] { return screen::list_displays(); };
  s->caller_of = [](const http::Request& req) -> std::optional<clipboard::ClipCaller> {
    const auto* c = req.extensions.get<state::Caller>();
    if (!c) return std::nullopt;
    clipboard::ClipCaller out;
    out.node = c->node;
    out.user = c->user;
    out.ip_text = c->ip_text();
    if (c->via == state::CallerVia::connect) out.route = "connect";
    if (c->via == state::CallerVia::direct) out.route = "direct";
    out.files = *c;
    return out;
  };
  std::weak_ptr<state::DaemonState> weak = state;
  s->kill_switch_engaged = [weak] {
    auto st = weak.lock();
    return st && st->kill_switch_engaged && st->kill_switch_engaged();
  };
  if (auto kill = state->kill_switch) {
    s->kill_changes = [kill] { return kill->changes(); };
    s->kill_changed = [kill](std::uint64_t seen) { return kill->changed(seen); };
  }
  if (auto resume = state->resume_grants) {
    s->remember_sync_pair = [resume](const std::string& node) { resume->remember(node, "clipboard_sync"); };
  }
  return s;
}

void bind_clipboard_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state) {
  if (state->clipboard) clipboard::bind_clipboard_routes(router, state->clipboard);
}

boost::asio::awaitable<void> open_clipboard(std::shared_ptr<state::DaemonState> state, std::filesystem::path data) {
  auto make_clipboard = [state, data] { return make_clipboard_services(state, data); };
  state->clipboard = co_await async::run_blocking(std::move(make_clipboard));
}

}  // namespace j8::daemon::core
