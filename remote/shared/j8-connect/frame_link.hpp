// FrameLink: one live transport (relay WebSocket or LAN TCP link) as the
// stack sees it: an outbound queue of whole relay frames (512), an inbound
// queue of received frames ending with one Closed item (512), and a
// one-shot close request. Dropping the link fires the close request and
// ends the outbound queue once no other sender holds it.
#pragma once

#include <array>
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
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/waker.hpp"
#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect {

struct LinkClose {
  std::uint16_t code = 0;
  std::string text;
};

using LinkItem = std::variant<Bytes, LinkClose>;  // Frame or Closed

// One outbound frame: its bytes, or its 5-byte header before a record
// shared with the record's keeper, which is sent where it lies.
struct OutFrame {
  Bytes bytes;
  std::array<std::uint8_t, kFrameHeaderLen> head{};
  SharedRecord body;

  OutFrame() = default;
  OutFrame(Bytes b) : bytes(std::move(b)) {}
  OutFrame(std::uint32_t channel, std::uint8_t kind, SharedRecord record) : body(std::move(record)) {
    put_u32(head.data(), channel);
    head[4] = kind;
  }
  std::size_t size() const { return body ? kFrameHeaderLen + body->size() : bytes.size(); }
  // The frame's byte at `i` (< size()).
  std::uint8_t at(std::size_t i) const {
    if (!body) return bytes[i];
    return i < kFrameHeaderLen ? head[i] : (*body)[i - kFrameHeaderLen];
  }
  void set_channel(std::uint32_t channel) { put_u32(body ? head.data() : bytes.data(), channel); }
  // The frame in one or two pieces.
  ByteView first() const { return body ? ByteView(head) : ByteView(bytes); }
  ByteView second() const { return body ? ByteView(*body) : ByteView(); }
  // The frame as bytes of its own.
  Bytes to_bytes() && {
    if (!body) return std::move(bytes);
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), body->begin(), body->end());
    return out;
  }
};

// The sending end of a link's outbound queue; the queue ends when the last
// holder drops it. Notifies the transport's task.
struct OutboundSender {
  std::shared_ptr<j8::async::Channel<OutFrame>> queue;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> gone;
  // Set by a transport that takes frames in the sender's own task (the LAN
  // direct server hands them to their connection at once, without a hop
  // through the queue and its task): false once it takes no more. Called
  // from any thread.
  std::function<bool(OutFrame&&)> route;
  ~OutboundSender();
  bool try_send(OutFrame frame);
  boost::asio::awaitable<void> send(OutFrame frame);
};

struct CloseRequest {
  std::atomic<bool> fired{false};
  std::shared_ptr<Waker> waker;
  void fire() {
    fired.store(true);
    waker->notify();
  }
};

// Frames the link's owner takes straight from the transport's reader, in
// the reader's own task, instead of through the inbound queue and the
// owner's task (a hop and a task run less per record).
struct RecordTap {
  // Bounds the frames handed over and not yet handled, as the owner's
  // queue does: the reader waits for a place before it offers a frame.
  std::shared_ptr<j8::async::Channel<bool>> slots;
  // Offers a frame with a place of `slots` taken for it, which it gives
  // back in every case (once the frame is handled): true when it took the
  // frame (moved), false to have it queued as usual. Any thread.
  std::function<bool(Bytes&)> take;
};

// What the owner and a transport that supports a tap share.
struct InboundTap {
  std::atomic<std::shared_ptr<const RecordTap>> tap;
  // Frames the transport queued inbound, and those of them the owner has
  // handled: the tap takes a frame only when nothing waits ahead of it.
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> handled{0};
};

// The transport's side of a link.
struct LinkFarEnd {
  std::shared_ptr<j8::async::Channel<OutFrame>> outbound;
  std::shared_ptr<std::atomic<bool>> senders_gone;
  std::shared_ptr<j8::async::Channel<LinkItem>> inbound;
  std::shared_ptr<CloseRequest> close;
  std::shared_ptr<Waker> waker;  // woken by sends and the close request
  std::shared_ptr<InboundTap> tap;

  // A received frame to the owner: to its record tap when one is set and
  // no frame waits ahead of it, else queued, waiting for room. Throws
  // ChannelClosed once the receiver is gone.
  boost::asio::awaitable<void> hand_up(Bytes frame);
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
  // Sets the record tap (nullptr: none); used by transports that support
  // one (the relay WebSocket's).
  void set_record_tap(std::shared_ptr<const RecordTap> tap);
  // The owner has handled a frame it received: with all of them handled,
  // the tap takes frames again.
  void frame_handled();
  std::shared_ptr<OutboundSender> sender() const { return out_; }
  explicit operator bool() const { return out_ != nullptr; }

 private:
  friend std::pair<FrameLink, LinkFarEnd> link_pair(boost::asio::any_io_executor, std::size_t);
  void release();
  std::shared_ptr<OutboundSender> out_;
  std::shared_ptr<j8::async::Channel<LinkItem>> in_;
  std::shared_ptr<CloseRequest> close_;
  std::shared_ptr<InboundTap> tap_;
  bool closed_taken_ = false;
};

// `strand` is the executor of the transport task that waits on the far end.
std::pair<FrameLink, LinkFarEnd> link_pair(boost::asio::any_io_executor strand, std::size_t capacity);

// A Data frame of one channel carrying `m`: a kept record shared with its
// keeper, anything else copied. A payload above 65,536 bytes aborts.
OutFrame data_frame(std::uint32_t channel, const RouteMessage& m);

// Queues Data frames for one channel without waiting; false when full or
// closed. A payload above 65,536 bytes aborts. A kept record is sent where
// it lies.
std::function<bool(const RouteMessage&)> data_frame_sender(std::shared_ptr<OutboundSender> sender, std::uint32_t channel);

}  // namespace j8::connect
