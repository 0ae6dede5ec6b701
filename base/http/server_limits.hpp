// Every size and time a client of the daemon's HTTP server controls, with
// its bound. Beyond a bound the server refuses clearly; it never waits or
// grows without one.
#pragma once

#include <chrono>
#include <cstddef>

namespace j8::http {

struct ServerLimits {
  // The whole request head must arrive within this, counted from the end of
  // the previous request (or from the accept).
  std::chrono::milliseconds head_timeout{std::chrono::seconds(120)};
  // Longest pause while a body is read.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Once the server has waited this long for a body, the body must have
  // come at `body_min_rate` bytes a second on average over that waiting, or
  // the connection ends: a body trickled in tiny pieces never pauses long
  // enough for `body_timeout`.
  std::chrono::milliseconds body_grace{std::chrono::seconds(20)};
  std::size_t body_min_rate = 500;
  // Longest pause while the client does not take our answer.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(60)};
  // How long an unread body is drained after the answer before closing.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
  // After stop(): how long requests in flight may still finish.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};

  // Open connections in all (0: derived from the descriptor limit at
  // listen()) and in one share: a peer address, or the account of a local
  // caller when the server's owner names it (Server::set_admission).
  std::size_t max_connections = 0;
  std::size_t max_per_peer = 128;
  // At a cap, a new connection takes the place of one that holds its slot
  // without using it: waiting this long for a request head, or waiting for
  // a body that comes slower than `body_min_rate` (the grace aside). Thus
  // one client's idle or trickling connections never lock the others out.
  std::chrono::milliseconds idle_before_replaced{std::chrono::seconds(5)};
  // At a cap, a body under way this long also gives its place to a
  // newcomer, however fast it comes: a caller's bodies kept just above the
  // minimum rate hold the places for a while, never for good. Away from the
  // caps a body takes as long as it needs.
  std::chrono::milliseconds body_total_at_cap{std::chrono::seconds(60)};
  // Beyond a cap, with no place to take, each share may still open this
  // many connections for the requests that must always get through (the
  // server's owner names them); such a connection serves one request, and
  // any other request on it is refused as the cap would have been.
  std::size_t reserved_per_share = 2;
  // A reserve place is for a request sent at once: one that has sent no
  // head after this long may be taken by a newcomer.
  std::chrono::milliseconds reserved_idle_before_replaced{500};

  // A head's bytes in all (request line and fields); the trailer of a
  // chunked body has the same bounds, field for field.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_field_bytes = 16 * 1024;
  std::size_t max_fields = 100;
};

}  // namespace j8::http
