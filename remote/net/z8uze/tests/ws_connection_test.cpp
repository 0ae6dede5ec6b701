#include "remote/net/z8uze/ws_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/http/tests/proxy_peer.hpp"
#include "remote/net/z8uze/net_error.hpp"

namespace j8::z8uze {
namespace {

// The live link dialled with the proxy variables of the environment, against
// a real CONNECT proxy: the same table as the relay client's.
TEST(WsConnectionProxy, ProxyPeerFromTheEnvironment) {
  for (const auto& c : j8::http::testing::proxy_cases()) {
    SCOPED_TRACE(c.name);
    j8::http::testing::ProxyPeer peer(c.status);
    j8::http::testing::ProxyEnvironment env(c, peer);
    std::string failure;
    try {
      WsConnection::open(c.url, {}, std::chrono::seconds(5));
      failure = "connected";
    } catch (const NetError& e) {
      failure = e.what();
    }
    j8::http::testing::expect_refused(failure, c, peer);
  }
}

}  // namespace
}  // namespace j8::z8uze
