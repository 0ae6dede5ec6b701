/*
 * Gives the daemon a way to send JSON to another device by its name. find resolves the name to a
 * route and packs its client into a PeerDevice, whose post_json runs post. A refusal from the
 * other side comes back as an ApiError made by remote_api_error.
 */
#include "j8/commands/peer_devices.hpp"

#include <utility>

#include <fmt/format.h>

#include "j8/client/daemon_client.hpp"
#include "j8/client/routing.hpp"

namespace j8::commands {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// An import waits for the person there to approve it.
constexpr client::Limit kPostLimit{180'000};

asio::awaitable<bj::value> post(client::DaemonClient c, std::string path, bj::value body) {
  try {
    auto sending = c.send_json("POST", std::move(path), std::move(body), kPostLimit);
    co_return co_await std::move(sending);
  } catch (const client::ApiFailure& f) {
    // Only a daemon's refusal is translated; other exceptions pass through as they are.
    throw remote_api_error(f);
  }
}

asio::awaitable<daemon::agents::PeerDevice> find(std::string name) {
  auto resolving = client::resolve_device_route(std::move(name));
  client::DeviceRoute route = co_await std::move(resolving);
  daemon::agents::PeerDevice peer;
  // Read before the client is moved into the closure below.
  peer.name = route.client.name;
  peer.is_self = route.is_self;
  peer.post_json = [c = std::move(route.client)](std::string path, bj::value body) {
    // Each call hands post its own copy of the client, so post_json can be called repeatedly and a
    // request doesn't depend on the closure staying alive.
    return post(c, std::move(path), std::move(body));
  };
  co_return peer;
}

}  // namespace

daemon::agents::PeerDevices client_peer_devices() {
  return [](std::string name) { return find(std::move(name)); };
}

ApiError remote_api_error(const client::ApiFailure& f) {
  const std::string& c = f.code();
  const std::string& m = f.message();
  if (c == "busy") return ApiError::busy(m);
  if (c == "locked") return ApiError::locked(m);
  if (c == "conflict") return ApiError::conflict(m);
  if (c == "forbidden") return ApiError::forbidden(m);
  if (c == "bad_request") return ApiError::bad_request(m);
  if (c == "approval_denied") return ApiError::approval_denied(m);
  if (c == "approval_timeout") return ApiError::approval_timeout(m);
  // A code outside the list, say "not_found", keeps its name only within the text.
  return ApiError::unavailable(fmt::format("{} said: {} ({})", f.url(), m, c));
}

}  // namespace j8::commands
