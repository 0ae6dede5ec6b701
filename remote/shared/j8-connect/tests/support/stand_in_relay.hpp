// A stand-in for the relay service, for tests and benchmarks: WebSocket on
// 127.0.0.1, /v1/connect/home (machine id in the "x-test-machine" header)
// and /v1/connect/dial?machine=ID (device id in "x-test-device"); without
// them, the id of the account's "x-j8-device" field (a daemon's dial). It
// pairs dialers with the machine's home socket by channel and forwards
// frames, with switches to drop, delay, reorder and cut links. A socket
// whose frames wait unwritten (256 at most) holds back the readers that
// feed it, as TCP would; its sockets run without Nagle's delay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace j8::connect::support {

class StandInRelay {
 public:
  explicit StandInRelay(boost::asio::any_io_executor ex);
  ~StandInRelay();
  std::uint16_t port() const;
  std::string url(std::string_view path) const;

  // Switches, read on every forwarded Data frame.
  std::atomic<unsigned> drop_every{0};    // drop every n-th Data frame (0: none)
  std::atomic<unsigned> delay_ms{0};      // hold each Data frame this long
  std::atomic<bool> reorder{false};       // swap each pair of Data frames
  // Closes every relay socket at once (no WebSocket close).
  void cut();
  // Dials of these machine ids are refused with 403 and a JSON error.
  void refuse(std::string machine_id);
  std::size_t homes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace j8::connect::support
