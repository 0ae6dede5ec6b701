// The held roster of a home-network member: the newest signed device list
// this computer has verified, kept so that it can be handed on while the
// owner's computer is away, and the roster-changed notice that wakes whoever
// waits for a new list. On the owner's computer (the home) nothing is held:
// the home signs its own list on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/sync.hpp"
#include "base/device_records/roster.hpp"
#include "j8/daemon/connect/direct/roster_cache.hpp"
#include "remote/net/j8home/hub.hpp"

namespace j8::z8uze {
class Client;
}
namespace j8::home::direct {
class DirectHome;
}
namespace j8::home {
class HomeStore;
}

namespace j8::daemon::connect {

// Raised whenever the device list may have changed; every waiter wakes.
class RosterChanged {
 public:
  void raise();
  std::uint64_t generation() const;
  // Waits until the generation moves past `seen` or `limit` passes; true
  // when it moved.
  boost::asio::awaitable<bool> wait(std::uint64_t seen, std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<async::Event> next_ = std::make_shared<async::Event>();
};

// A gossip request body as the receiving side reads it: the sender's
// statement when it reads as one, and its list member (null included) when
// there is one. Nothing when the body is not JSON.
struct GossipBody {
  std::optional<device_records::RosterStatement> statement;
  std::optional<boost::json::value> list;
};
std::optional<GossipBody> read_gossip_body(std::string_view body);

// A gossip answer as the sender reads it: the statement, the list only when
// it is an object, and `want` only when it is the JSON value true. Nothing
// when the answer is not an object.
struct GossipAnswer {
  std::optional<device_records::RosterStatement> statement;
  std::optional<boost::json::object> list;
  bool want = false;
};
std::optional<GossipAnswer> read_gossip_answer(const boost::json::value& answer);

enum class Accepted { replaced, unchanged };
// The outcome of offering a list: replaced or unchanged, else why it was
// refused.
using AcceptResult = std::variant<Accepted, std::string>;

using SignedList = std::pair<device_records::RosterStatement, boost::json::object>;

// Thread-safe. The cache keeps the record and its file and is shared with
// nothing else; the home getter says whether this computer is the home
// (and gives it).
class HeldRoster {
 public:
  using HomeGetter = std::function<std::shared_ptr<home::direct::DirectHome>()>;
  HeldRoster(std::shared_ptr<direct::OwnerDeviceListCache> cache, HomeGetter home);

  // Blocking. Takes a list offered with its statement (by a peer, the home
  // or the account service): verified against the pinned root and adopted
  // by the client when newer than the held one.
  AcceptResult accept(z8uze::Client& client, boost::json::value list, const device_records::RosterStatement& s);

  // Blocking. After the owner's computer answered the account shim: the
  // live time moves on (also without a list held), and a device-list answer
  // (`list_answer`, empty for any other answer) is offered with its
  // "roster_statement" like any other list.
  void note_home_contact(z8uze::Client& client, std::string_view list_answer);
  // The account shim's device-list answer while the owner's computer is
  // unreachable: the held list for `self_id`, or 503 home_unreachable.
  http::Response cached_devices_answer(std::string_view self_id) const { return cache_->answer_from_cached_device_list(self_id); }

  // What this computer hands on: the home's freshly signed list, else the
  // held one. Blocking on the home.
  std::optional<SignedList> current();
  std::uint64_t epoch();
  bool is_home() const;

  // Blocking. The receiving side of one gossip exchange: the answer object
  // for the body a peer posted.
  boost::json::object receive_gossip(z8uze::Client& client, std::string_view body);

  // The wall clock device lists are judged by: the system's on the home,
  // else the newest time the held roster has seen (never decreasing): the
  // owner's last answer or the newest statement taken.
  std::chrono::system_clock::time_point clock() const;

  // Reads direct-roster.json once per process, keeping it only when its
  // statement holds for the client's pinned root. Every change of the
  // record loads it first, so nothing written replaces an unread file.
  void load_once(z8uze::Client& client);
  bool loaded() const { return loaded_flag_.load(); }

  RosterChanged& changed() { return changed_; }
  direct::OwnerDeviceListCache& cache() { return *cache_; }

 private:
  void note_time(std::int64_t ms);

  std::shared_ptr<direct::OwnerDeviceListCache> cache_;
  HomeGetter home_;
  RosterChanged changed_;
  std::atomic<std::int64_t> newest_ms_{0};
  std::once_flag loaded_;
  std::atomic<bool> loaded_flag_{false};
};

// Whether a home store event changes the signed device list.
bool changes_device_list(const boost::json::object& event);

// On the home: after every change of the device list that the store reports
// (approved, pending, revoked, key rotated) the list is signed again and the
// roster-changed waiters wake; also after events were lost to a slow
// receiver. Runs until cancelled.
// `revoked`, when set, hears the id of each device revoked.
boost::asio::awaitable<void> watch_home_store_events(std::shared_ptr<home::direct::DirectHome> home,
                                                     std::shared_ptr<HeldRoster> held,
                                                     std::function<void(const std::string&)> revoked = {});
// The same over a receiver of the store's events.
boost::asio::awaitable<void> follow_home_store_events(std::shared_ptr<home::EventChannel::Receiver> events,
                                                      std::shared_ptr<home::direct::DirectHome> home,
                                                      std::shared_ptr<HeldRoster> held,
                                                      std::function<void(const std::string&)> revoked = {});

}  // namespace j8::daemon::connect
