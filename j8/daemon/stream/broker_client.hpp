// The daemon's side of the stream host service's broker socket: one JSON
// request line and one answer line per fresh connection, sent only after
// the kernel says root serves the socket (the pairing requests carry the
// PIN). Calls are independent; each owns and closes its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace j8::daemon::stream {

inline constexpr std::string_view kNotRunning =
    "the V8 Edavid Ariz service is not running or does not allow this user (re-run install-windows.ps1)";
inline constexpr std::string_view kNotServed =
    "the pairing pipe is not served by the V8 Edavid Ariz service; refusing to send anything to it";
inline constexpr std::size_t kBrokerAnswerLimit = 3'000'000;

struct StreamHostAnswer {
  std::uint16_t status = 0;
  boost::json::value body;
};

// The answer's status: an integer 100-599, else 502 (a value that would
// wrap to an HTTP status in 16 bits counts as no status at all).
std::uint16_t answer_status(const boost::json::value& answer);

// One request to the service at `socket`. Fails with ApiError: unavailable
// (not running, not served by root, time-out, I/O, not JSON, 503) or
// conflict (429). `limit` covers the exchange only.
boost::asio::awaitable<StreamHostAnswer> stream_broker_call(const std::filesystem::path& socket,
                                                            boost::json::value request,
                                                            std::chrono::milliseconds limit);

}  // namespace j8::daemon::stream
