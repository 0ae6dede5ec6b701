#include "remote/shared/j8-connect/lan_admission.hpp"

#include <algorithm>

namespace j8::connect {

namespace {

LanClock::duration age(LanInstant t, LanInstant now) { return now > t ? now - t : LanClock::duration::zero(); }

template <class T>
void decrement(T& v) {
  if (v > 0) --v;
}

}  // namespace

std::optional<LanAdmission::Admitted> LanAdmission::admit(const DirectServerConfig& cfg,
                                                          const boost::asio::ip::address& peer, LanInstant now) {
  if (connections_ >= cfg.max_connections) return std::nullopt;
  auto r = remembered_.find(peer);
  const bool known_address = r != remembered_.end() && age(r->second, now) < cfg.remember_window;
  bool known;
  if (known_address && pending_known_ < cfg.max_pending_known) {
    known = true;
  } else if (pending_unknown_ < cfg.max_pending_unknown) {
    known = false;
  } else {
    return std::nullopt;
  }
  auto& e = addresses_[peer];
  if (e.blocked_until) {
    if (now < *e.blocked_until) return std::nullopt;
    e.blocked_until.reset();
    e.failures = 0;
  }
  if (e.connections < cfg.max_connections_per_address && e.pending < cfg.max_pending_per_address) {
    ++e.connections;
    ++e.pending;
    ++(known ? pending_known_ : pending_unknown_);
    ++connections_;
    return Admitted{++admissions_, known};
  }
  if (e.connections == 0 && e.failures == 0) addresses_.erase(peer);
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
  e.failures = 0;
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
  if (pending) decrement(e.pending);
  if (before <= 1 && e.failures == 0 && !e.blocked_until) addresses_.erase(it);
}

bool LanAdmission::record_failure(const DirectServerConfig& cfg, const boost::asio::ip::address& peer,
                                  LanInstant now) {
  if (addresses_.size() > kLanTableLimit) {
    auto unblocked = [&](const AddressEntry& e) { return !e.blocked_until || now >= *e.blocked_until; };
    std::erase_if(addresses_, [&](const auto& kv) {
      const auto& e = kv.second;
      return e.connections == 0 && unblocked(e) &&
             (!e.last_failure || age(*e.last_failure, now) >= cfg.failure_window);
    });
    if (addresses_.size() > kLanTableLimit)
      std::erase_if(addresses_, [&](const auto& kv) { return kv.second.connections == 0 && unblocked(kv.second); });
  }
  auto& e = addresses_[peer];
  if (e.last_failure && age(*e.last_failure, now) >= cfg.failure_window) e.failures = 0;
  ++e.failures;
  e.last_failure = now;
  if (e.failures < cfg.failure_threshold) return false;
  e.failures = 0;
  e.blocked_until = now + cfg.block_time;
  return true;
}

bool LanAdmission::take_token(const DirectServerConfig& cfg, LanInstant now) {
  if (!bucket_last_) {
    bucket_tokens_ = cfg.handshake_burst;
    bucket_last_ = now;
  }
  const double elapsed = std::chrono::duration<double>(age(*bucket_last_, now)).count();
  bucket_tokens_ = std::min(cfg.handshake_burst, bucket_tokens_ + elapsed * cfg.handshake_rate);
  bucket_last_ = now;
  if (bucket_tokens_ < 1.0) return false;
  bucket_tokens_ -= 1.0;
  return true;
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

}  // namespace j8::connect
