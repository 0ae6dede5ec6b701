/*
 * Carries a request to another device over a relay stream and turns the ways it can fail into HTTP
 * answers. forward takes the device's client from the cache through client_for, opens a stream on
 * it and hands stream and request to exchange_dial. A client that looks revoked, refused or silent
 * is dropped through forget_device, so the next request starts a new one. The cache and the closed
 * flag share mu_, which is released before forward waits; a request holds its own client handle,
 * so dropping a cache entry does not cut it off.
 */
#include "j8/daemon/connect/dial_relay.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/dial_lan.hpp"
#include "j8/daemon/connect/upgrade_bridge.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "base/http/error_response.hpp"
#include "remote/shared/j8-connect/error.hpp"

namespace j8::daemon::connect {

namespace asio = boost::asio;
using j8::connect::ClientStatus;
using j8::connect::ConnectClient;
using j8::connect::ConnectError;

namespace {

// Rounds down but never gives 0: 20'000 ms gives 20, 1'999 ms gives 1, and 500 ms is raised from 0
// to 1.
long whole_seconds(std::chrono::milliseconds d) { return std::max<long>(1, static_cast<long>(d.count() / 1000)); }

// Why a stream could not be opened, from the client's last state first.
std::string open_failure(ConnectClient& client, const RosterPeer& device, const ConnectError& e,
                         std::chrono::milliseconds timeout) {
  // A throttled, mismatched or failed client explains more than the error of one stream, so `e` is
  // used only for the other states.
  ClientStatus s = client.status().get();
  switch (s.kind) {
    case ClientStatus::Kind::Throttled:
    case ClientStatus::Kind::VersionMismatch:
      return fmt::format("R8 Aririre cannot reach {}: {}", device.name, s.text);
    case ClientStatus::Kind::Failed:
      return fmt::format("R8 Aririre refused the route: {}", s.text);
    default:
      break;
  }
  if (e.kind() == ConnectError::Kind::TimedOut) {
    return fmt::format("{} did not answer through R8 Aririre in {} s (offline, asleep, or R8 Aririre is off there)",
                       device.name, whole_seconds(timeout));
  }
  return fmt::format("could not reach {} through R8 Aririre: {}", device.name, e.text());
}

bool client_refused(ConnectClient& client) {
  return client.status().get().kind == ClientStatus::Kind::Failed;
}

}  // namespace

bool is_revocation_refusal(const ConnectError& e) {
  if (e.kind() == ConnectError::Kind::NotApproved) return true;
  if (e.kind() != ConnectError::Kind::RelayRefused) return false;
  // A code counts only with one of these statuses: a 404 whose detail holds "no_such_machine" is a
  // revocation, while a 404 without a listed code, or a 500 naming one, is not.
  if (e.status() != 401 && e.status() != 403 && e.status() != 404) return false;
  for (std::string_view code :
       {"no_such_machine", "no_such_account", "session_revoked", "device_not_approved", "unknown_or_revoked_device"}) {
    if (e.detail().find(code) != std::string::npos) return true;
  }
  return false;
}

RelayDialTransport::~RelayDialTransport() { close(); }

std::shared_ptr<ConnectClient> RelayDialTransport::client_for(const std::string& device_id) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // No client is made once close() has run; forward turns the null into an "unavailable" answer.
  if (closed_) return nullptr;
  if (auto it = clients_.find(device_id); it != clients_.end()) {
    it->second.last_use = now;
    return it->second.client;
  }
  // With 16 entries, a dial to a seventeenth device first drops the entry with the oldest
  // last_use. The map cannot be empty here, so min_element gives an entry that may be erased.
  if (clients_.size() >= kMaxClients) {
    auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    clients_.erase(oldest);
  }
  // The dialled device's id goes third and this device's own id fourth; both are plain strings, so
  // keep the order.
  auto cfg = j8::connect::ClientConfig::make(p_.relay_url, p_.account_id, device_id, p_.device_id, p_.private_key,
                                             p_.roster, p_.authorizer);
  // Made under the lock: two first dials to one device make one client.
  auto client = ConnectClient::spawn(async::Runtime::current()->session_executor(), cfg);
  clients_[device_id] = Entry{client, now};
  return client;
}

