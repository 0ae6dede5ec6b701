#include "j8/daemon/connect/live_link.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "base/log/log.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "remote/net/z8uze/mesh.hpp"

namespace j8::daemon::connect {

namespace mesh = z8uze::mesh;
using namespace std::chrono_literals;

struct LiveLink::Impl {
  std::optional<mesh::MeshHandle> link;
  std::atomic<bool> stop{false};
  std::thread watcher;
};

namespace {

void take_events(mesh::MeshShared& shared, const LiveLinkHooks& hooks, const std::atomic<bool>& stop) {
  ::pthread_setname_np(::pthread_self(), "j8-connect-mesh");
  while (!stop.load()) {
    auto e = shared.next_event(500ms);
    if (!e) continue;
    switch (e->kind) {
      // The roster the link adopted, a first root pin, or a peer's presence:
      // the run's own download decides what changed.
      case mesh::EventKind::PeersChanged:
      case mesh::EventKind::RootPinned:
        if (hooks.list_changed) hooks.list_changed();
        break;
      case mesh::EventKind::Revoked:
        log::warn(kLog, "R8 Aririre: this device was removed from its J8 account; no more connections are accepted");
        if (hooks.removed) hooks.removed();
        break;
      case mesh::EventKind::Connected:
        log::debug(kLog, "R8 Aririre: the account service's live link is up");
        break;
      case mesh::EventKind::Disconnected:
        log::debug(kLog, "R8 Aririre: the account service's live link dropped");
        break;
      case mesh::EventKind::Log:
        log::debug(kLog, "R8 Aririre: live link: {}", e->text);
        break;
      default:
        break;
    }
  }
}

}  // namespace

LiveLink::LiveLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<LiveLink> LiveLink::start(std::shared_ptr<z8uze::Client> client, LiveLinkHooks hooks) {
  auto impl = std::make_unique<Impl>();
  impl->link.emplace(mesh::start(std::move(client), false));
  impl->watcher = std::thread(
      [shared = impl->link->shared, hooks = std::move(hooks), stop = &impl->stop] { take_events(*shared, hooks, *stop); });
  return std::unique_ptr<LiveLink>(new LiveLink(std::move(impl)));
}

LiveLink::~LiveLink() {
  impl_->stop.store(true);
  // The link's back-off sleeps and its handshake do not end on the stop
  // flag, so the joins happen on a thread of their own, not on whichever
  // runtime thread ends the connect run.
  std::thread([impl = std::move(impl_)] {
    if (impl->watcher.joinable()) impl->watcher.join();
    impl->link.reset();  // stop flag, then join
  }).detach();
}

}  // namespace j8::daemon::connect
