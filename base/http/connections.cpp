#include "base/http/connections.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "base/async/time.hpp"

namespace j8::http::detail {

namespace {

// Connections that were ended but whose owners have not yet let go of them
// still hold descriptors: beyond this many over a cap, no more are replaced.
std::size_t replace_slack(std::size_t cap) { return std::max<std::size_t>(8, cap / 8); }

}  // namespace

// The coarse monotonic clock: a connection's waits start twice a request,
// and deadlines of seconds, looked over every 250 ms, need no finer tick.
std::int64_t ConnectionTable::now_ms() { return async::coarse_now_ms(); }

// A wait starts four times a request. Its times are published by the store
// of what it waits for, which alone stays sequentially consistent: a
// connection starting to wait for a head and the server's stop each see the
// other's store. A fully ordered store is a locked exchange on x86.
void Connection::wait(Wait what, std::chrono::milliseconds limit) {
  const std::int64_t now = ConnectionTable::now_ms();
  since_ms_.store(now, std::memory_order_relaxed);
  rate_deadline_.store(false, std::memory_order_relaxed);
  deadline_ms_.store(what == Wait::none ? 0 : now + limit.count(), std::memory_order_relaxed);
  what_.store(what);
}

void Connection::start_body() {
  body_bytes_.store(0);
  body_waited_ms_.store(0);
  body_started_ms_.store(ConnectionTable::now_ms());
}

void Connection::wait_body(const ServerLimits& l) {
  const std::int64_t now = ConnectionTable::now_ms();
  std::int64_t limit = l.body_timeout.count();
  bool by_rate = false;
  if (l.body_min_rate > 0) {
    // With nothing more arriving, the average falls below the rate once the
    // waiting passes bytes / rate, and counts from the end of the grace.
    const auto bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(body_bytes_.load(), INT64_MAX / 1000));
    const std::int64_t below_at =
        std::max<std::int64_t>(l.body_grace.count(), bytes * 1000 / static_cast<std::int64_t>(l.body_min_rate) + 1);
    const std::int64_t left = std::max<std::int64_t>(0, below_at - body_waited_ms_.load());
    if (left < limit) {
      limit = left;
      by_rate = true;
    }
  }
  since_ms_.store(now);
  rate_deadline_.store(by_rate);
  deadline_ms_.store(now + limit);
  what_.store(Wait::body);
}

void Connection::body_came(std::size_t n) {
  if (what_.load() == Wait::body) body_waited_ms_.fetch_add(waited_at(ConnectionTable::now_ms()));
  body_bytes_.fetch_add(n);
  busy();
}

std::chrono::milliseconds Connection::body_waited() const {
  std::int64_t w = body_waited_ms_.load();
  if (what_.load() == Wait::body) w += waited_at(ConnectionTable::now_ms());
  return std::chrono::milliseconds(w);
}

std::int64_t Connection::waited_at(std::int64_t now_ms) const {
  return std::max<std::int64_t>(0, now_ms - since_ms_.load());
}

bool Connection::body_below_rate(const ServerLimits& l, std::int64_t now_ms, std::int64_t observed) const {
  if (l.body_min_rate == 0) return false;
  const std::int64_t waited = body_waited_ms_.load() + waited_at(now_ms);
  if (waited < observed) return false;
  const double bytes = static_cast<double>(body_bytes_.load());
  return bytes * 1000.0 < static_cast<double>(l.body_min_rate) * static_cast<double>(waited);
}

void Connection::shut() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  } else if (end_stream_) {
    end_stream_();
  }
}

std::shared_ptr<Connection> ConnectionTable::admit(int fd, std::string peer, Refusal& refused,
                                                   std::size_t share_cap) {
  std::lock_guard lock(mu_);
  auto c = admit_locked(std::move(peer), refused, share_cap);
  if (c) c->fd_ = fd;
  return c;
}

std::shared_ptr<Connection> ConnectionTable::admit(std::function<void()> end, std::string peer, Refusal& refused) {
  std::lock_guard lock(mu_);
  auto c = admit_locked(std::move(peer), refused, 0);
  if (c) c->end_stream_ = std::move(end);
  return c;
}

