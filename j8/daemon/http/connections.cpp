#include "j8/daemon/http/connections.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace j8::daemon::http::detail {

std::int64_t ConnectionTable::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Connection::wait(Wait what, std::chrono::milliseconds limit) {
  deadline_ms_.store(what == Wait::none ? 0 : ConnectionTable::now_ms() + limit.count());
  what_.store(what);
}

void Connection::shut() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  } else if (end_stream_) {
    end_stream_();
  }
}

std::shared_ptr<Connection> ConnectionTable::admit(int fd, std::string peer, Refusal& refused) {
  std::lock_guard lock(mu_);
  auto c = admit_locked(std::move(peer), refused);
  if (c) c->fd_ = fd;
  return c;
}

std::shared_ptr<Connection> ConnectionTable::admit(std::function<void()> end, std::string peer, Refusal& refused) {
  std::lock_guard lock(mu_);
  auto c = admit_locked(std::move(peer), refused);
  if (c) c->end_stream_ = std::move(end);
  return c;
}

std::shared_ptr<Connection> ConnectionTable::admit_locked(std::string peer, Refusal& refused) {
  if (limits_.max_connections && conns_.size() >= limits_.max_connections) {
    refused = Refusal::total;
    return nullptr;
  }
  std::size_t& from_peer = per_peer_[peer];
  if (limits_.max_per_peer && from_peer >= limits_.max_per_peer) {
    refused = Refusal::per_peer;
    return nullptr;
  }
  ++from_peer;
  auto c = std::make_shared<Connection>();
  c->peer_ = std::move(peer);
  conns_.emplace(c.get(), c);
  return c;
}

void ConnectionTable::release(Connection& c) {
  std::lock_guard lock(mu_);
  auto found = conns_.find(&c);
  if (found == conns_.end()) return;
  auto keep = std::move(found->second);
  conns_.erase(found);
  c.fd_ = -1;
  c.end_stream_ = nullptr;
  auto it = per_peer_.find(c.peer_);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

// Under mu_: the descriptor (or stream) is open while the connection is in
// the table.
void ConnectionTable::end(Connection& c) {
  if (!c.open() || c.ended_.exchange(true)) return;
  c.ended_while_.store(c.what_.load());
  c.shut();
}

void ConnectionTable::sweep() {
  const std::int64_t now = now_ms();
  std::lock_guard lock(mu_);
  for (auto& [p, c] : conns_) {
    std::int64_t d = c->deadline_ms_.load();
    if (d != 0 && now >= d) end(*c);
  }
}

void ConnectionTable::end_idle() {
  std::lock_guard lock(mu_);
  for (auto& [p, c] : conns_) {
    if (c->what_.load() == Wait::head) end(*c);
  }
}

void ConnectionTable::end_all() {
  std::lock_guard lock(mu_);
  for (auto& [p, c] : conns_) {
    if (!c->ended_.exchange(true)) {
      c->ended_while_.store(Wait::none);
      c->shut();
    }
  }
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

}  // namespace j8::daemon::http::detail
