// Requests to one computer of the account over the home network, addressed
// by its key and addresses rather than through the device list: the account
// shim reaches the owner's computer this way while this computer has no list
// of its own yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/crypto/bytes.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::connect {

struct LanTarget {
  std::string device_id;  // names the session in the cache and in log lines
  crypto::Key32 x_public{};
  std::vector<std::pair<boost::asio::ip::address_v4, std::uint16_t>> addresses;
};

class LanLinks {
 public:
  virtual ~LanLinks() = default;
  // One request over a stream of a kept LAN session to `target`. Every
  // failure comes back as a response (502 or 504 with why); never throws.
  virtual boost::asio::awaitable<http::Response> exchange(const LanTarget& target, http::Request& request,
                                                          std::chrono::milliseconds budget) = 0;
};

}  // namespace j8::daemon::connect
