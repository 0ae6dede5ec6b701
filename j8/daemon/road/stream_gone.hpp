// The mark on every request served from a device's stream that tells
// whether the device still holds it: on its own, so that the request gate
// and the files road need no part of the stream server.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace j8::daemon::connect {

// On every request served from a stream, for a request that waits for a
// person and reads nothing meanwhile: tells the device that it waits (an
// interim answer), then completes once the device has dropped the stream
// (its caller gave up); cancellable.
struct StreamGone {
  std::function<boost::asio::awaitable<void>()> wait;
  // True once the device has dropped the stream; writes nothing, so that
  // long work (a folder walk) can ask it from any thread as it goes.
  std::function<bool()> dropped;
};

}  // namespace j8::daemon::connect
