/*
 * Decides whether a connection may wait for authentication and whether its handshake messages go
 * on. admit counts the connection and files it in waiting_, first_frame protects it from eviction,
 * and authenticated frees its pool place and remembers the address. release is due once for each
 * admitted connection, evicted ones included, because nothing else lowers the connection counts.
 * Failures, quick closes and evictions all end in strike, which may block the address.
 * check_handshake keeps its own shares, bucket and replay table, though admit reads the shares to
 * tell whether an address was seen.
 */
#include "remote/shared/j8-connect/lan_admission.hpp"

#include <algorithm>

#include "remote/shared/j8-connect/constants.hpp"

namespace j8::connect {

namespace {

// A time stamp later than `now` counts as age zero, so it is treated as fresh.
LanClock::duration age(LanInstant t, LanInstant now) { return now > t ? now - t : LanClock::duration::zero(); }

template <class T>
void decrement(T& v) {
  if (v > 0) --v;
}

}  // namespace

// Tokens grow with the time since the last call, up to `burst`: at rate 16 an empty bucket has a
// whole token after 62.5 ms. With `keep` 8 it takes 9 tokens to pass. A refused call still books
// the refill, so fractions add up.
bool LanAdmission::Bucket::take(double rate, double burst, LanInstant now, double keep) {
  if (!last) {
    tokens = burst;
    last = now;
  }
  const double elapsed = std::chrono::duration<double>(age(*last, now)).count();
  tokens = std::min(burst, tokens + elapsed * rate);
  last = now;
  if (tokens < 1.0 + keep) return false;
  tokens -= 1.0;
  return true;
}

// With 16 places and 5 addresses waiting, an address holding 1 may take a second (2 * 6 = 12), but
// one holding 2 gets no third (3 * 6 = 18).
bool LanAdmission::unknown_place_free(const DirectServerConfig& cfg, std::uint32_t held) const {
  if (pending_unknown_ >= cfg.max_pending_unknown) return false;
  if (held == 0) return true;
  // An address that already waits there gets one more place only while
  // every address waiting, and one newcomer, could hold as many: a few
  // addresses cannot keep a never-seen one out.
  return (std::size_t{held} + 1) * (unknown_holders_ + 1) <= cfg.max_pending_unknown;
}

// unknown_holders_ counts addresses, not connections, so it falls only when the address gives up
// its last place.
void LanAdmission::unknown_place_left(AddressEntry& e) {
  if (e.pending_unknown == 0) return;
  if (--e.pending_unknown == 0) decrement(unknown_holders_);
}

bool LanAdmission::known_address(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                 LanInstant now) const {
  auto r = remembered_.find(peer);
  return r != remembered_.end() && age(r->second, now) < cfg.remember_window;
}

// An address seen before scores 1 without strikes, a newcomer with one strike scores 2. A block
// scores half the 64-bit range, which leaves room for the 1 already there. Only a strictly higher
// score replaces the victim, so the oldest admission wins a tie.
std::optional<std::uint64_t> LanAdmission::eviction_victim() const {
  std::optional<std::uint64_t> victim;
  std::uint64_t worst = 0;
  for (const auto& [admission, w] : waiting_) {
    if (!w.silent || w.known) continue;
    auto a = addresses_.find(w.peer);
    // Strikes count double, so that one more outweighs being seen before.
    std::uint64_t record = w.newcomer ? 0 : 1;
    if (a != addresses_.end()) record += a->second.blocked_until ? ~std::uint64_t{0} >> 1 : 2 * a->second.strikes;
    if (!victim || record > worst) {
      victim = admission;
      worst = record;
    }
  }
  return victim;
}

std::optional<LanAdmission::Admitted> LanAdmission::admit(const DirectServerConfig& cfg,
                                                          const boost::asio::ip::address& peer, LanInstant now) {
  if (connections_ >= cfg.max_connections) return std::nullopt;
  const bool known_address = this->known_address(cfg, peer, now);
  auto share = shares_.find(peer);
  // Has to be worked out before the next statement creates an entry for the address.
  const bool never_seen = !addresses_.contains(peer) &&
                          (share == shares_.end() || age(share->second.seen, now) >= cfg.replay_window);
  auto& e = addresses_[peer];
  // Drops an entry that holds nothing, so that a refused address leaves no trace and can still
  // count as never seen.
  auto refuse = [&]() -> std::optional<Admitted> {
    if (e.connections == 0 && e.strikes == 0 && !e.blocked_until) addresses_.erase(peer);
    return std::nullopt;
  };
  // A blocked address, or one at its own limits, evicts nobody.
  if (e.blocked_until) {
    if (now < *e.blocked_until) return std::nullopt;
    // No timer ends a block; the first attempt after it ran out lifts it and starts with no
    // strikes.
    e.blocked_until.reset();
    e.strikes = 0;
  }
  if (e.connections >= cfg.max_connections_per_address || e.pending >= cfg.max_pending_per_address) return refuse();
  bool known;
  std::optional<std::uint64_t> victim;
  // Places are tried in order: known pool, unknown pool, eviction, newcomer places. A known
  // address that finds its pool full competes as an unknown one, and its connection can then be
  // evicted.
  if (known_address && pending_known_ < cfg.max_pending_known) {
    known = true;
  } else if (unknown_place_free(cfg, e.pending_unknown)) {
    known = false;
  } else if (e.pending_unknown == 0 && (victim = eviction_victim())) {
    // The pool is full (an address holding none is within its share): a
    // silent connection makes room.
    known = false;
  } else if (never_seen && pending_unknown_ < std::size_t{cfg.max_pending_unknown} + kLanNewcomerPlaces) {
    known = false;
  } else {
    return refuse();
  }
  ++e.connections;
  ++e.pending;
  const std::size_t in_pool = known ? ++pending_known_ : ++pending_unknown_;
  if (!known && e.pending_unknown++ == 0) ++unknown_holders_;
  ++connections_;
  Admitted a{++admissions_, known, cfg.first_frame_timeout, victim};
  waiting_[a.admission] = Waiting{peer, known, true, never_seen};
  const std::size_t pool = known ? cfg.max_pending_known : cfg.max_pending_unknown;
  // The count includes this connection: with 16 places the shorter wait applies from the 8th on.
  if (2 * in_pool >= pool)
    a.first_frame_wait = std::min<std::chrono::nanoseconds>(a.first_frame_wait, kLanCrowdedFirstFrame);
  // Comes after the counting, so the unknown pool is one over for a moment, and this address's
  // entry already holds a connection when strike prunes the table. The victim still counts as a
  // connection until its release.
  if (victim) evict(cfg, *victim, now);
  return a;
}

// An entry in waiting_ stands for one held place. Erasing it here is what keeps a release after
// authenticated or evict from giving the place back twice.
void LanAdmission::leave_pool(std::map<std::uint64_t, Waiting>::iterator it) {
  decrement(it->second.known ? pending_known_ : pending_unknown_);
  if (auto a = addresses_.find(it->second.peer); a != addresses_.end()) {
    decrement(a->second.pending);
    if (!it->second.known) unknown_place_left(a->second);
  }
  waiting_.erase(it);
}

void LanAdmission::evict(const DirectServerConfig& cfg, std::uint64_t admission, LanInstant now) {
  auto it = waiting_.find(admission);
  if (it == waiting_.end()) return;
  // A copy, because leave_pool erases the entry it comes from.
  const auto peer = it->second.peer;
  leave_pool(it);
  strike(cfg, peer, now, 1);
}

bool LanAdmission::first_frame(std::uint64_t admission) {
  auto it = waiting_.find(admission);
  if (it == waiting_.end()) return false;
  it->second.silent = false;
  return true;
}

void LanAdmission::authenticated(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                 std::uint64_t admission, LanInstant now) {
  if (auto it = waiting_.find(admission); it != waiting_.end()) leave_pool(it);
  if (remembered_.size() >= kLanTableLimit)
    std::erase_if(remembered_, [&](const auto& kv) { return age(kv.second, now) >= cfg.remember_window; });
  remembered_[peer] = now;
  auto& e = addresses_[peer];
  // Clears the failure record but not a running block, which still holds for new connections.
  e.strikes = 0;
  e.last_failure.reset();
}

void LanAdmission::release(const boost::asio::ip::address& peer, std::uint64_t admission) {
  decrement(connections_);
  if (auto it = waiting_.find(admission); it != waiting_.end()) leave_pool(it);
  auto found = addresses_.find(peer);
  if (found == addresses_.end()) return;
  auto& e = found->second;
  const auto before = e.connections;
  decrement(e.connections);
  // An entry with strikes or a block outlives its connections, so reconnecting does not wipe the
  // record.
  if (before <= 1 && e.strikes == 0 && !e.blocked_until && e.pending_unknown == 0) addresses_.erase(found);
}

void LanAdmission::prune_addresses(const DirectServerConfig& cfg, LanInstant now) {
  if (addresses_.size() <= kLanTableLimit) return;
  auto idle = [&](const AddressEntry& e) {
    return e.connections == 0 && e.pending_unknown == 0 && (!e.blocked_until || now >= *e.blocked_until);
  };
  std::erase_if(addresses_, [&](const auto& kv) {
    const auto& e = kv.second;
    return idle(e) && (!e.last_failure || age(*e.last_failure, now) >= cfg.failure_window);
  });
  // If dropping stale entries was not enough, idle ones go along with their recent strikes.
  // Entries with connections or a running block stay, since their counts are still needed.
  if (addresses_.size() > kLanTableLimit) std::erase_if(addresses_, [&](const auto& kv) { return idle(kv.second); });
}

bool LanAdmission::strike(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, LanInstant now,
                          std::uint32_t strikes) {
  // Pruning comes before the reference is taken, as it could erase that very entry.
  prune_addresses(cfg, now);
  auto& e = addresses_[peer];
  // The window runs from the latest strike, so strikes lapse only after a whole quiet window.
  if (e.last_failure && age(*e.last_failure, now) >= cfg.failure_window) e.strikes = 0;
  e.strikes += strikes;
  e.last_failure = now;
  // By default 5 failures reach the limit, or 5 * kLanQuickClosesPerFailure quick closes, or a mix
  // of both.
  if (std::uint64_t{e.strikes} < std::uint64_t{cfg.failure_threshold} * kLanQuickClosesPerFailure) return false;
  e.strikes = 0;
  e.blocked_until = now + cfg.block_time;
  return true;
}

bool LanAdmission::record_failure(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                  LanInstant now) {
  return strike(cfg, peer, now, kLanQuickClosesPerFailure);
}

bool LanAdmission::record_quick_close(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                      LanInstant now) {
  return strike(cfg, peer, now, 1);
}

HandshakeCheck LanAdmission::check_handshake(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                             const Key32& digest, std::uint64_t admission, LanInstant now) {
  auto it = replays_.find(digest);
  const bool live = it != replays_.end() && age(it->second.seen, now) < cfg.replay_window;
  // The same connection may repeat its message, but the repeat pays tokens like any other.
  if (live && it->second.admission != admission) return HandshakeCheck::Replayed;
  if (!live && replays_.size() >= cfg.replay_capacity) {
    std::erase_if(replays_, [&](const auto& kv) { return age(kv.second.seen, now) >= cfg.replay_window; });
    if (replays_.size() >= cfg.replay_capacity) return HandshakeCheck::Full;
  }
  // New to the bucket: no message within the window before this one.
  bool first = false;
  auto s = shares_.find(peer);
  if (s == shares_.end()) {
    if (shares_.size() >= kLanTableLimit)
      std::erase_if(shares_, [&](const auto& kv) { return age(kv.second.seen, now) >= cfg.replay_window; });
    // A further address, with the table full of live ones, could not be held to a share.
    if (shares_.size() >= kLanTableLimit) return HandshakeCheck::RateLimited;
    s = shares_.emplace(peer, Share{}).first;
    first = true;
  } else if (age(s->second.seen, now) >= cfg.replay_window) {
    s->second = Share{};
    first = true;
  }
  auto& share = s->second;
  // Set even if the message is refused below, so an address that keeps sending stays live and gets
  // no fresh share.
  share.seen = now;
  const double part = kLanAddressShare;
  const double rate = cfg.handshake_rate / part, burst = cfg.handshake_burst / part;
  // First-time and known addresses may empty the shared bucket; the others have to leave the
  // reserve in it.
  const double keep = first || known_address(cfg, peer, now) ? 0.0 : cfg.handshake_burst / kLanReserveShare;
  // The share is charged first, so a message beyond it costs the shared bucket nothing.
  if (!share.bucket.take(rate, burst, now)) return HandshakeCheck::OverShare;
  if (!bucket_.take(cfg.handshake_rate, cfg.handshake_burst, now, keep)) return HandshakeCheck::RateLimited;
  // Stored only once forwarded, so a message refused for lack of tokens is no replay when it comes
  // again. A repeat keeps the first time stamp and does not extend the window.
  if (!live) replays_[digest] = ReplayEntry{admission, now};
  return HandshakeCheck::Forward;
}

std::optional<LanRefusalCounts> LanAdmission::note_refusal(LanRefusal kind, LanInstant now) {
  switch (kind) {
    case LanRefusal::Connection:
      ++refused_.connections;
      break;
    case LanRefusal::Message:
      ++refused_.messages;
      break;
    case LanRefusal::Block:
      ++refused_.blocks;
      break;
  }
  // If the first refusal is reported at once and ten more fall within the interval, the next one
  // after it reports 11 in total.
  if (refusals_logged_ && age(*refusals_logged_, now) < kLanRefusalLogInterval) return std::nullopt;
  refusals_logged_ = now;
  return std::exchange(refused_, LanRefusalCounts{});
}

}  // namespace j8::connect
