// The account service's live link for one connect run (cloud accounts):
// the link's own thread keeps the WebSocket; a second thread,
// "j8-connect-mesh", takes its events in half-second waits and hands the
// two that concern the run to its hooks. Destroying the object stops both
// threads (the watcher within half a second, then the link).
#pragma once

#include <functional>
#include <memory>

namespace j8::z8uze {
class Client;
}

namespace j8::daemon::connect {

struct LiveLinkHooks {
  // The account's device list changed: download it now. Called on the
  // watcher thread.
  std::function<void()> list_changed;
  // This device was removed from its account. Called on the watcher thread.
  std::function<void()> removed;
};

class LiveLink {
 public:
  static std::unique_ptr<LiveLink> start(std::shared_ptr<z8uze::Client> client, LiveLinkHooks hooks);
  ~LiveLink();
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;

  struct Impl;

 private:
  explicit LiveLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace j8::daemon::connect
