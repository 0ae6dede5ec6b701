// What the two dialling ends (device-side client, home socket) share: one
// dial, and the tasks that forward a link's items and a session's events to
// the owner's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/error.hpp"
#include "remote/shared/j8-connect/frame_link.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"
#include "remote/shared/j8-connect/session_driver.hpp"

namespace j8::connect {

struct DialPlan {
  std::shared_ptr<RelayConnector> connector;  // when set, the dial goes through it
  std::shared_ptr<DialAuthorizer> authorizer;
  std::string base;  // relay base URL
  std::string path;  // "/v1/connect/home" or the device's dial path
  DialTarget target;
  RelayDialOptions options;
};
using DialResult = std::variant<FrameLink, ConnectError>;

// One dial: the connector's, or the relay WebSocket with the authorizer's
// headers for a GET of the path. Never throws.
boost::asio::awaitable<DialResult> dial_once(DialPlan plan);

// Items of one link handed to an owner's loop and not yet handled: the
// forwarder takes a slot before it takes an item from the link, and the
// owner frees it once it has handled the item. At the bound the link's own
// queue fills, and then the socket's receive window: a peer that sends
// faster than the owner handles is held back instead of buffered without
// end. Closing it ends the forwarder.
using HandOverSlots = std::shared_ptr<j8::async::Channel<bool>>;
inline HandOverSlots hand_over_slots(std::size_t bound) { return std::make_shared<j8::async::Channel<bool>>(bound); }

// Hands every inbound item of `link` to `post` with socket number `id`,
// ending after the close notice (a link that ends without one is reported
// closed with 1006). With `slots`, at most their bound of items wait in the
// owner's queue.
boost::asio::awaitable<void> forward_link_items(std::shared_ptr<FrameLink> link, std::uint64_t id,
                                                std::function<void(std::uint64_t, LinkItem)> post,
                                                HandOverSlots slots = nullptr);

// Hands every event of the session drivers' queue to `post` until it closes.
boost::asio::awaitable<void> forward_session_events(EventQueue q, std::function<void(SessionEvent)> post);

// A uniformly random fraction in [0, 1) from the system's random source.
double random_fraction();

}  // namespace j8::connect
