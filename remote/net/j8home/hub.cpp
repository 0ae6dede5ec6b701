/*
 * Keeps the live sockets and the messages that wait for a commit. Store operations add outbox
 * items bound to a connection id, and delivery later looks up each id and passes the message to
 * that socket's queue, or hands an event to the in-process subscribers. The socket list changes at
 * once, so discarding the outbox does not undo it. LocalHub takes no lock and relies on the
 * store's, while EventChannel guards its receivers with its own mutex.
 */
#include "remote/net/j8home/hub.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/json/writer.hpp"

namespace j8::home {

namespace json = boost::json;

boost::asio::awaitable<json::object> EventChannel::Receiver::receive() {
  auto v = co_await items_.receive();
  // A closed channel gives an empty object, so the caller cannot tell it from an event without
  // fields.
  co_return v ? std::move(*v) : json::object();
}

std::optional<json::object> EventChannel::Receiver::try_receive() { return items_.try_receive(); }

std::shared_ptr<EventChannel::Receiver> EventChannel::subscribe() {
  auto r = std::make_shared<Receiver>();
  std::lock_guard lock(mu_);
  receivers_.push_back(r);
  return r;
}

void EventChannel::send(const json::object& event) {
  std::lock_guard lock(mu_);
  // Receivers are held weakly: dropping the last shared pointer ends a subscription, and the next
  // send clears its entry.
  std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
  for (auto& w : receivers_) {
    auto r = w.lock();
    if (!r) continue;
    while (r->items_.size() >= kCapacity && r->items_.try_receive()) ++r->missed_;
    r->items_.try_send(event);
  }
}

void LocalHub::send_to_device(std::string_view device, std::string_view text) {
  for (const auto& c : connections_) {
    if (c.device == device) outbox_.push_back({c.id, {false, 0, std::string(text)}, {}});
  }
}

void LocalHub::close_device(std::string_view device, std::uint16_t code, std::string_view reason) {
  for (const auto& c : connections_) {
    if (c.device == device) outbox_.push_back({c.id, {true, code, std::string(reason)}, {}});
  }
}

void LocalHub::close_session(std::string_view session, std::string_view reason) {
  for (const auto& c : connections_) {
    if (c.session == session) outbox_.push_back({c.id, {true, 4401, std::string(reason)}, {}});
  }
}

void LocalHub::queue_to_connection(std::uint64_t id, std::string_view text) {
  outbox_.push_back({id, {false, 0, std::string(text)}, {}});
}

void LocalHub::notify_approved(const json::object& event, std::optional<std::string_view> skip,
                               const StatusLookup& status) {
  std::string text = j8::json::write_compact(event);
  // Remembers the answer per device, so one with several sockets is looked up once per event. A
  // device that is gone counts as not approved.
  std::unordered_map<std::string, bool> approved;
  for (const auto& c : connections_) {
    if (skip && c.device == *skip) continue;
    auto it = approved.find(c.device);
    if (it == approved.end()) {
      auto s = status(c.device);
      it = approved.emplace(c.device, s && *s == "approved").first;
    }
    if (it->second) outbox_.push_back({c.id, {false, 0, text}, {}});
  }
  // An item without a connection id is an event for subscribers, queued even if no socket
  // qualified.
  outbox_.push_back({std::nullopt, {}, event});
}

void LocalHub::deliver() {
  std::deque<OutboxItem> items;
  // Emptied first, so that items queued during delivery wait for the next call and do not disturb
  // this loop.
  items.swap(outbox_);
  for (auto& item : items) {
    if (item.connection) {
      // A connection that has left the hub since the message was queued is skipped.
      if (auto* c = find(*item.connection)) c->sender->try_send(std::move(item.message));
    } else if (events_) {
      events_->send(item.event);
    }
  }
}

std::optional<HubConnection> LocalHub::remove(std::uint64_t id) {
  auto it = std::find_if(connections_.begin(), connections_.end(), [id](const auto& c) { return c.id == id; });
  if (it == connections_.end()) return std::nullopt;
  HubConnection c = std::move(*it);
  connections_.erase(it);
  c.sender->close();
  return c;
}

// The pointer leads into the vector, so adding or removing a connection may invalidate it.
HubConnection* LocalHub::find(std::uint64_t id) {
  for (auto& c : connections_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

void LocalHub::replace_device(std::string_view device) {
  std::erase_if(connections_, [&](HubConnection& c) {
    if (c.device != device) return false;
    // The close message has to be in the queue before the queue is closed, or the device would not
    // learn why it was dropped.
    c.sender->try_send({true, kCloseReplaced, "replaced"});
    c.sender->close();
    return true;
  });
}

bool LocalHub::online(std::string_view device) const {
  return std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) { return c.device == device; });
}

}  // namespace j8::home