void RelayDialTransport::forget_device(const std::string& device_id) {
  // Declared before the lock and so destroyed after it: if this is the last handle, the client
  // stops with mu_ already free.
  std::shared_ptr<ConnectClient> gone;
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(device_id); it != clients_.end()) {
    gone = std::move(it->second.client);
    clients_.erase(it);
  }
}

// nudge runs with mu_ held, and mu_ is not recursive, so it must not call back into this
// transport.
void RelayDialTransport::nudge_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : clients_) e.client->nudge();
}

// An entry idle for exactly 600 s goes too. last_use moves only in client_for, so a long answer
// does not refresh it.
void RelayDialTransport::sweep() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [now](const auto& kv) { return now - kv.second.last_use >= kIdle; });
}

void RelayDialTransport::close() {
  std::map<std::string, Entry> gone;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step as the swap: a concurrent client_for either put its client in
    // the map before, and it is taken out here, or gets null.
    closed_ = true;
    gone.swap(clients_);
  }
  // Dropping the last handle of a client stops it; a request still using
  // one keeps it until that request ends.
}

std::size_t RelayDialTransport::cached_count() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

asio::awaitable<http::Response> RelayDialTransport::forward(http::Request& request, const RosterPeer& device,
                                                            std::string path) {
  auto client = client_for(device.id);
  if (!client) co_return http::error_response(ApiError::unavailable("R8 Aririre is not running on this computer"));

  std::optional<j8::connect::MuxStream> opened;
  std::optional<std::string> failure;
  try {
    opened.emplace(co_await client->open_stream(p_.dial_timeout));
  } catch (const ConnectError& e) {
    // Only the cache lets go here; the local handle keeps the client alive for open_failure, which
    // still reads its status.
    if (is_revocation_refusal(e) || client_refused(*client)) forget_device(device.id);
    failure = open_failure(*client, device, e, p_.dial_timeout);
  }
  if (failure) {
    log::info(kLog, "R8 Aririre: a dial to {} failed: {}", device.id.substr(0, 8), *failure);
    auto r = http::error_response(ApiError::unavailable(*failure));
    // Marks an answer for which no stream was opened. Failures after the exchange has begun go
    // back without the mark.
    r.extensions.insert(RouteUnreached{});
    co_return r;
  }

  // Only what the request needs crosses: see forward_headers. The client
  // stays while the answer's body streams.
  auto headers = forward_headers(request.headers);
  const std::string host = "j8-connect";
  std::optional<http::Response> answer;
  try {
    answer.emplace(co_await exchange_dial(std::move(*opened), request, std::move(path), std::move(headers), host,
                                          p_.answer_timeout, client));
  } catch (const ExchangeFailure& e) {
    if (e.kind == ExchangeFailure::Kind::withdrawn) {
      // As on the home network: a device silent until its caller gave up
      // gets a new session next time.
      if (!e.device_waiting) forget_device(device.id);
      // The caller has given up, so the answer has no text, and it is not reported as the device
      // being unavailable.
      co_return http::Response::text(499, "");
    }
    if (e.kind == ExchangeFailure::Kind::timed_out) {
      forget_device(device.id);
      failure = fmt::format(
          "{} stopped answering through R8 Aririre (offline, asleep, or R8 Aririre was turned off there)",
          device.name);
    } else {
      // Unlike a timeout, a closed stream leaves the client cached, and the next request opens
      // another stream on it.
      failure = fmt::format("{} closed the Connect stream: {}", device.name, e.text);
    }
  }
  if (failure) co_return http::error_response(ApiError::unavailable(*failure));
  co_return std::move(*answer);
}

}  // namespace j8::daemon::connect
