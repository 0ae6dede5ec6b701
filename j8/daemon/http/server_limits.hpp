// Every size and time a client of the daemon's HTTP server controls, with
// its bound. Beyond a bound the server refuses clearly; it never waits or
// grows without one.
#pragma once

#include <chrono>
#include <cstddef>

namespace j8::daemon::http {

struct ServerLimits {
  // The whole request head must arrive within this, counted from the end of
  // the previous request (or from the accept).
  std::chrono::milliseconds head_timeout{std::chrono::seconds(120)};
  // Longest pause while a body is read.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Longest pause while the client does not take our answer.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(60)};
  // How long an unread body is drained after the answer before closing.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
  // After stop(): how long requests in flight may still finish.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};

  // Open connections in all (0: derived from the descriptor limit at
  // listen()) and from one peer address.
  std::size_t max_connections = 0;
  std::size_t max_per_peer = 128;

  // A head's bytes in all (request line and fields); the trailer of a
  // chunked body has the same bounds, field for field.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_field_bytes = 16 * 1024;
  std::size_t max_fields = 100;
};

}  // namespace j8::daemon::http
