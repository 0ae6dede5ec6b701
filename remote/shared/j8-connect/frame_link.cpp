/*
 * Joins a session's FrameLink to the transport's LinkFarEnd through two bounded queues, one for
 * each direction, plus shared close, wake and tap state. Outgoing frames go to a route if one is
 * set, otherwise into the queue, followed by a wake of the transport. Incoming frames go through
 * the queue or, once the earlier queued ones are handled, straight to a record tap.
 */
#include "remote/shared/j8-connect/frame_link.hpp"

#include "remote/shared/j8-connect/error.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

namespace j8::connect {

namespace asio = boost::asio;

// Runs when the last holder lets go, not when the link does; the flag is set before the wake so
// the woken side can see it.
OutboundSender::~OutboundSender() {
  gone->store(true);
  waker->notify();
}

bool OutboundSender::try_send(OutFrame frame) {
  if (route) return route(std::move(frame));
  if (!queue->try_send(std::move(frame))) return false;
  wake_soon(waker);
  return true;
}

asio::awaitable<void> OutboundSender::send(OutFrame frame) {
  if (route) {
    if (!route(std::move(frame))) throw ConnectError::closed();
    co_return;
  }
  try {
    co_await queue->send(std::move(frame));
  } catch (const j8::async::ChannelClosed&) {
    throw ConnectError::closed();
  }
  waker->notify();
}

asio::awaitable<void> LinkFarEnd::finish(LinkClose why) {
  // The reason has to go in before inbound closes. A failed send is swallowed, as release() may
  // already have closed that queue.
  outbound->close();
  try {
    co_await inbound->send(LinkItem(std::move(why)));
  } catch (...) {
  }
  inbound->close();
}

asio::awaitable<void> LinkFarEnd::hand_up(Bytes frame) {
  if (tap) {
    auto t = tap->tap.load(std::memory_order_acquire);
    // A direct frame must not overtake queued ones: with 3 queued and 2 handled, this frame is
    // queued too. The acquire pairs with the release in frame_handled().
    if (t && tap->handled.load(std::memory_order_acquire) == tap->queued.load(std::memory_order_relaxed)) {
      bool placed = true;
      try {
        co_await t->slots->send(true);
      } catch (const j8::async::ChannelClosed&) {
        placed = false;
      }
      if (placed && t->take(frame)) co_return;
    }
    // Reached also when the tap's slots are closed or take() declines. Counting before the send
    // keeps handled from catching up while this frame is still on its way.
    tap->queued.fetch_add(1, std::memory_order_relaxed);
  }
  co_await inbound->send(LinkItem(std::move(frame)));
}

void FrameLink::set_record_tap(std::shared_ptr<const RecordTap> tap) {
  if (tap_) tap_->tap.store(std::move(tap), std::memory_order_release);
}

void FrameLink::frame_handled() {
  if (tap_) tap_->handled.fetch_add(1, std::memory_order_release);
}

FrameLink& FrameLink::operator=(FrameLink&& o) noexcept {
  if (this != &o) {
    // Ends the link held so far, which is why self-assignment must be excluded.
    release();
    out_ = std::move(o.out_);
    in_ = std::move(o.in_);
    close_ = std::move(o.close_);
    tap_ = std::move(o.tap_);
    closed_taken_ = o.closed_taken_;
  }
  return *this;
}

FrameLink::~FrameLink() { release(); }

void FrameLink::release() {
  if (close_) close_->fire();
  // The owner's objects go with it, not with the transport.
  if (tap_) tap_->tap.store(nullptr, std::memory_order_release);
  // The receiver is gone: a transport waiting to hand up a frame stops.
  if (in_) in_->close();
  out_.reset();
  in_.reset();
  close_.reset();
}

asio::awaitable<void> FrameLink::send(Bytes frame) {
  if (!out_) throw ConnectError::closed();
  co_await out_->send(std::move(frame));
}

bool FrameLink::try_send(Bytes frame) { return out_ && out_->try_send(std::move(frame)); }

asio::awaitable<std::optional<LinkItem>> FrameLink::receive() {
  // The close reason is delivered once; later calls return nullopt without waiting.
  if (!in_ || closed_taken_) co_return std::nullopt;
  auto item = co_await in_->receive();
  if (item && std::holds_alternative<LinkClose>(*item)) closed_taken_ = true;
  co_return item;
}

void FrameLink::close() {
  if (close_) close_->fire();
}

std::pair<FrameLink, LinkFarEnd> link_pair(asio::any_io_executor strand, std::size_t capacity) {
  auto waker = Waker::create(strand);
  auto out_q = std::make_shared<j8::async::Channel<OutFrame>>(capacity);
  auto in_q = std::make_shared<j8::async::Channel<LinkItem>>(capacity);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto close = std::make_shared<CloseRequest>();
  close->waker = waker;
  FrameLink link;
  link.out_ = std::make_shared<OutboundSender>();
  link.out_->queue = out_q;
  link.out_->waker = waker;
  link.out_->gone = gone;
  link.in_ = in_q;
  link.close_ = close;
  link.tap_ = std::make_shared<InboundTap>();
  // The far end gets the queue and the gone flag but not the OutboundSender, which it would
  // otherwise keep alive.
  LinkFarEnd far{out_q, gone, in_q, close, waker, link.tap_};
  return {std::move(link), std::move(far)};
}

OutFrame data_frame(std::uint32_t channel, const RouteMessage& m) {
  // The buffer can be shared only if the message spans all of it; a 100-byte slice of a 4000-byte
  // buffer would otherwise send all 4000.
  const bool whole = m.keeper && *m.keeper && (*m.keeper)->data() == m.bytes.data() &&
                     (*m.keeper)->size() == m.bytes.size();
  if (whole && m.bytes.size() <= kMaxFramePayload)
    return OutFrame(channel, static_cast<std::uint8_t>(FrameKind::Data), *m.keeper);
  return encode_frame(channel, FrameKind::Data, m.bytes);
}

std::function<bool(const RouteMessage&)> data_frame_sender(std::shared_ptr<OutboundSender> sender,
                                                           std::uint32_t channel) {
  return [sender = std::move(sender), channel](const RouteMessage& m) {
    return sender->try_send(data_frame(channel, m));
  };
}

}  // namespace j8::connect
