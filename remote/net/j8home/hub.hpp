// The device-socket hub: live sockets and an outbox that store operations
// fill while their transaction runs. Nothing leaves before COMMIT: deliver()
// runs after a commit, discard() after a rollback.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/async/sync.hpp"

namespace j8::home {

// A text for the socket, or a close with its code and reason.
struct SocketMessage {
  bool close = false;
  std::uint16_t code = 0;
  std::string text;  // the message, or the close reason
};

inline constexpr std::uint16_t kCloseReplaced = 4000;
inline constexpr std::uint16_t kCloseSession = 4401;
inline constexpr std::uint16_t kCloseRevoked = 4403;
inline constexpr std::uint16_t kCloseIdle = 4408;
inline constexpr std::uint16_t kClosePendingExpired = 4410;
inline constexpr std::uint16_t kCloseRateLimited = 4429;

// Unbounded: delivery never waits, so a slow device never holds the store.
// Closed when the connection leaves the hub.
using SocketQueue = async::Channel<SocketMessage>;

struct HubConnection {
  std::string device;
  std::string session;
  std::shared_ptr<SocketQueue> sender;
  std::uint64_t id = 0;
  std::int64_t window_end = 0;
  std::int32_t in_window = 0;
};

struct OutboxItem {
  std::optional<std::uint64_t> connection;  // a socket message, else an event
  SocketMessage message;
  boost::json::object event;
};

// Account events for subscribers inside the daemon. Each receiver keeps at
// most 256 events; a lagging one loses the oldest.
class EventChannel {
 public:
  class Receiver {
   public:
    // The next event; waits while none is queued.
    boost::asio::awaitable<boost::json::object> receive();
    std::optional<boost::json::object> try_receive();
    // How many events were dropped for this receiver since the last call.
    std::uint64_t take_missed() { return missed_.exchange(0); }

   private:
    friend class EventChannel;
    async::Channel<boost::json::object> items_;
    std::atomic<std::uint64_t> missed_{0};
  };
  static constexpr std::size_t kCapacity = 256;

  std::shared_ptr<Receiver> subscribe();
  // Dropped when nobody listens.
  void send(const boost::json::object& event);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Receiver>> receivers_;
};

// Looks up a device's status inside the running transaction; nothing when
// the device is gone.
using StatusLookup = std::function<std::optional<std::string>(const std::string& device)>;

// The seam between store operations and whatever carries their messages.
// Every call runs under the store lock inside the caller's transaction. This
// in-process hub keeps sockets in memory; a service spread over several
// machines would put a pub/sub broker behind the same calls, publishing in
// deliver() what the transaction queued.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual void send_to_device(std::string_view device, std::string_view text) = 0;
  virtual void close_device(std::string_view device, std::uint16_t code, std::string_view reason) = 0;
  virtual void close_session(std::string_view session, std::string_view reason) = 0;
  virtual void queue_to_connection(std::uint64_t id, std::string_view text) = 0;
  virtual void close_connection(std::uint64_t id, std::uint16_t code, std::string_view reason) = 0;
  // To every socket whose device is approved (but `skip`), then to the
  // in-process subscribers.
  virtual void notify_approved(const boost::json::object& event, std::optional<std::string_view> skip,
                               const StatusLookup& status) = 0;
  virtual void deliver() = 0;
  virtual void discard() = 0;
  // The outbox's length, and dropping what was queued after it: one
  // operation of a group commit that rolls back alone.
  virtual std::size_t mark() const = 0;
  virtual void discard_after(std::size_t mark) = 0;

  // The socket list.
  virtual void add(HubConnection c) = 0;
  virtual std::optional<HubConnection> remove(std::uint64_t id) = 0;
  virtual HubConnection* find(std::uint64_t id) = 0;
  // Closes and removes every socket of the device at once (not queued).
  virtual void replace_device(std::string_view device) = 0;
  virtual bool online(std::string_view device) const = 0;
};

class LocalHub final : public Hub {
 public:
  explicit LocalHub(std::shared_ptr<EventChannel> events) : events_(std::move(events)) {}
  void send_to_device(std::string_view device, std::string_view text) override;
  void close_device(std::string_view device, std::uint16_t code, std::string_view reason) override;
  void close_session(std::string_view session, std::string_view reason) override;
  void queue_to_connection(std::uint64_t id, std::string_view text) override;
  void close_connection(std::uint64_t id, std::uint16_t code, std::string_view reason) override {
    outbox_.push_back({id, {true, code, std::string(reason)}, {}});
  }
  void notify_approved(const boost::json::object& event, std::optional<std::string_view> skip,
                       const StatusLookup& status) override;
  void deliver() override;
  void discard() override { outbox_.clear(); }
  std::size_t mark() const override { return outbox_.size(); }
  void discard_after(std::size_t mark) override {
    if (mark < outbox_.size()) outbox_.resize(mark);
  }
  void add(HubConnection c) override { connections_.push_back(std::move(c)); }
  std::optional<HubConnection> remove(std::uint64_t id) override;
  HubConnection* find(std::uint64_t id) override;
  void replace_device(std::string_view device) override;
  bool online(std::string_view device) const override;

 private:
  std::shared_ptr<EventChannel> events_;
  std::vector<HubConnection> connections_;
  std::deque<OutboxItem> outbox_;
};

}  // namespace j8::home
