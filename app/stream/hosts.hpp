// Which stream hosts may be used: a tailnet address as given, or the
// verified home-network address of an account computer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace j8::app::stream {

struct State;

// Whether the daemon link's tailnet rule accepts the address.
bool is_tailnet_ip(std::string_view text);

// Throws the refusal texts; returns when the host may be used.
boost::asio::awaitable<void> resolve_stream_host(State& s, std::string ip, std::optional<std::string> connect_id);
boost::asio::awaitable<void> verify_lan_host_address(State& s, std::string ip, std::string connect_id);
// Best effort: the host's daemon answers, then `port` accepts within `limit`.
boost::asio::awaitable<void> wait_for_stream_port(State& s, std::string connect_id, std::string ip,
                                                  std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace j8::app::stream
