// What the files routes need of the daemon, gathered once at start-up by
// the daemon run and shared by every request: the caller as these routes read
// it, the protected places, the kill switch, the tailnet path question, and
// the files API's own shared state (uploads, claims, permits, digests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/files/digest_cache.hpp"
#include "j8/daemon/http/message.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace j8::transfer {
class ChunkBuffers;
}

namespace j8::daemon::files {

class UploadTable;
class DestinationClaims;

enum class Via : std::uint8_t { tailnet, local, connect, direct };

struct Caller {
  static constexpr std::string_view extension_type_name = "j8::daemon::state::Caller";
  std::string node;
  bool on_this_machine = false;
  Via via = Via::tailnet;
  std::string ip;
};

// Counts holders up to a fixed number; try_take never waits.
class Permits {
 public:
  explicit Permits(std::size_t n) : free_(static_cast<std::int64_t>(n)) {}
  class Held {
   public:
    Held() = default;
    explicit Held(Permits* p) : p_(p) {}
    Held(Held&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (p_) p_->free_.fetch_add(1);
    }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    Permits* p_ = nullptr;
  };
  Held try_take() {
    if (free_.fetch_sub(1) <= 0) {
      free_.fetch_add(1);
      return Held();
    }
    return Held(this);
  }

 private:
  std::atomic<std::int64_t> free_;
};

// Bounds on what remote callers can make the daemon hold.
struct FilesLimits {
  std::size_t chunk_permits = 32;
  std::size_t bundle_permits = 4;         // concurrent bundles out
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
  std::function<std::optional<Caller>(const http::Request&)> caller_of;

  FilesLimits limits;
  std::shared_ptr<UploadTable> uploads;
  std::shared_ptr<DestinationClaims> claims;
  std::unique_ptr<Permits> chunk_permits;
  std::unique_ptr<Permits> bundle_permits;
  std::shared_ptr<transfer::ChunkBuffers> chunk_buffers;
  std::shared_ptr<DigestCache> digests = std::make_shared<DigestCache>();

  // Fills the shared state from `limits`.
  static std::shared_ptr<FilesServices> create(std::shared_ptr<const security::ProtectedPaths> protected_paths,
                                               FilesLimits limits = {});
};

}  // namespace j8::daemon::files
