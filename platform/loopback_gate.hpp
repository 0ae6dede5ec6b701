// The loopback gate: a j8 process never connects straight to a daemon port
// on 127.0.0.1 but to a relay of its own, which lets through only clients of
// this account and only towards a listener of this account, then copies
// bytes both ways unchanged. One gate per (target port, owner check), each
// on its own thread "j8-loopgate"; gates live as long as the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/local_identity.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::platform {

// Who owns the process at the other end of one loopback TCP connection,
// given that connection's local and peer addresses. Blocking; never throws.
// A plain function so that gates can be told apart by it.
using OwnerCheck = PeerAccount (*)(const platform::Ipv4Endpoint& local, const platform::Ipv4Endpoint& peer);

// The normal check: the system's socket table, for this account.
PeerAccount local_connection_owner(const platform::Ipv4Endpoint& local, const platform::Ipv4Endpoint& peer);

// Each direction of a relayed connection moves through a pipe of this size
// (or the system's largest, if smaller); without a pipe, through a buffer.
inline constexpr std::size_t kGatePipeBytes = 1 << 20;
inline constexpr std::size_t kGateBufferBytes = 65536;

// The gate's port on 127.0.0.1, or 0 when no gate could be started. Cheap
// when the gate exists already. Thread-safe.
std::uint16_t start_loopback_gate(std::uint16_t target_port, OwnerCheck check = &local_connection_owner);

// A connection to 127.0.0.1:`target_port` made and checked as the gate
// makes and checks those it relays, handed over instead of relayed: for a
// client in this process, which the relay would only cost a copy and a
// wake-up of its thread per segment. The connected socket's descriptor
// (the caller's to close), or -1 with the note or the unreachable text set
// as a relayed connection sets them. Runs on the caller's executor.
boost::asio::awaitable<int> connect_checked(std::uint16_t target_port, OwnerCheck check = &local_connection_owner);

// The target port of a gate port, if it is one.
std::optional<std::uint16_t> loopback_gate_target(std::uint16_t gate_port);

// The last refusal of the program listening on `target_port`, while it stands.
std::optional<std::string> loopback_gate_note(std::uint16_t target_port);
void set_loopback_gate_note(std::uint16_t target_port, std::optional<std::string> text);

// Why the gate's last connection to `target_port` could not be made (the
// system's text, or "timed out"), while that stands. A client sees such a
// connection closed without a byte; this tells it nothing listens there.
std::optional<std::string> loopback_gate_unreachable(std::uint16_t target_port);

}  // namespace j8::platform
