/*
 * Copies each event into one queue per subscriber. The feed holds the queues weakly, so dropping a
 * receiver unsubscribes it and the next send removes its entry.
 */
#include "j8-acp/journal/event_feed.hpp"

#include <algorithm>

namespace j8::acp {

boost::asio::awaitable<std::optional<FeedItem>> EventReceiver::receive() {
  if (!q_) co_return std::nullopt;
  // exchange reads and clears the count in one step, so a gap is reported once, ahead of the
  // events still queued.
  if (std::uint64_t n = q_->lagged.exchange(0)) co_return FeedItem{Lagged{n}};
  auto v = co_await q_->items.receive();
  if (!v) co_return std::nullopt;
  co_return FeedItem{std::move(*v)};
}

std::optional<FeedItem> EventReceiver::try_receive() {
  if (!q_) return std::nullopt;
  if (std::uint64_t n = q_->lagged.exchange(0)) return FeedItem{Lagged{n}};
  auto v = q_->items.try_receive();
  if (!v) return std::nullopt;
  return FeedItem{std::move(*v)};
}

bool EventReceiver::at_end() const { return !q_; }

EventReceiver EventFeed::subscribe() {
  auto q = std::make_shared<detail::FeedQueue>(capacity_);
  std::lock_guard lock(m_);
  subscribers_.push_back(q);
  return EventReceiver(std::move(q));
}

void EventFeed::send(const records::Stamped& s) {
  std::lock_guard lock(m_);
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  for (const auto& w : subscribers_) {
    auto q = w.lock();
    if (!q) continue;
    // With a capacity of 2 and two events queued, the oldest goes and lagged grows by 1. The break
    // covers a receiver that emptied the queue meanwhile.
    while (q->items.size() >= q->capacity) {
      if (!q->items.try_receive()) break;
      q->lagged.fetch_add(1);
    }
    q->items.try_send(s);
  }
}

void EventFeed::close() {
  std::lock_guard lock(m_);
  for (const auto& w : subscribers_) {
    if (auto q = w.lock()) q->items.close();
  }
  subscribers_.clear();
}

}  // namespace j8::acp
