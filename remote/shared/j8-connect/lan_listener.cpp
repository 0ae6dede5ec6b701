/*
 * Runs both TCP ends of direct connections on private networks. On the listening side, listen_on
 * checks each candidate address and gives every usable one an acceptor with its own
 * run_lan_accept_loop; that loop screens peers by subnet, asks the shared DirectServer for a
 * permit and hands socket and permit to a detached connection task. On the dialing side,
 * LanDialer::connect races staggered TCP connects to the filtered addresses and turns the first
 * socket to succeed into a stream link. The listener list is guarded by a mutex that is released
 * before anything is awaited or cancelled.
 */
#include "remote/shared/j8-connect/lan_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-connect/direct_join.hpp"
#include "remote/shared/j8-connect/error.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kListenerLog = "j8_connect::direct";
constexpr std::string_view kDaemonLog = "j8::daemon::connect::direct";
// Pause after a failed accept, so that an error that persists does not spin the loop.
constexpr auto kAcceptRetry = 100ms;

std::string lan_text(const LanAddress& a) { return fmt::format("{}:{}", a.address.to_string(), a.port); }

}  // namespace

std::optional<std::uint8_t> private_block_prefix(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  if (b[0] == 10) return 8;
  // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
  // 16, while 32 & 0xf0 is 32.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return 12;
  if (b[0] == 192 && b[1] == 168) return 16;
  return std::nullopt;
}

std::optional<std::string> check_lan_interface(const LanCandidate& c) {
  auto block = private_block_prefix(c.address);
  if (!block) return fmt::format("{} is not an RFC1918 address", c.address.to_string());
  if (c.prefix < *block || c.prefix > 30)
    return fmt::format("prefix /{} is not a subnet inside the private block of {}", c.prefix, c.address.to_string());
  if (c.port == 0) return std::string("port 0");
  return std::nullopt;
}

bool lan_peer_allowed(const asio::ip::address& peer, const asio::ip::address_v4& network, std::uint8_t prefix) {
  if (!peer.is_v4() || prefix > 32) return false;
  // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return ((peer.to_v4().to_uint() ^ network.to_uint()) & mask) == 0;
}

asio::awaitable<void> run_lan_accept_loop(tcp::acceptor acceptor, std::shared_ptr<DirectServer> server,
                                          asio::ip::address_v4 network, std::uint8_t prefix) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An aborted accept is how cancellation ends the loop; other accept errors are logged and
    // retried.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      j8::log::debug(kListenerLog, {j8::log::display_field("error", ec.message())}, "j8-connect direct: accept failed");
      co_await j8::async::sleep_for(kAcceptRetry);
      continue;
    }
    // The peer may be gone already, hence the error code instead of an exception. Each `continue`
    // from here on destroys the socket, which closes the connection.
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;
    // Checked before admission, so a peer from another subnet never takes up a permit. Only these
    // refusals are counted here, not those of admit_lan_peer.
    if (!lan_peer_allowed(peer.address(), network, prefix)) {
      server->counters().refused.fetch_add(1);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto permit = server->admit_lan_peer(peer.address());
    if (!permit) continue;
    // The task is detached: cancelling this loop later stops new accepts but leaves connections
    // already started running.
    asio::co_spawn(ex, serve_lan_connection(std::move(socket), std::move(*permit), server, peer.address().to_v4()),
                   asio::detached);
  }
}

std::shared_ptr<DirectServerHandle> DirectServerHandle::create(const Key32& machine_static_public,
                                                               DirectServerConfig config) {
  return std::make_shared<DirectServerHandle>(Token{}, DirectServer::create(machine_static_public, config));
}

DirectServerHandle::~DirectServerHandle() { stop(); }

std::vector<tcp::endpoint> DirectServerHandle::listening_addresses() const {
  std::lock_guard lock(m_);
  std::vector<tcp::endpoint> out;
  for (const auto& l : listeners_) out.push_back(l.local);
  return out;
}

// Swapping the list out under the lock lets the tasks be cancelled without holding it. The
// destructor calls this again after an explicit stop and then finds no listeners left.
void DirectServerHandle::stop() {
  std::vector<Listener> old;
  {
    std::lock_guard lock(m_);
    old.swap(listeners_);
  }
  for (auto& l : old) l.task.cancel();
  server_->shutdown();
}

