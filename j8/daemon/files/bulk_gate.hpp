// Bulk file data moves only over direct paths: R8 Aririre carries control
// traffic and files up to 1 MiB, and a tailnet path that only goes through
// Tailscale's cloud relay carries no bulk data either.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/files/services.hpp"

namespace j8::daemon::files {

// Nothing, or throws connect_bulk / relay_only (409). An unknown size
// counts as large.
boost::asio::awaitable<void> check_bulk_route(std::optional<std::uint64_t> size, const FilesServices& services,
                                              const Caller& caller);

}  // namespace j8::daemon::files
