// Dial back-off of the dialling ends, and the two interfaces a dialling end
// uses besides the relay WebSocket: RelayConnector (something else that
// yields a FrameLink) and DialAuthorizer (the headers of a relay dial).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/shared/j8-connect/frame_link.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"

namespace j8::connect {

// Jittered exponential back-off; owned by one task.
struct Backoff {
  std::optional<std::chrono::steady_clock::time_point> connected_since;
  std::chrono::milliseconds base{500};
  std::chrono::milliseconds cap{60'000};
  std::chrono::milliseconds reset_after{30'000};
  std::uint32_t attempts = 0;

  std::chrono::milliseconds next_delay();
  // The same with the clock and the random real in [0, 1) given (tests).
  std::chrono::milliseconds next_delay_at(std::chrono::steady_clock::time_point now, double x);
};

// The side a connector dials for: the home side, or a machine's device id.
struct DialTarget {
  bool home = false;
  std::string machine_id;
};

class RelayConnector {
 public:
  virtual ~RelayConnector() = default;
  virtual boost::asio::awaitable<FrameLink> connect(DialTarget target) = 0;
  virtual bool is_direct() const = 0;
};

class DialAuthorizer {
 public:
  virtual ~DialAuthorizer() = default;
  virtual boost::asio::awaitable<HeaderList> headers(std::string method, std::string path) = 0;
};

}  // namespace j8::connect