asio::awaitable<std::vector<ListenResult>> DirectServerHandle::listen_on(std::vector<LanCandidate> candidates) {
  // Accepted connections run their loops where the sessions' loops do.
  auto ex = j8::async::session_executor_or(co_await asio::this_coro::executor);
  std::vector<Listener> old, fresh;
  {
    // The old set is taken out whole and worked on without the lock, since the join below suspends
    // and a std::mutex must not be held across that.
    std::lock_guard lock(m_);
    old.swap(listeners_);
  }
  std::vector<ListenResult> results;
  for (const auto& c : candidates) {
    if (auto err = check_lan_interface(c)) {
      results.push_back({c, *err});
      continue;
    }
    // A repeat of a candidate already kept or bound in this run is skipped and gets no result
    // entry of its own.
    if (std::any_of(fresh.begin(), fresh.end(), [&](const Listener& l) { return l.candidate == c; })) continue;
    // Equality covers name, address, port and prefix, so an unchanged listener moves over with its
    // accept loop still running.
    auto same = std::find_if(old.begin(), old.end(), [&](const Listener& l) { return l.candidate == c; });
    if (same != old.end()) {
      results.push_back({c, same->local});
      fresh.push_back(std::move(*same));
      old.erase(same);
      continue;
    }
    // Same address and port but another name or prefix: the running loop holds its own copy of the
    // prefix, so it has to be replaced. Its acceptor lives in that task, so the join must finish
    // before the address is bound again; how the task ended does not matter.
    auto clash = std::find_if(old.begin(), old.end(), [&](const Listener& l) {
      return l.candidate.address == c.address && l.candidate.port == c.port;
    });
    if (clash != old.end()) {
      auto task = std::move(clash->task);
      old.erase(clash);
      task.cancel();
      try {
        co_await task.join();
      } catch (...) {
      }
    }
    boost::system::error_code ec;
    tcp::acceptor acceptor(ex);
    const tcp::endpoint at(c.address, c.port);
    acceptor.open(at.protocol(), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first error, which
    // becomes this candidate's result while the others go on.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      results.push_back({c, ec.message()});
      continue;
    }
    auto local = acceptor.local_endpoint(ec);
    auto task = j8::async::spawn_cancellable(ex, run_lan_accept_loop(std::move(acceptor), server_, c.address, c.prefix));
    fresh.push_back(Listener{c, local, std::move(task)});
    results.push_back({c, local});
  }
  // What is left in `old` matched no usable candidate.
  for (auto& l : old) l.task.cancel();
  {
    std::lock_guard lock(m_);
    listeners_ = std::move(fresh);
  }
  // Stays false for an empty candidate list too, so that case also gets the warning.
  bool any = false;
  for (const auto& r : results) {
    if (const auto* local = std::get_if<tcp::endpoint>(&r.result)) {
      any = true;
      j8::log::debug(kDaemonLog, "Z8 Idadar: listening on {} ({})", endpoint_text(*local), r.candidate.name);
    } else {
      j8::log::warn(kDaemonLog, "Z8 Idadar: cannot listen on {} ({}): {}", r.candidate.address.to_string(),
                    r.candidate.name, std::get<std::string>(r.result));
    }
  }
  if (!any)
    j8::log::warn(kDaemonLog,
                  "Z8 Idadar: no private network interface to listen on; other devices cannot reach this computer "
                  "until it joins a home network");
  co_return results;
}

std::vector<LanAddress> lan_dial_addresses(const std::vector<LanAddress>& addresses) {
  std::vector<LanAddress> out;
  for (const auto& a : addresses) {
    if (!private_block_prefix(a.address)) continue;
    // Compares with the last kept address, not the last one seen: A, public, A gives A, while A,
    // B, A stays as it is.
    if (!out.empty() && out.back().address == a.address && out.back().port == a.port) continue;
    out.push_back(a);
  }
  return out;
}

asio::awaitable<FrameLink> LanDialer::connect(DialTarget) {
  auto key = key_lookup ? key_lookup(machine) : std::nullopt;
  auto list = lan_dial_addresses(addresses ? addresses() : std::vector<LanAddress>{});
  // A missing key is reported ahead of a missing address.
  if (!key) throw ConnectError::not_approved();
  if (list.empty()) throw ConnectError::network("no private address known for the machine");
  auto ex = co_await asio::this_coro::executor;
  struct Attempt {
    std::size_t index = 0;
    std::optional<tcp::socket> socket;
    std::string error;
  };
  // One slot per address, and each attempt sends at most one result, so try_send cannot find the
  // queue full.
  auto results = std::make_shared<j8::async::Channel<Attempt>>(list.size());
  std::vector<j8::async::TaskHandle> tasks;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The lambda captures nothing and takes its data as parameters, which the coroutine frame
    // keeps; captures would die with the temporary lambda.
    tasks.push_back(j8::async::spawn_cancellable(
        ex, [](std::size_t i, LanAddress to, std::chrono::milliseconds delay, std::chrono::milliseconds limit,
               std::shared_ptr<j8::async::Channel<Attempt>> results) -> asio::awaitable<void> {
          Attempt a;
          a.index = i;
          auto ex = co_await asio::this_coro::executor;
          try {
            // Attempt i starts i staggers late, whether or not earlier ones failed. The time limit
            // counts from then: with the defaults, the third address starts at 500 ms and gives up
            // at 3500 ms.
            co_await j8::async::sleep_for(delay * static_cast<int>(i));
            tcp::socket s(ex);
            boost::system::error_code ec;
            bool done = co_await j8::async::with_timeout(
                limit, [](tcp::socket& s, tcp::endpoint at, boost::system::error_code& ec) -> asio::awaitable<void> {
                  co_await s.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
                }(s, tcp::endpoint(to.address, to.port), ec));
            if (!done) {
              a.error = fmt::format("connect {}: timed out", lan_text(to));
            } else if (ec) {
              a.error = fmt::format("connect {}: {}", lan_text(to), ec.message());
            } else {
              a.socket.emplace(std::move(s));
            }
          } catch (...) {
            co_return;  // cancelled
          }
          results->try_send(std::move(a));
        }(i, list[i], stagger, connect_timeout, results)));
  }
  std::string last = "no address";
  std::optional<Attempt> won;
  // Results come in order of completion, so the first success wins whatever its place in the list.
  // `last` keeps the latest failure, the only one reported if none succeeds.
  for (std::size_t done = 0; done < list.size(); ++done) {
    auto a = co_await results->receive();
    if (!a) break;
    if (a->socket) {
      won = std::move(a);
      break;
    }
    last = a->error;
  }
  for (auto& t : tasks) t.cancel();
  results->close();
  if (!won) throw ConnectError::network(last);
  boost::system::error_code ec;
  won->socket->set_option(tcp::no_delay(true), ec);
  // The index carried in the attempt leads back to the address that answered.
  if (on_connected) on_connected(list[won->index]);
  StreamLinkOptions o;
  o.hello_channel = 1;
  o.heartbeat = heartbeat;
  o.silence_limit = silence_limit;
  o.tag_key = mac1_key_for(*key);
  co_return spawn_stream_link(std::move(*won->socket), o);
}

}  // namespace j8::connect
