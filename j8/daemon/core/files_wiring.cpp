#include "j8/daemon/core/files_wiring.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/fs/data_dir.hpp"

#include "j8/daemon/road/stream_gone.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/road/close_watch.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/files/uploads.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace j8::daemon::core {

std::shared_ptr<files::FilesServices> make_files_services(
    const std::shared_ptr<state::DaemonState>& state, std::shared_ptr<const security::ProtectedPaths> protected_paths) {
  files::FilesLimits limits;
  // Tests wait seconds, not 20 minutes, for an idle upload to expire.
  if (const char* v = std::getenv("J8_TEST_UPLOAD_IDLE_EXPIRY_S"); v && *v >= '1' && *v <= '9') {
    limits.idle_expiry_s = std::atoi(v);
  }
  auto s = files::FilesServices::create(std::move(protected_paths), limits, j8::fs::data_dir());
  std::weak_ptr<state::DaemonState> weak = state;
  s->kill_switch_engaged = [weak] {
    auto st = weak.lock();
    return st && st->kill_switch_engaged && st->kill_switch_engaged();
  };
  s->caller_of = [](const http::Request& req) -> std::optional<files::FilesCall> {
    const auto* c = req.extensions.get<state::Caller>();
    if (!c) return std::nullopt;
    files::FilesCall f{*c};
    // Long reads (a tree walk) stop once their client is gone: a device
    // that dropped its stream, or a socket's peer that left.
    if (const auto* stream = req.extensions.get<connect::StreamGone>()) {
      f.client_gone = stream->dropped;
    } else if (const auto* peer = req.extensions.get<http::PeerAddress>()) {
      auto local_ip = IpAddress::parse(peer->local_ip);
      auto peer_ip = IpAddress::parse(peer->peer_ip);
      if (local_ip && peer_ip) {
        f.client_gone = client_gone_probe({*local_ip, peer->local_port}, {*peer_ip, peer->peer_port});
      }
    }
    return f;
  };
  s->relay_only = [weak](std::string ip) -> boost::asio::awaitable<bool> {
    auto st = weak.lock();
    if (!st || !st->tailnet) co_return false;
    auto addr = IpAddress::parse(ip);
    if (!addr) co_return false;
    auto tailnet = st->tailnet;
    st.reset();
    PathClass c = co_await tailnet->classify_path_warm(*addr);
    co_return c == platform::TailnetConnection::relay;
  };
  return s;
}

namespace {

using namespace std::chrono_literals;

// Idle upload sessions end after 20 minutes even when no new upload starts,
// and the partial files an earlier daemon left give their space back, at
// start and once they are as old.
boost::asio::awaitable<void> expire_upload_sessions(std::shared_ptr<files::FilesServices> files) {
  if (!files) co_return;
  const auto every = std::min<std::chrono::seconds>(60s, std::chrono::seconds(files->limits.idle_expiry_s));
  while (true) {
    auto expire = [files] { files::expire_uploads(*files, true); };
    co_await async::run_blocking(std::move(expire));
    co_await async::sleep_for(every);
  }
}

}  // namespace

boost::asio::awaitable<void> open_files(std::shared_ptr<state::DaemonState> state, std::filesystem::path) {
  // The gate's own table of protected places: the same data folder and
  // environment gave the same rows, and building it again cost the start
  // as much as the first build.
  state->files_api = make_files_services(state, state->protected_paths);
  co_return;
}

void start_upload_expiry(const std::shared_ptr<state::DaemonState>& state) {
  async::spawn(expire_upload_sessions(state->files_api));
}

}  // namespace j8::daemon::core
