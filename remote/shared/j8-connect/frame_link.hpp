// FrameLink: one live transport (relay WebSocket or LAN TCP link) as the
// stack sees it: an outbound queue of whole relay frames (512), an inbound
// queue of received frames ending with one Closed item (512), and a
// one-shot close request. Dropping the link fires the close request and
// ends the outbound queue once no other sender holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "remote/shared/j8-connect/waker.hpp"
#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect {

struct LinkClose {
  std::uint16_t code = 0;
  std::string text;
};

using LinkItem = std::variant<Bytes, LinkClose>;  // Frame or Closed

// The sending end of a link's outbound queue; the queue ends when the last
// holder drops it. Notifies the transport's task.
struct OutboundSender {
  std::shared_ptr<j8::async::Channel<Bytes>> queue;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> gone;
  ~OutboundSender();
  bool try_send(Bytes frame);
  boost::asio::awaitable<void> send(Bytes frame);
};

struct CloseRequest {
  std::atomic<bool> fired{false};
  std::shared_ptr<Waker> waker;
  void fire() {
    fired.store(true);
    waker->notify();
  }
};

// The transport's side of a link.
struct LinkFarEnd {
  std::shared_ptr<j8::async::Channel<Bytes>> outbound;
  std::shared_ptr<std::atomic<bool>> senders_gone;
  std::shared_ptr<j8::async::Channel<LinkItem>> inbound;
  std::shared_ptr<CloseRequest> close;
  std::shared_ptr<Waker> waker;  // woken by sends and the close request

  bool close_requested() const { return close->fired.load(); }
  // The outbound queue has ended: every sender dropped and nothing queued.
  bool outbound_ended() const { return senders_gone->load() && outbound->size() == 0; }
  // Puts the final Closed item (waiting for room; skipped when the receiver
  // is gone) and ends both queues.
  boost::asio::awaitable<void> finish(LinkClose why);
};

class FrameLink {
 public:
  FrameLink() = default;
  FrameLink(FrameLink&&) noexcept = default;
  FrameLink& operator=(FrameLink&&) noexcept;
  ~FrameLink();

  // Waits for room; throws ConnectError Closed once the transport ended.
  boost::asio::awaitable<void> send(Bytes frame);
  bool try_send(Bytes frame);
  // The next item; nothing once Closed was taken.
  boost::asio::awaitable<std::optional<LinkItem>> receive();
  void close();
  std::shared_ptr<OutboundSender> sender() const { return out_; }
  explicit operator bool() const { return out_ != nullptr; }

 private:
  friend std::pair<FrameLink, LinkFarEnd> link_pair(boost::asio::any_io_executor, std::size_t);
  void release();
  std::shared_ptr<OutboundSender> out_;
  std::shared_ptr<j8::async::Channel<LinkItem>> in_;
  std::shared_ptr<CloseRequest> close_;
  bool closed_taken_ = false;
};

// `strand` is the executor of the transport task that waits on the far end.
std::pair<FrameLink, LinkFarEnd> link_pair(boost::asio::any_io_executor strand, std::size_t capacity);

// Queues Data frames for one channel without waiting; false when full or
// closed. A payload above 65,536 bytes aborts.
std::function<bool(ByteView)> data_frame_sender(std::shared_ptr<OutboundSender> sender, std::uint32_t channel);

}  // namespace j8::connect
