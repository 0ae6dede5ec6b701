// Who a connection to the daemon's listener counts against, settled at
// accept before it takes a place: a local caller of this account counts in
// the account's own share whatever loopback address it comes from; one of
// another account in a small share of its own (the gate refuses its
// requests, and beyond that share it is refused at once), so that it never
// takes the owner's places; a device counts in its address's. Also the
// requests that a connection on a reserve may make.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/server.hpp"
#include "j8/daemon/road/ip.hpp"

namespace j8::daemon::core {

// On every request of a connection that the accept found to be of this
// account: the gate need not ask again.
struct AdmittedAccount {
  unsigned uid = 0;
};

// The gate's words for a local connection of another account, `who` naming it.
std::string other_account_message(std::string_view who);
inline constexpr std::string_view kOnlyThisAccount = "; only the account that runs J8 may use it from this machine";

// For the listener's accept loop: one exact question to the kernel's socket
// table for a local peer, never a wait. A connection whose owner cannot be
// told this way is left to the gate and counts against its address.
http::AdmissionVerdict admit_listener_connection(std::optional<Ipv4> tailnet_address, const http::PeerAddress& peer);

// The machine's info and the administration routes (the kill switch among
// them): what a caller whose places are all held may still ask.
bool is_reserved_request(const http::Request& request);

}  // namespace j8::daemon::core
