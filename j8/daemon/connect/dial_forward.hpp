// Carrying a dialled request to another device of the account. The header
// copy is the whole of what leaves this machine with the request; the
// transport that opens the stream sits behind DialTransport.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/connect/roster.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::connect {

// Whether a request asks for a connection upgrade: an `upgrade` field and a
// first `connection` field (visible ASCII) that contains "upgrade".
bool wants_upgrade(const http::Headers& headers);

// The headers a forwarded request carries: only those the request needs on
// the other device. This machine's credentials never leave it.
http::Headers forward_headers(const http::Headers& in);

// How long a device that said it is asking a person (an interim answer,
// kWaitingForPerson) may take to send the answer head of a dialled
// request: a device's policy lets an approval last up to 900 s, and a dial
// that gave up sooner would tell its caller the device is offline while the
// device still holds the request and may run it once approved. A device
// that said nothing is given up after the transport's own answer time-out;
// a caller that gives up ends the dial (DialGate::client_gone).
inline constexpr std::chrono::milliseconds kAnswerHeadWait{(900 + 30) * 1000};

// The interim answer a device sends on a stream whose request waits for a
// person; HTTP/1.1 clients skip it.
inline constexpr std::string_view kWaitingForPerson = "HTTP/1.1 102 Processing\r\nx-j8-waiting: approval\r\n\r\n";

// Put on a transport's answer when the device was not reached and nothing of
// the request was sent, so that another road may still carry it.
struct RouteUnreached {};

// Opens a stream to a device and serves one request over it. Implementations
// answer every failure as a response (a device that cannot be reached gets
// 502/504 with the reason); they never throw.
class DialTransport {
 public:
  virtual ~DialTransport() = default;
  virtual boost::asio::awaitable<http::Response> forward(http::Request& request, const RosterPeer& device,
                                                         std::string path) = 0;
  // Cached routes and clients, for the status.
  virtual std::size_t cached_count() const { return 0; }
};

}  // namespace j8::daemon::connect
