// How long a request that a daemon may hold for a person's decision may
// wait: J8_CLIENT_APPROVAL_WAIT_S (default 150, clamped to 10..1000) raised
// by the largest approval time-out this process has learned from a daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace j8::client {

// The base wait of a variable value (none: unset).
std::chrono::seconds approval_wait_base(std::optional<std::string_view> value);
// max(base, min(known, 900) + 30), or base when nothing is known.
std::chrono::seconds approval_wait_with(std::chrono::seconds base, std::uint64_t known);

// Reads the environment on every call.
std::chrono::seconds client_approval_wait();
// Raises the process's learned time-out to max(current, min(t, 900)).
void learn_approval_timeout(std::uint64_t t);

}  // namespace j8::client
