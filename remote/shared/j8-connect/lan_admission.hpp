// Admission control of the LAN direct server: which accepted connections may
// wait for a session (a small pool for addresses that authenticated before,
// a larger one for the rest shared fairly between addresses, a few per
// address; when the unknown pool is full, the oldest connection that has
// sent no first frame, of the address with the worst record, makes room
// for an address that holds no place there, and a few places beyond it
// are kept for addresses never seen), a token
// bucket for the handshake messages that reach the home socket with each
// address held to its share and a reserve for addresses not seen before, a
// replay table, and a block of addresses whose pre-authentication keeps
// failing. Pure bookkeeping: the DirectServer calls it under its one lock,
// with the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "remote/shared/j8-connect/noise.hpp"

namespace j8::connect {

using LanClock = std::chrono::steady_clock;
using LanInstant = LanClock::time_point;

struct DirectServerConfig {
  std::chrono::nanoseconds first_frame_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds handshake_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds remember_window = std::chrono::seconds(86'400);
  std::chrono::nanoseconds failure_window = std::chrono::seconds(300);
  std::chrono::nanoseconds block_time = std::chrono::seconds(300);
  std::chrono::nanoseconds replay_window = std::chrono::seconds(300);
  std::chrono::nanoseconds quick_close = std::chrono::milliseconds(500);
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(15);
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(35);
  std::uint32_t max_pending_unknown = 16;
  std::uint32_t max_pending_known = 8;
  std::uint32_t max_pending_per_address = 4;
  double handshake_rate = 16.0;
  double handshake_burst = 32.0;
  std::uint32_t max_connections = 256;
  std::uint32_t max_connections_per_address = 32;
  std::uint32_t replay_capacity = 8'192;
  std::uint32_t failure_threshold = 5;
  std::uint32_t max_handshake_messages = 8;
};

// Size at which the address and remembered tables are pruned.
inline constexpr std::size_t kLanTableLimit = 8'192;

// What becomes of one tagged handshake message of an admitted connection.
// OverShare: beyond the address's own share, which no device needs; its
// address takes a quick close's strike.
enum class HandshakeCheck : std::uint8_t { Forward, Replayed, RateLimited, OverShare, Full };

// What the direct server refused, for its rate-limited log.
enum class LanRefusal : std::uint8_t { Connection, Message, Block };

// Refusals since the last line written.
struct LanRefusalCounts {
  std::uint64_t connections = 0;
  std::uint64_t messages = 0;
  std::uint64_t blocks = 0;
};

class LanAdmission {
 public:
  struct Admitted {
    std::uint64_t admission = 0;
    bool known = false;
    // How long the connection may take to send its first frame: shorter
    // while its pool is crowded.
    std::chrono::nanoseconds first_frame_wait{};
    // The admission of a connection that had sent no first frame, evicted
    // to make room; its address takes a quick close's strike. The caller
    // ends that connection (its release is still due).
    std::optional<std::uint64_t> evicted;
  };
  // Nothing: refuse the connection.
  std::optional<Admitted> admit(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, LanInstant now);
  // The connection `admission` sent a valid first frame: it can no longer
  // be evicted. False when it was evicted already.
  bool first_frame(std::uint64_t admission);
  // The session of the connection `admission` is established (an admission
  // that is not waiting only remembers the address).
  void authenticated(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, std::uint64_t admission,
                     LanInstant now);
  void release(const boost::asio::ip::address& peer, std::uint64_t admission);
  // True when this failure blocked the address.
  bool record_failure(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, LanInstant now);
  // A connection that closed within the quick-close time: a fraction of a
  // failure. True when it blocked the address.
  bool record_quick_close(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, LanInstant now);
  // One handshake message of the connection `admission` from `peer`, by
  // the digest of its channel message: a replay from another connection is
  // refused before it costs a token; then the message takes a token of the
  // address's share of the bucket (whatever follows), and the bucket itself
  // must have one (beyond the reserve, unless the address sent no message
  // within the replay window or is known); then the digest is stored.
  HandshakeCheck check_handshake(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                 const Key32& digest, std::uint64_t admission, LanInstant now);
  // Counts a refusal; the counts so far (this one included) when a line is
  // due: the first refusal, then at most one per kLanRefusalLogInterval.
  std::optional<LanRefusalCounts> note_refusal(LanRefusal kind, LanInstant now);

  std::size_t connections() const { return connections_; }
  std::size_t addresses() const { return addresses_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    std::optional<LanInstant> last;  // absent until first use, when it fills
    // Takes a token when there is one beyond `keep`.
    bool take(double rate, double burst, LanInstant now, double keep = 0);
  };
  struct AddressEntry {
    std::optional<LanInstant> last_failure;
    std::optional<LanInstant> blocked_until;
    std::uint32_t connections = 0;
    std::uint32_t pending = 0;
    // Of the pending ones, those in the unknown pool.
    std::uint32_t pending_unknown = 0;
    // A failure is kLanQuickClosesPerFailure strikes, a quick close one.
    std::uint32_t strikes = 0;
  };
  // An admitted connection whose session is not established yet.
  struct Waiting {
    boost::asio::ip::address peer;
    bool known = false;
    bool silent = true;     // no first frame yet
    bool newcomer = false;  // its address was never seen
  };
  // An address's share of the handshake bucket.
  struct Share {
    Bucket bucket;
    LanInstant seen;  // its last handshake message
  };
  struct ReplayEntry {
    std::uint64_t admission = 0;
    LanInstant seen;
  };
  bool unknown_place_free(const DirectServerConfig& cfg, std::uint32_t held) const;
  void unknown_place_left(AddressEntry& e);
  bool known_address(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, LanInstant now) const;
  // The unknown pool's connection to evict: silent, of the address with
  // the most strikes (a block counts as the most), a never-seen address's
  // last, the oldest of those.
  std::optional<std::uint64_t> eviction_victim() const;
  // Gives back the pool place and the address's waiting count of `it`.
  void leave_pool(std::map<std::uint64_t, Waiting>::iterator it);
  void evict(const DirectServerConfig& cfg, std::uint64_t admission, LanInstant now);
  bool strike(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, LanInstant now,
              std::uint32_t strikes);
  void prune_addresses(const DirectServerConfig& cfg, LanInstant now);

  std::uint64_t admissions_ = 0;
  std::size_t connections_ = 0;
  std::size_t pending_unknown_ = 0;
  std::size_t pending_known_ = 0;
  // Addresses that hold at least one place in the unknown pool.
  std::size_t unknown_holders_ = 0;
  std::map<boost::asio::ip::address, LanInstant> remembered_;
  std::map<boost::asio::ip::address, AddressEntry> addresses_;
  // By admission number, so oldest first; as bounded as the pools.
  std::map<std::uint64_t, Waiting> waiting_;
  std::map<boost::asio::ip::address, Share> shares_;
  Bucket bucket_;
  std::map<Key32, ReplayEntry> replays_;
  LanRefusalCounts refused_;
  std::optional<LanInstant> refusals_logged_;
};

}  // namespace j8::connect
