/*
 * Decides whether file data of a given size may take the path its caller came in on, and throws if
 * not. Callers on this machine pass at once. Small sizes pass unless they are pieces of one file
 * that the caller's relay window no longer takes; larger or unknown sizes need a path that is not
 * a relay.
 */
#include "j8/daemon/files/bulk_gate.hpp"

#include "base/error/error.hpp"
#include "base/records/files.hpp"

namespace j8::daemon::files {

namespace {

ApiError connect_bulk() {
  return ApiError::connect_bulk(
      "Needs a direct connection (same network or R8 Eru direct): R8 Aririre carries control traffic and files up "
      "to 1 MB only");
}

ApiError relay_only() {
  return ApiError::relay_only(
      "this transfer is larger than 1 MB and the only path to this machine is Tailscale's cloud relay, even after "
      "trying for a few seconds to open a direct connection. J8 never moves bulk data or video through a cloud "
      "relay. Check that both machines allow UDP (a direct connection needs it), or run a peer relay on one of "
      "your own machines.");
}

// Without a lookup in the services, a caller that did not come through connect counts as direct.
boost::asio::awaitable<bool> over_relay(const FilesServices& services, const state::Caller& caller) {
  if (caller.via == state::CallerVia::connect) co_return true;
  if (!services.relay_only) co_return false;
  co_return co_await services.relay_only(caller.ip.text());
}

}  // namespace

boost::asio::awaitable<void> check_bulk_route(std::optional<std::uint64_t> size, const FilesServices& services,
                                              const state::Caller& caller, const FilePiece* piece) {
  if (caller.on_this_machine()) co_return;
  // A size equal to the threshold is still small. Without a piece or a window there is nothing to
  // add up, so the relay lookup is spared.
  if (size && *size <= records::kBulkThreshold) {
    if (!piece || !services.relay_window) co_return;
    if (!co_await over_relay(services, caller)) co_return;
    const std::string& who = caller.node.empty() ? caller.ip.text() : caller.node;
    if (services.relay_window->take(who, piece->file, *size, piece->starts_over, records::kBulkThreshold)) co_return;
    if (caller.via == state::CallerVia::connect) throw connect_bulk();
    throw relay_only();
  }
  if (caller.via == state::CallerVia::connect) throw connect_bulk();
  if (!co_await over_relay(services, caller)) co_return;
  throw relay_only();
}

}  // namespace j8::daemon::files
