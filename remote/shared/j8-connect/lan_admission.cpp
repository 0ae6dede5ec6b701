#include "remote/shared/j8-connect/lan_admission.hpp"

#include <algorithm>

#include "remote/shared/j8-connect/constants.hpp"

namespace j8::connect {

namespace {

LanClock::duration age(LanInstant t, LanInstant now) { return now > t ? now - t : LanClock::duration::zero(); }

template <class T>
void decrement(T& v) {
  if (v > 0) --v;
}

}  // namespace

bool LanAdmission::Bucket::take(double rate, double burst, LanInstant now, bool commit) {
  if (!last) {
    tokens = burst;
    last = now;
  }
  const double elapsed = std::chrono::duration<double>(age(*last, now)).count();
  tokens = std::min(burst, tokens + elapsed * rate);
  last = now;
  if (tokens < 1.0) return false;
  if (commit) tokens -= 1.0;
  return true;
}

bool LanAdmission::unknown_place_free(const DirectServerConfig& cfg, std::uint32_t held) const {
  if (pending_unknown_ >= cfg.max_pending_unknown) return false;
  if (held == 0) return true;
  // An address that already waits there gets one more place only while
  // every address waiting, and one newcomer, could hold as many: a few
  // addresses cannot keep a never-seen one out.
  return (std::size_t{held} + 1) * (unknown_holders_ + 1) <= cfg.max_pending_unknown;
}

void LanAdmission::unknown_place_left(AddressEntry& e) {
  if (e.pending_unknown == 0) return;
  if (--e.pending_unknown == 0) decrement(unknown_holders_);
}

std::optional<LanAdmission::Admitted> LanAdmission::admit(const DirectServerConfig& cfg,
                                                          const boost::asio::ip::address& peer, LanInstant now) {
  if (connections_ >= cfg.max_connections) return std::nullopt;
  auto r = remembered_.find(peer);
  const bool known_address = r != remembered_.end() && age(r->second, now) < cfg.remember_window;
  auto found = addresses_.find(peer);
  const std::uint32_t held = found != addresses_.end() ? found->second.pending_unknown : 0;
  bool known;
  if (known_address && pending_known_ < cfg.max_pending_known) {
    known = true;
  } else if (unknown_place_free(cfg, held)) {
    known = false;
  } else {
    return std::nullopt;
  }
  auto& e = addresses_[peer];
  if (e.blocked_until) {
    if (now < *e.blocked_until) return std::nullopt;
    e.blocked_until.reset();
    e.strikes = 0;
  }
  if (e.connections < cfg.max_connections_per_address && e.pending < cfg.max_pending_per_address) {
    ++e.connections;
    ++e.pending;
    if (known) {
      ++pending_known_;
    } else {
      ++pending_unknown_;
      if (e.pending_unknown++ == 0) ++unknown_holders_;
    }
    ++connections_;
    return Admitted{++admissions_, known};
  }
  if (e.connections == 0 && e.strikes == 0) addresses_.erase(peer);
  return std::nullopt;
}

void LanAdmission::authenticated(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, bool known,
                                 LanInstant now) {
  decrement(known ? pending_known_ : pending_unknown_);
  if (remembered_.size() >= kLanTableLimit)
    std::erase_if(remembered_, [&](const auto& kv) { return age(kv.second, now) >= cfg.remember_window; });
  remembered_[peer] = now;
  auto& e = addresses_[peer];
  decrement(e.pending);
  if (!known) unknown_place_left(e);
  e.strikes = 0;
  e.last_failure.reset();
}

void LanAdmission::release(const boost::asio::ip::address& peer, bool pending, bool known) {
  decrement(connections_);
  if (pending) decrement(known ? pending_known_ : pending_unknown_);
  auto it = addresses_.find(peer);
  if (it == addresses_.end()) return;
  auto& e = it->second;
  const auto before = e.connections;
  decrement(e.connections);
  if (pending) {
    decrement(e.pending);
    if (!known) unknown_place_left(e);
  }
  if (before <= 1 && e.strikes == 0 && !e.blocked_until && e.pending_unknown == 0) addresses_.erase(it);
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
  if (addresses_.size() > kLanTableLimit) std::erase_if(addresses_, [&](const auto& kv) { return idle(kv.second); });
}

bool LanAdmission::strike(const DirectServerConfig& cfg, const boost::asio::ip::address& peer, LanInstant now,
                          std::uint32_t strikes) {
  prune_addresses(cfg, now);
  auto& e = addresses_[peer];
  if (e.last_failure && age(*e.last_failure, now) >= cfg.failure_window) e.strikes = 0;
  e.strikes += strikes;
  e.last_failure = now;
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

bool LanAdmission::take_token(const DirectServerConfig& cfg, LanInstant now) {
  return bucket_.take(cfg.handshake_rate, cfg.handshake_burst, now, true);
}

ReplayCheck LanAdmission::check_replay(const DirectServerConfig& cfg, const Key32& digest, std::uint64_t admission,
                                       LanInstant now) {
  auto it = replays_.find(digest);
  if (it != replays_.end() && age(it->second.seen, now) < cfg.replay_window)
    return it->second.admission != admission ? ReplayCheck::Replayed : ReplayCheck::Fresh;
  if (replays_.size() >= cfg.replay_capacity) {
    std::erase_if(replays_, [&](const auto& kv) { return age(kv.second.seen, now) >= cfg.replay_window; });
    if (replays_.size() >= cfg.replay_capacity) return ReplayCheck::Full;
  }
  replays_[digest] = ReplayEntry{admission, now};
  return ReplayCheck::Fresh;
}

HandshakeCheck LanAdmission::check_handshake(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                             const Key32& digest, std::uint64_t admission, LanInstant now) {
  auto it = replays_.find(digest);
  const bool live = it != replays_.end() && age(it->second.seen, now) < cfg.replay_window;
  if (live && it->second.admission != admission) return HandshakeCheck::Replayed;
  if (!live && replays_.size() >= cfg.replay_capacity) {
    std::erase_if(replays_, [&](const auto& kv) { return age(kv.second.seen, now) >= cfg.replay_window; });
    if (replays_.size() >= cfg.replay_capacity) return HandshakeCheck::Full;
  }
  auto& share = addresses_[peer].share;
  const double part = kLanAddressShare;
  const double rate = cfg.handshake_rate / part, burst = cfg.handshake_burst / part;
  if (!share.take(rate, burst, now, false) || !bucket_.take(cfg.handshake_rate, cfg.handshake_burst, now, false))
    return HandshakeCheck::RateLimited;
  share.take(rate, burst, now, true);
  bucket_.take(cfg.handshake_rate, cfg.handshake_burst, now, true);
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
  if (refusals_logged_ && age(*refusals_logged_, now) < kLanRefusalLogInterval) return std::nullopt;
  refusals_logged_ = now;
  return std::exchange(refused_, LanRefusalCounts{});
}

}  // namespace j8::connect
