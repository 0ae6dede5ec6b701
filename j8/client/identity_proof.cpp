#include "j8/client/identity_proof.hpp"

#include "base/async/runtime.hpp"
#include "platform/local_identity.hpp"

namespace j8::client {

boost::asio::awaitable<void> prove_identity_to_port(std::uint16_t port) {
  try {
    co_await async::run_blocking([port] {
      platform::prove_identity_to_daemon(platform::identity_socket_path(platform::identity_socket_dir(), port), port);
    });
  } catch (const std::exception&) {
    // An unproven caller is still served as far as its connection's owner
    // shows who it is.
  }
}

}  // namespace j8::client
