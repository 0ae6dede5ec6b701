// Roster gossip: computers of the account pass newer signed device lists to
// each other over the home network, so that a member catches up while the
// owner's computer is away. One exchange posts this computer's statement to
// a peer; the older side takes the newer list after verifying it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/held.hpp"
#include "j8/daemon/connect/roster.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/message.hpp"

namespace j8::z8uze {
class Client;
}

namespace j8::daemon::connect {

inline constexpr std::uint64_t kGossipBodyLimit = 49'152;
inline constexpr std::uint64_t kPeerAnswerLimit = 262'144;
inline constexpr std::chrono::seconds kPeerRequestBudget{15};
inline constexpr std::chrono::seconds kGossipExchangeLimit{12};
inline constexpr std::chrono::seconds kGossipPeriod{30};
inline constexpr std::chrono::milliseconds kGossipSettle{400};

// A JSON answer, or why there is none.
using PeerAnswer = std::variant<boost::json::value, std::string>;

// One JSON POST to another device of the account over `transport`; the
// answer's JSON body, or a failure text ("<name> answered 403 Forbidden",
// "timed out", the JSON reader's error).
boost::asio::awaitable<PeerAnswer> direct_peer_request(DialTransport& transport, const RosterPeer& peer,
                                                       std::string path, const boost::json::value& body);

// One exchange with `peer`: true when a newer list was learnt, else false;
// a failure text when the exchange failed.
boost::asio::awaitable<std::variant<bool, std::string>> gossip_with_peer(HeldRoster& held, z8uze::Client& client,
                                                                         DialTransport& transport,
                                                                         const RosterPeer& peer);

struct GossipLoop {
  std::shared_ptr<HeldRoster> held;
  std::shared_ptr<z8uze::Client> client;  // none: the loop ends at once
  std::shared_ptr<AccountRoster> roster;
  std::shared_ptr<DialTransport> transport;
  // Whether a LAN address of the device is known; a device without one is
  // not gossiped with.
  std::function<bool(const std::string& device)> has_lan_address = [](const std::string&) { return true; };
  std::chrono::milliseconds period = kGossipPeriod;
  std::chrono::milliseconds settle = kGossipSettle;
  std::chrono::milliseconds exchange_limit = kGossipExchangeLimit;
};

// Gossips with every reachable device of the roster, one at a time, then
// waits for the period or the roster-changed notice; until cancelled.
boost::asio::awaitable<void> run_roster_gossip_loop(GossipLoop loop);

// What the route needs of the daemon.
struct GossipRoute {
  std::function<bool()> kill_switch_engaged;
  std::shared_ptr<HeldRoster> held;
  // The connect layer's roster while it runs; none: every device is refused.
  std::function<std::shared_ptr<AccountRoster>()> roster;
  // Blocking; throws when this computer has no account state.
  std::function<std::shared_ptr<z8uze::Client>()> open_client;
};

// POST /v1/direct/gossip: only a device of the account, reaching this
// computer over a stream, may post.
boost::asio::awaitable<http::Response> serve_gossip(GossipRoute route, state::Caller caller,
                                                    http::Request& request);

}  // namespace j8::daemon::connect
