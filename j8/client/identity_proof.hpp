// The client side of the local identity proof: once per process and daemon
// port, this process proves its account to the daemon over the identity
// socket and keeps the connection open for the life of the process.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace j8::client {

// Runs the proof on the blocking pool; ignores every failure (the daemon
// then treats this process as an unproven caller).
boost::asio::awaitable<void> prove_identity_to_port(std::uint16_t port);

}  // namespace j8::client
