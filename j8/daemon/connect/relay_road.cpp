/*
 * Joins one home socket at the relay to the daemon's HTTP server. `start` builds the socket's
 * configuration, spawns it and launches a detached loop that serves its streams; the remaining
 * methods query or command that socket. The loop has its own reference to the socket, so it can
 * finish after the road is gone, once the destructor's stop command has ended the supply of
 * streams.
 */
#include "j8/daemon/connect/relay_road.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/serve_stream.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "remote/net/z8uze/client.hpp"
#include "remote/net/z8uze/net_error.hpp"
#include "remote/shared/j8-connect/dial_authorizer.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
using j8::connect::HomeSocket;
using j8::connect::HomeStatus;

std::shared_ptr<j8::connect::DialAuthorizer> account_dial_authorizer(std::shared_ptr<z8uze::Client> client) {
  // The closure keeps the client alive for as long as the authorizer exists, and turns exceptions
  // into result values, so the dialling side can tell the cases apart by type.
  auto source = [client](const std::string& method, const std::string& path) -> j8::connect::AccountHeaders {
    try {
      j8::connect::HeaderList out;
      for (auto& [name, value] : client->connect_headers(method, path)) out.emplace_back(name, value);
      return out;
    } catch (const z8uze::NetError& e) {
      // A server's answer keeps its status and code, apart from a network failure, where no such
      // answer is at hand to pass on.
      if (e.kind() == z8uze::NetErrorKind::Server) return j8::connect::AccountRefusal{e.status(), e.code()};
      if (e.kind() == z8uze::NetErrorKind::Network) return j8::connect::AccountNetworkFailure{e.what()};
      return j8::connect::AccountOtherFailure{error_chain(e)};
    } catch (const std::exception& e) {
      return j8::connect::AccountOtherFailure{error_chain(e)};
    }
  };
  return std::make_shared<j8::connect::AccountDialAuthorizer>(std::move(source));
}

std::unique_ptr<RelayRoad> RelayRoad::start(RelayRoadParams p) {
  // This lookup and `peers` below share the one live roster, so a replaced or outdated list counts
  // from the next question on, without a restart of the road.
  auto lookup = roster_lookup(p.roster);
  auto cfg = j8::connect::HomeConfig::make(relay_websocket_url(p.relay_url), p.account_id, p.device_id,
                                           p.private_key, lookup, p.authorizer);
  auto ex = async::Runtime::current()->executor();
  std::unique_ptr<RelayRoad> road(new RelayRoad());
  // The socket runs on the session executor, while the stream loop is spawned on the general one.
  road->home_ = HomeSocket::spawn(async::Runtime::current()->session_executor(), cfg);
  auto roster = p.roster;
  PeerLookup peers = [roster](std::string_view id) { return approved_peer_name(*roster, id); };
  asio::co_spawn(ex, run_connect_stream_loop(road->home_, p.server, std::move(peers)), asio::detached);
  // Only the host and the first eight characters of each id go into the log; substr copes with
  // shorter ids, so "abc" stays "abc".
  log::info(kLog, "R8 Aririre: home socket to {} for account {} as device {}", url_host(p.relay_url).value_or(""),
            p.account_id.substr(0, 8), p.device_id.substr(0, 8));
  return road;
}

RelayRoad::~RelayRoad() {
  // The stream loop ends once the home socket hands out no more streams,
  // and closes the streams it still serves.
  if (home_) home_->send(j8::connect::HomeCommand{j8::connect::HomeCommand::Kind::Stop, {}, true});
}

// The generation and session count are filled in only while the socket is up, and the text only
// after a failure; in the other states they stay zero or empty.
SocketStatus RelayRoad::status() const {
  HomeStatus h = home_->status().get();
  switch (h.kind) {
    case HomeStatus::Kind::Connecting: return SocketStatus{SocketStatus::Kind::connecting, 0, 0, {}};
    case HomeStatus::Kind::Up: return SocketStatus{SocketStatus::Kind::up, h.generation, home_->session_count(), {}};
    case HomeStatus::Kind::Failed: return SocketStatus{SocketStatus::Kind::failed, 0, 0, h.text};
    case HomeStatus::Kind::Stopped: break;
  }
  return SocketStatus{SocketStatus::Kind::stopped, 0, 0, {}};
}

// Adds to what `into` already holds, so the caller must start from zeroed counters or a sum it
// means to extend. The counters are loaded one by one, so the figures need not belong to the same
// instant.
void RelayRoad::add_counters(SessionCounters& into) const {
  auto c = home_->counters();
  into.resumes += c->resumes.load();
  into.retransmitted += c->retransmitted_records.load();
  into.rto_fires += c->retransmission_timeouts.load();
  into.bytes_tx += c->bytes_sent.load();
  into.bytes_rx += c->bytes_received.load();
}

void RelayRoad::recheck() { home_->recheck(); }

void RelayRoad::redial() { home_->redial(); }

}  // namespace j8::daemon::connect
