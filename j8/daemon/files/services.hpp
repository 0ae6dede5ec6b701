// What the files routes need of the daemon, gathered once at start-up by
// the daemon run and shared by every request: the caller as these routes read
// it, the protected places, the kill switch, the tailnet path question, and
// the files API's own shared state (uploads, claims, permits, digests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/files/digest_cache.hpp"
#include "j8/daemon/files/permits.hpp"
#include "j8/daemon/files/relay_window.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/message.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace j8::transfer {
class ChunkBuffers;
}

namespace j8::daemon::files {

class UploadTable;
class DestinationClaims;
class HeldPartials;
struct ResolvedPath;

// One files request: the gate's Caller, and what the road found for the
// request: the path the guard resolved, and whether its client has left.
struct FilesCall {
  static constexpr std::string_view extension_type_name = "j8::daemon::state::Caller";
  state::Caller caller;
  // The request's path as the request guard resolved it, when it did.
  std::shared_ptr<const ResolvedPath> resolved;
  // True once the client of the request's connection is seen gone; empty
  // when that cannot be watched. Blocking (asks the kernel); any thread.
  std::function<bool()> client_gone;
};


// Bounds on what remote callers can make the daemon hold.
struct FilesLimits {
  std::size_t chunk_permits = 32;
  std::size_t bundle_permits = 4;         // concurrent bundles out being built
  // Bytes of bundles out held in memory, from building until the answer is
  // sent or its connection ends.
  std::size_t bundle_bytes = 256u << 20;
  // Bundles in: at once, and their announced bytes, until unpacked.
  std::size_t untar_permits = 16;
  std::size_t untar_bytes = 256u << 20;
  // Tree walks at once, each until its answer is sent.
  std::size_t tree_permits = 4;
  std::size_t sessions_total = 64;        // open upload sessions
  std::size_t sessions_per_caller = 16;
  std::int64_t idle_expiry_s = 1200;
  std::size_t spare_chunk_bytes = 64 << 20;  // received chunk buffers kept for reuse
  // ...while chunks keep coming: an idle daemon gives them back.
  std::chrono::milliseconds spare_chunk_idle_release{10'000};
};

struct FilesServices {
  std::shared_ptr<const security::ProtectedPaths> protected_paths;
  std::function<bool()> kill_switch_engaged = [] { return false; };
  // Whether the only path to the peer at `ip` is Tailscale's cloud relay.
  std::function<boost::asio::awaitable<bool>(std::string ip)> relay_only;
  // The request's caller; none answers the missing-extension 500.
  std::function<std::optional<FilesCall>(const http::Request&)> caller_of;

  FilesLimits limits;
  std::shared_ptr<UploadTable> uploads;
  std::shared_ptr<DestinationClaims> claims;
  std::shared_ptr<HeldPartials> held_partials;
  std::unique_ptr<Permits> chunk_permits;
  std::unique_ptr<Permits> bundle_permits;
  std::unique_ptr<Permits> bundle_bytes;
  std::unique_ptr<Permits> untar_permits;
  std::unique_ptr<Permits> untar_bytes;
  std::unique_ptr<Permits> tree_permits;
  std::shared_ptr<transfer::ChunkBuffers> chunk_buffers;
  std::shared_ptr<DigestCache> digests = std::make_shared<DigestCache>();
  // What each caller moved of each file through a relay lately.
  std::shared_ptr<RelayWindow> relay_window = std::make_shared<RelayWindow>();

  // Where tree answers are written while they are walked (unnamed files,
  // gone with their answer); in memory when empty.
  std::filesystem::path spool_folder;

  // Fills the shared state from `limits`. The daemon's data folder keeps
  // the list of partial files that may hold space ("uploads.json") and the
  // tree answers being made; without one both stay in memory.
  static std::shared_ptr<FilesServices> create(std::shared_ptr<const security::ProtectedPaths> protected_paths,
                                               FilesLimits limits = {}, std::filesystem::path data_folder = {});
};

}  // namespace j8::daemon::files
