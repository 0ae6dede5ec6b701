#include "j8/daemon/files/bulk_gate.hpp"

#include "base/error/error.hpp"
#include "base/records/files.hpp"

namespace j8::daemon::files {

boost::asio::awaitable<void> check_bulk_route(std::optional<std::uint64_t> size, const FilesServices& services,
                                              const Caller& caller) {
  if (caller.on_this_machine) co_return;
  if (size && *size <= records::kBulkThreshold) co_return;
  if (caller.via == Via::connect) {
    throw ApiError::connect_bulk(
        "Needs a direct connection (same network or R8 Eru direct): R8 Aririre carries control traffic and files up "
        "to 1 MB only");
  }
  if (!services.relay_only) co_return;
  bool relayed = co_await services.relay_only(caller.ip);
  if (relayed) {
    throw ApiError::relay_only(
        "this transfer is larger than 1 MB and the only path to this machine is Tailscale's cloud relay, even after "
        "trying for a few seconds to open a direct connection. J8 never moves bulk data or video through a cloud "
        "relay. Check that both machines allow UDP (a direct connection needs it), or run a peer relay on one of "
        "your own machines.");
  }
}

}  // namespace j8::daemon::files