std::shared_ptr<Connection> ConnectionTable::admit_locked(std::string peer, Refusal& refused,
                                                          std::size_t share_cap) {
  auto found = per_peer_.find(peer);
  const PeerCount from = found == per_peer_.end() ? PeerCount{} : found->second;
  const std::size_t total_cap = limits_.max_connections;
  const std::size_t peer_cap = share_cap ? share_cap : limits_.max_per_peer;
  const std::size_t reserve_cap = share_cap ? 0 : limits_.reserved_per_share;
  const bool total_full = total_cap && conns_.size() - ended_ >= total_cap;
  const bool peer_full = peer_cap && from.open - from.ended >= peer_cap;
  bool reserve = false;
  if (total_full || peer_full) {
    refused = total_full ? Refusal::total : Refusal::per_peer;
    if (total_cap && conns_.size() >= total_cap + replace_slack(total_cap)) return nullptr;
    if (peer_cap && from.open >= peer_cap + replace_slack(peer_cap)) return nullptr;
    // A full peer makes room among its own connections, which also frees
    // one in all.
    if (Connection* victim = replaceable(peer_full ? &peer : nullptr, now_ms())) {
      // A place on a reserve stays one.
      reserve = victim->reserved_;
      end(*victim, Ending::replaced);
    } else if (from.reserved < reserve_cap &&
               reserved_ < replace_slack(total_cap ? total_cap : limits_.max_per_peer)) {
      reserve = true;
    } else {
      return nullptr;
    }
  }
  auto& count = per_peer_[peer];
  ++count.open;
  auto c = std::make_shared<Connection>();
  c->peer_ = std::move(peer);
  if (reserve) {
    ++count.reserved;
    ++reserved_;
    c->reserved_ = true;
    c->reserved_for_ = refused;
  }
  conns_.emplace(c.get(), c);
  return c;
}

Connection* ConnectionTable::replaceable(const std::string* peer, std::int64_t now) const {
  const std::int64_t idle = limits_.idle_before_replaced.count();
  // A reserved place is for a request sent at once.
  const std::int64_t reserved_idle = std::min<std::int64_t>(idle, limits_.reserved_idle_before_replaced.count());
  const std::int64_t body_total = limits_.body_total_at_cap.count();
  Connection* best = nullptr;
  std::int64_t best_held = -1;
  for (const auto& [p, c] : conns_) {
    if (c->ended_.load() || !c->open() || (peer && c->peer_ != *peer)) continue;
    std::int64_t held = -1;
    switch (c->what_.load()) {
      case Wait::head:
        if (c->waited_at(now) >= (c->reserved_ ? reserved_idle : idle)) held = c->waited_at(now);
        break;
      case Wait::body: {
        const std::int64_t age = now - c->body_started_ms_.load();
        if (c->body_below_rate(limits_, now, idle) || (body_total > 0 && age >= body_total)) {
          held = c->body_waited().count();
        }
        break;
      }
      default:
        break;
    }
    if (held > best_held) {
      best = c.get();
      best_held = held;
    }
  }
  return best;
}

void ConnectionTable::release(Connection& c) {
  std::lock_guard lock(mu_);
  auto found = conns_.find(&c);
  if (found == conns_.end()) return;
  auto keep = std::move(found->second);
  conns_.erase(found);
  c.fd_ = -1;
  c.end_stream_ = nullptr;
  const bool was_ended = c.ended_.load();
  if (was_ended) --ended_;
  if (c.reserved_) --reserved_;
  auto it = per_peer_.find(c.peer_);
  if (it != per_peer_.end()) {
    if (was_ended) --it->second.ended;
    if (c.reserved_) --it->second.reserved;
    if (--it->second.open == 0) per_peer_.erase(it);
  }
}

// Under mu_: the descriptor (or stream) is open while the connection is in
// the table.
void ConnectionTable::end(Connection& c, Ending why) {
  if (!c.open() || c.ended_.exchange(true)) return;
  ++ended_;
  ++per_peer_[c.peer_].ended;
  const Wait what = c.what_.load();
  c.ended_while_.store(why == Ending::stop ? Wait::none : what);
  if (why == Ending::timeout && what == Wait::body && c.rate_deadline_.load()) why = Ending::too_slow;
  c.ending_.store(why);
  c.shut();
}

void ConnectionTable::sweep() {
  const std::int64_t now = now_ms();
  std::lock_guard lock(mu_);
  for (auto& [p, c] : conns_) {
    std::int64_t d = c->deadline_ms_.load();
    if (d != 0 && now >= d) end(*c, Ending::timeout);
  }
}

void ConnectionTable::end_idle() {
  std::lock_guard lock(mu_);
  for (auto& [p, c] : conns_) {
    if (c->what_.load() == Wait::head) end(*c, Ending::stop);
  }
}

void ConnectionTable::end_all() {
  std::lock_guard lock(mu_);
  for (auto& [p, c] : conns_) end(*c, Ending::stop);
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool AcceptStarvation::failed(Clock::time_point now) {
  last_failure_ = now;
  backoff_ = backoff_.count() == 0 ? kBackoffFirst : std::min(backoff_ * 2, kBackoffMost);
  if (starved_) return false;
  starved_ = true;
  return true;
}

bool AcceptStarvation::accepted(Clock::time_point now) {
  if (!starved_ || now - last_failure_ < quiet_) return false;
  starved_ = false;
  backoff_ = {};
  return true;
}

}  // namespace j8::http::detail
