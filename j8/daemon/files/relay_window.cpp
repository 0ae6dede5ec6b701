/*
 * Adds up, per caller and file, the bytes accepted within a sliding time span, and refuses a piece
 * that would pass the limit. Old pieces are dropped during calls to take, so no timer is needed.
 */
#include "j8/daemon/files/relay_window.hpp"

namespace j8::daemon::files {

void RelayWindow::expire(Pieces& p, Clock::time_point now) {
  // Pieces are appended in call order, so the oldest is in front; one exactly kSpan old no longer
  // counts.
  while (!p.list.empty() && now - p.list.front().first >= kSpan) {
    p.total -= p.list.front().second;
    p.list.pop_front();
  }
}

void RelayWindow::expire_all(Clock::time_point now) {
  for (auto it = table_.begin(); it != table_.end();) {
    expire(it->second, now);
    it = it->second.list.empty() ? table_.erase(it) : std::next(it);
  }
}

bool RelayWindow::take(const std::string& caller, const std::string& file, std::uint64_t bytes, bool starts_over,
                       std::uint64_t limit, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(caller, file);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= kMaxTracked) expire_all(now);
    if (table_.size() >= kMaxTracked) return false;
    it = table_.emplace(std::move(key), Pieces{}).first;
  }
  Pieces& p = it->second;
  if (starts_over) {
    p.list.clear();
    p.total = 0;
  }
  expire(p, now);
  // Subtracting from limit keeps the sum from wrapping around.
  if (bytes > limit || p.total > limit - bytes) {
    if (p.list.empty()) table_.erase(it);
    return false;
  }
  p.list.emplace_back(now, bytes);
  p.total += bytes;
  return true;
}

}  // namespace j8::daemon::files
