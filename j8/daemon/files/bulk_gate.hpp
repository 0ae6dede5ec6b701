// Bulk file data moves only over direct paths: R8 Aririre carries control
// traffic and files up to 1 MiB, and a tailnet path that only goes through
// Tailscale's cloud relay carries no bulk data either. A file does not get
// through such a path in pieces of 1 MiB or less either: the pieces one
// caller moves of one file are added up over ten minutes (RelayWindow).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/files/services.hpp"

namespace j8::daemon::files {

// The file a request moves a piece of (a ranged read, a write at an offset).
struct FilePiece {
  std::string file;
  // A write from offset 0: the pieces before it were thrown away.
  bool starts_over = false;
};

// Nothing, or throws connect_bulk / relay_only (409). An unknown size
// counts as large. With `piece`, a small size that moves over a relay is
// counted against the caller's window for that file.
boost::asio::awaitable<void> check_bulk_route(std::optional<std::uint64_t> size, const FilesServices& services,
                                              const state::Caller& caller, const FilePiece* piece = nullptr);

}  // namespace j8::daemon::files
