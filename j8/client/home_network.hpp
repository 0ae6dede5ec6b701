// Whether the R8 Aririre link to an account device may run directly on the
// home network, and the device's verified home-network address.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "j8/client/daemon_client.hpp"

namespace j8::client {

struct HomeNetworkPath {
  bool on_home_network = false;
  bool address_verified = false;
  std::string address;  // meaningful only when address_verified
  bool operator==(const HomeNetworkPath&) const = default;
};

HomeNetworkPath home_network_path_of(const boost::json::value& status, const boost::json::value& devices,
                                     std::string_view device_id);
// None for a tailnet or local client, or when the dial endpoint does not
// answer both questions.
boost::asio::awaitable<std::optional<HomeNetworkPath>> connect_home_network_path(DaemonClient c);

}  // namespace j8::client
