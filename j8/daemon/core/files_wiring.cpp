#include "j8/daemon/core/files_wiring.hpp"

#include <cstdlib>

#include "j8/daemon/road/stream_gone.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/road/close_watch.hpp"
#include "j8/daemon/road/net.hpp"
#include "j8/daemon/core/state.hpp"

namespace j8::daemon::core {

files::Caller files_caller(const state::Caller& c) {
  files::Caller f;
  f.node = c.node;
  f.ip = c.ip.text();
  switch (c.via) {
    case state::CallerVia::tailnet: f.via = files::Via::tailnet; break;
    case state::CallerVia::local: f.via = files::Via::local; break;
    case state::CallerVia::connect: f.via = files::Via::connect; break;
    case state::CallerVia::direct: f.via = files::Via::direct; break;
  }
  // Account-link callers are never on this machine.
  f.on_this_machine = (c.via == state::CallerVia::local || c.is_local) && c.via != state::CallerVia::connect &&
                      c.via != state::CallerVia::direct;
  return f;
}

std::shared_ptr<files::FilesServices> make_files_services(
    const std::shared_ptr<state::DaemonState>& state, std::shared_ptr<const security::ProtectedPaths> protected_paths) {
  files::FilesLimits limits;
  // Tests wait seconds, not 20 minutes, for an idle upload to expire.
  if (const char* v = std::getenv("J8_TEST_UPLOAD_IDLE_EXPIRY_S"); v && *v >= '1' && *v <= '9') {
    limits.idle_expiry_s = std::atoi(v);
  }
  auto s = files::FilesServices::create(std::move(protected_paths), limits);
  std::weak_ptr<state::DaemonState> weak = state;
  s->kill_switch_engaged = [weak] {
    auto st = weak.lock();
    return st && st->kill_switch_engaged && st->kill_switch_engaged();
  };
  s->caller_of = [](const http::Request& req) -> std::optional<files::Caller> {
    const auto* c = req.extensions.get<state::Caller>();
    if (!c) return std::nullopt;
    files::Caller f = files_caller(*c);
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

}  // namespace j8::daemon::core
