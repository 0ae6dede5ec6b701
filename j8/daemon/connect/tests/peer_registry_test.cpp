// The peer registry tells its observer of each IPv4 address a device is
// admitted from, and of the addresses that go with a forgotten device.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "j8/daemon/connect/lan_road.hpp"

namespace j8::daemon::connect {
namespace {

TEST(DirectPeerRegistry, ObserverHearsAdmittedAndForgottenAddresses) {
  auto r = std::make_shared<DirectPeerRegistry>();
  std::vector<std::pair<std::string, bool>> heard;
  r->set_observer([&](std::uint32_t a, bool present) { heard.emplace_back(boost::asio::ip::address_v4(a).to_string(), present); });
  auto a = r->admit("dev-a", 1, boost::asio::ip::make_address("192.168.1.7"));
  auto b = r->admit("dev-b", 2, boost::asio::ip::make_address("::1"));
  auto c = r->admit("dev-b", 3, std::nullopt);
  r->forget_device("dev-a");
  r->forget_device("dev-b");
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{{"192.168.1.7", true}, {"192.168.1.7", false}}));
}

}  // namespace
}  // namespace j8::daemon::connect
