// The daemon's side of clipboard sync: the registry of live connections,
// one per caller node, and the WebSocket route that runs a session for each.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/sync.hpp"
#include "j8/daemon/clipboard/services.hpp"
#include "j8/daemon/clipboard/sync_session.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::clipboard {

// Thread-safe; each call takes the lock for one map operation.
class ClipHub {
 public:
  // The new connection's wake-up signal and number. An older connection of
  // the node is replaced and woken, in the same locked step.
  std::pair<std::shared_ptr<async::Event>, std::uint64_t> register_node(const std::string& node);
  // Removes the node's entry only while it still holds `number`.
  void unregister(const std::string& node, std::uint64_t number);
  bool contains(std::string_view node) const;
  // What the node's sessions carry from one to the next, kept while the
  // node connects again within kResumeWindow of its last session's end;
  // later, a session starts anew. Each resume is matched by one paused.
  std::shared_ptr<CarriedSyncState> resume(const std::string& node);
  void paused(const std::string& node);

  static constexpr std::chrono::seconds kResumeWindow{300};

 private:
  struct Carried {
    std::shared_ptr<CarriedSyncState> state = std::make_shared<CarriedSyncState>();
    int live = 0;
    std::chrono::steady_clock::time_point ended;
  };
  struct Entry {
    std::uint64_t number = 0;
    std::shared_ptr<async::Event> wake;
  };
  mutable std::mutex mu_;
  std::uint64_t counter_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, Carried, std::less<>> carried_;
};

void bind_sync_route(http::Router& router, std::shared_ptr<ClipboardServices> services);

}  // namespace j8::daemon::clipboard
