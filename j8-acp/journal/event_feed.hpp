// The live feed of one chat's events: every subscriber has its own queue of
// at most `capacity` events; one that falls further behind loses the oldest
// and is told how many on its next receive. Senders never wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/records/agent_session.hpp"

namespace j8::acp {

struct Lagged {
  std::uint64_t missed = 0;
};
using FeedItem = std::variant<records::Stamped, Lagged>;

namespace detail {
struct FeedQueue {
  explicit FeedQueue(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  async::Channel<records::Stamped> items{0};
  std::atomic<std::uint64_t> lagged{0};
};
}  // namespace detail

// A subscription. Receiving ends (nullopt) once every sender is gone and the
// queued events are taken.
class EventReceiver {
 public:
  EventReceiver() = default;  // already at its end
  explicit EventReceiver(std::shared_ptr<detail::FeedQueue> q) : q_(std::move(q)) {}

  boost::asio::awaitable<std::optional<FeedItem>> receive();
  std::optional<FeedItem> try_receive();
  bool at_end() const;

 private:
  std::shared_ptr<detail::FeedQueue> q_;
};

class EventFeed {
 public:
  explicit EventFeed(std::size_t capacity) : capacity_(capacity) {}
  ~EventFeed() { close(); }
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  EventReceiver subscribe();
  void send(const records::Stamped& s);
  // Subscribers then end after what is queued.
  void close();

 private:
  std::size_t capacity_;
  std::mutex m_;
  std::vector<std::weak_ptr<detail::FeedQueue>> subscribers_;
};

}  // namespace j8::acp
