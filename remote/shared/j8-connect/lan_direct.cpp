/*
 * Serves home-network peers over TCP and joins them to the home socket attached in the same
 * process. Each connection runs in serve_on_strand, which sends its handshake messages and records
 * through forward_to_home into the attachment's inbound queue. Frames coming back pass through
 * route_out into that connection's LanOutQueue; those that find it full wait in OutRoute until
 * relay_pump can move them. DirectServer keeps admissions, channels and the current attachment
 * under m_, and a LanPermit gives its place back when destroyed. Where both locks are needed, the
 * route's lock is taken before m_.
 */
#include "remote/shared/j8-connect/lan_direct.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/crypto/blake2s.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-connect/bounded_writes.hpp"
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/error.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLanLog = "j8_connect::direct";
// lan_reader hands these lengths to the frame reader together with the established flag;
// tagged_shape then checks that the length also fits the message type.
const std::vector<std::uint32_t> kPreauthLengths = {kTaggedInitLen, kTaggedResumeLen};

ByteView text_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Key32 digest_of(ByteView message) {
  return j8::crypto::blake2s_256(message);
}

// Logs the refusal counts `due` (taken under the lock) after the lock is
// released: one line for many refusals, so that a flood does not flood the log.
void log_refusals(LanRefusal kind, const asio::ip::address& peer, const std::optional<LanRefusalCounts>& due) {
  // Without counts due there is nothing to print, so callers may pass the result of note_refusal
  // unconditionally. The peer's address is logged only for a Block; the other kinds print bare
  // counts.
  if (!due) return;
  const auto connections = due->connections, messages = due->messages, blocks = due->blocks;
  if (kind == LanRefusal::Block) {
    j8::log::info(kLanLog,
                  {j8::log::display_field("ip", peer.to_string()), j8::log::display_field("addresses_dropped", blocks),
                   j8::log::display_field("connections_refused", connections),
                   j8::log::display_field("handshake_messages_refused", messages)},
                  "j8-connect direct: address dropped after repeated failed pre-authentication attempts");
  } else {
    j8::log::info(kLanLog,
                  {j8::log::display_field("connections_refused", connections),
                   j8::log::display_field("handshake_messages_refused", messages),
                   j8::log::display_field("addresses_dropped", blocks)},
                  "j8-connect direct: refusing home-network peers (counts since the last such line)");
  }
}

}  // namespace

// Called by the side that found the queue full. The waker is stored before the flag is raised, so
// a taker that sees `wanted` also finds whom to wake. The caller must look at the queue again
// afterwards, as move_held does.
void LanRoom::ask(std::shared_ptr<Waker> pump) {
  {
    std::lock_guard lock(m);
    waker = std::move(pump);
  }
  wanted.store(true);
}

// Called after an item leaves the queue. The exchange lets one taker consume the request, so a
// single ask gives at most one wake-up however many items are taken. The waker is copied out so
// that notify runs without the lock.
void LanRoom::taken() {
  if (!wanted.exchange(false)) return;
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lock(m);
    w = waker;
  }
  if (w) w->notify();
}

// Never waits: false means the item was not queued, and the connection's task is then not woken.
bool LanOutQueue::try_send(LanOutItem item) {
  if (!items->try_send(std::move(item))) return false;
  wake_soon(waker);
  return true;
}

// Hashes the label followed by the machine's static public key. The result depends on nothing
// else, so the constructor computes it once and every connection uses the same key to open its
// handshake frames.
Key32 mac1_key_for(const Key32& machine_static_public) {
  Bytes in(kMac1Label.begin(), kMac1Label.end());
  in.insert(in.end(), machine_static_public.begin(), machine_static_public.end());
  return j8::crypto::blake2s_256(in);
}

// Delegates to the assignment, which finds no server in the new object and so releases nothing.
LanPermit::LanPermit(LanPermit&& o) noexcept { *this = std::move(o); }

// Gives up the place this permit held before taking over the other's. Moving `server_` out leaves
// the source without a server, so its destructor releases nothing and each admission is given back
// once. The self check keeps a permit from releasing itself.
LanPermit& LanPermit::operator=(LanPermit&& o) noexcept {
  if (this != &o) {
    if (server_) server_->release(*this);
    server_ = std::move(o.server_);
    admission_ = o.admission_;
    peer_ = o.peer_;
    pending_ = o.pending_;
    known_ = o.known_;
    first_frame_wait_ = o.first_frame_wait_;
    eviction_ = std::move(o.eviction_);
    channel_ = std::exchange(o.channel_, std::nullopt);
  }
  return *this;
}

LanPermit::~LanPermit() {
  if (server_) server_->release(*this);
}

// Clearing `pending_` makes later calls do nothing, so a second Ready cannot report the same
// admission twice.
void LanPermit::authenticated() {
  if (!server_ || !pending_) return;
  server_->authenticated(*this);
  pending_ = false;
}

DirectServer::DirectServer(Token, const Key32& machine_static_public, DirectServerConfig config)
    : config_(config), mac1_key_(mac1_key_for(machine_static_public)) {}

std::shared_ptr<DirectServer> DirectServer::create(const Key32& machine_static_public, DirectServerConfig config) {
  return std::make_shared<DirectServer>(Token{}, machine_static_public, config);
}

// Returns no permit when the server is closed or admission refuses the peer; only the second is
// counted as a refusal. Admitting a newcomer may evict a connection that has not yet sent its
// first frame: its flag is set and its task woken here, but its own permit is released only when
// that task ends.
std::optional<LanPermit> DirectServer::admit_lan_peer(const asio::ip::address& peer) {
  std::optional<LanRefusalCounts> due;
  std::optional<LanPermit> p;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::nullopt;
    const auto now = LanClock::now();
    if (auto a = admission_.admit(config_, peer, now)) {
      p.emplace();
      // The permit shares ownership of the server, so the server outlives the permits that must
      // report back to it.
      p->server_ = shared_from_this();
      p->admission_ = a->admission;
      p->peer_ = peer;
      p->pending_ = true;
      p->known_ = a->known;
      p->first_frame_wait_ = a->first_frame_wait;
      p->eviction_ = std::make_shared<LanEviction>();
      // Listed as silent until first_frame or release removes it; only listed connections can be
      // marked as evicted.
      silent_[a->admission] = p->eviction_;
      if (a->evicted) {
        if (auto it = silent_.find(*a->evicted); it != silent_.end()) {
          it->second->evicted.store(true);
          if (it->second->waker) it->second->waker->notify();  // held until the lock goes
          silent_.erase(it);
        }
      }
    } else {
      due = admission_.note_refusal(LanRefusal::Connection, now);
    }
  }
  log_refusals(LanRefusal::Connection, peer, due);
  return p;
}

// The evicted flag is tested and the waker stored under the lock that admit_lan_peer holds while
// evicting. An eviction therefore either shows here as false or finds the waker to notify; none
// slips between the two.
bool DirectServer::watch_eviction(const LanPermit& permit, std::shared_ptr<Waker> waker) {
  std::lock_guard lock(m_);
  if (permit.evicted()) return false;
  if (permit.eviction_) permit.eviction_->waker = std::move(waker);
  return true;
}

// Ends the silent stage. Removing the entry under the lock means that no later admission can mark
// this connection as evicted. False tells the caller to end the connection without counting a
// failure.
bool DirectServer::first_frame(const LanPermit& permit) {
  std::lock_guard lock(m_);
  if (permit.evicted()) return false;
  silent_.erase(permit.admission_);
  return admission_.first_frame(permit.admission_);
}

void DirectServer::authenticated(LanPermit& permit) {
  std::lock_guard lock(m_);
  admission_.authenticated(config_, permit.peer_, permit.admission_, LanClock::now());
}

// Undoes admission, silent entry and channel in one locked step. Once the channel is erased,
// route_out no longer finds a queue for it and drops frames still addressed to it. Erasing an
// entry that is already gone does no harm.
void DirectServer::release(LanPermit& permit) {
  std::lock_guard lock(m_);
  admission_.release(permit.peer_, permit.admission_);
  silent_.erase(permit.admission_);
  if (permit.channel_) channels_.erase(*permit.channel_);
  permit.channel_.reset();
}

// Logs a Block only when this failure makes admission report the address as dropped; other
// failures are merely recorded.
void DirectServer::record_preauth_failure(const asio::ip::address& peer) {
  std::optional<LanRefusalCounts> due;
  {
    std::lock_guard lock(m_);
    const auto now = LanClock::now();
    if (admission_.record_failure(config_, peer, now)) due = admission_.note_refusal(LanRefusal::Block, now);
  }
  log_refusals(LanRefusal::Block, peer, due);
}

void DirectServer::record_quick_close(const asio::ip::address& peer) {
  std::optional<LanRefusalCounts> due;
  {
    std::lock_guard lock(m_);
    const auto now = LanClock::now();
    if (admission_.record_quick_close(config_, peer, now)) due = admission_.note_refusal(LanRefusal::Block, now);
  }
  log_refusals(LanRefusal::Block, peer, due);
}

// Hashes the message before taking the lock, then lets admission decide by digest, address and
// admission number. An OverShare is also recorded as a quick close. If that drops the address, a
// Block is noted; otherwise it is noted as a refused message like the other verdicts that are not
// Forward.
HandshakeCheck DirectServer::check_handshake(const LanPermit& permit, ByteView message) {
  const Key32 digest = digest_of(message);
  std::optional<LanRefusalCounts> due, blocked;
  HandshakeCheck check;
  {
    std::lock_guard lock(m_);
    const auto now = LanClock::now();
    check = admission_.check_handshake(config_, permit.peer_, digest, permit.admission_, now);
    if (check == HandshakeCheck::OverShare && admission_.record_quick_close(config_, permit.peer_, now)) {
      blocked = admission_.note_refusal(LanRefusal::Block, now);
    } else if (check != HandshakeCheck::Forward) {
      due = admission_.note_refusal(LanRefusal::Message, now);
    }
  }
  log_refusals(LanRefusal::Message, permit.peer_, due);
  log_refusals(LanRefusal::Block, permit.peer_, blocked);
  return check;
}

// Picks the next free channel number after the last one given out and ties it to the permit, whose
// release frees it. Numbers are not reused until the counter has gone round.
std::uint32_t DirectServer::register_lan_channel(LanPermit& permit, LanOutQueue queue) {
  std::lock_guard lock(m_);
  std::uint32_t c = next_channel_;
  // At most channels_.size() + 2 candidates are taken before a free one.
  for (;;) {
    ++c;
    // Zero is skipped because attach_home sends its Hello on channel 0. After 4294967295 the
    // counter wraps to 0, is raised again, and 1 is the next candidate.
    if (c == 0) continue;
    if (!channels_.contains(c)) break;
  }
  next_channel_ = c;
  channels_[c] = Channel{std::move(queue), permit.peer_};
  permit.channel_ = c;
  return c;
}

// Copies the inbound queue's pointer under the lock and waits for room without it, so a slow home
// socket holds back this connection but does not keep m_ locked. False means that no home socket
// is attached or that its queue closed during the wait.
asio::awaitable<bool> DirectServer::forward_to_home(Bytes frame) {
  std::shared_ptr<j8::async::Channel<LinkItem>> inbound;
  {
    std::lock_guard lock(m_);
    if (relay_) inbound = relay_->inbound;
  }
  if (!inbound) co_return false;
  try {
    co_await inbound->send(LinkItem(std::move(frame)));
  } catch (const j8::async::ChannelClosed&) {
    co_return false;
  }
  co_return true;
}

// The close item goes in before the queue is closed, since a closed queue takes nothing more.
// Callers hold m_ and clear or replace `relay_` themselves.
void DirectServer::end_attachment(Attachment& a) {
  a.inbound->try_send(LinkItem(LinkClose{kCloseNormal, "replaced"}));
  a.inbound->close();
}

namespace {

// Frames beyond this, held back for one connection, are dropped (made good
// by retransmission): twice what a session may have unacknowledged.
constexpr std::size_t kLanHeldBytes = 2 * kMaxQueuedBytes;

// A connection's frames that found its queue full, in order.
struct HeldFrames {
  LanOutQueue queue;
  std::deque<LanOutItem> items;
  // Sum of the frame sizes in `items`; a held Close or Ready has an empty frame and adds nothing.
  std::size_t bytes = 0;
};

// Moves held items into the connection's queue while it has room; true
// when none is left (all queued, or the connection has gone). Sets `moved`
// when the connection's task is to be woken.
bool move_held(HeldFrames& h, const std::shared_ptr<Waker>& pump, bool& moved) {
  while (!h.items.empty()) {
    // A connection that has gone will read nothing more, so its backlog is discarded and counts as
    // finished.
    if (h.queue.room->closed.load()) {
      h.items.clear();
      return true;
    }
    if (h.queue.items->size() >= kLanOutQueue) {
      h.queue.room->ask(pump);
      // Room made between the look and the ask would go unannounced.
      if (h.queue.items->size() >= kLanOutQueue) return false;
      continue;
    }
    // The size is subtracted first, because the frame is moved away by the send.
    h.bytes -= h.items.front().frame.size();
    if (h.queue.items->try_send(std::move(h.items.front()))) moved = true;
    h.items.pop_front();
  }
  return true;
}

}  // namespace

// The frames the home socket sends its LAN connections. They are handed to
// the connection's queue in the sending task itself (most often the
// session's driver), without waiting: a connection whose queue is full has
// them held here, in order, and the pump task moves them on as soon as it
// has room, so that a burst within the session's window loses nothing
// while the other connections' frames keep flowing.
struct DirectServer::OutRoute {
  j8::async::WakeMutex m;
  std::map<std::uint32_t, HeldFrames> held;  // guarded by m
  bool closed = false;                        // guarded by m
  std::shared_ptr<Waker> pump;
};

// Sorts one frame from the home socket to its connection: bytes 0 to 3 hold the channel, byte 4
// the kind. False means that the route is closed. A frame that is malformed, of another kind, for
// an unknown channel or over the held limit is dropped and still gives true, so one bad frame does
// not look like the end of the link.
bool DirectServer::route_out(OutRoute& r, OutFrame&& frame) {
  if (frame.size() < kFrameHeaderLen || frame.size() > kMaxFrameLen) return true;
  if (frame.at(4) > static_cast<std::uint8_t>(FrameKind::Error)) return true;
  const auto kind = static_cast<FrameKind>(frame.at(4));
  const std::uint32_t channel = get_u32(frame.first().data());
  LanOutItem item;
  if (kind == FrameKind::Data) {
    item = LanOutItem{LanOutItem::Kind::Frame, std::move(frame)};
  } else if (kind == FrameKind::Close || kind == FrameKind::Ready) {
    item = LanOutItem{kind == FrameKind::Close ? LanOutItem::Kind::Close : LanOutItem::Kind::Ready, {}};
  } else {
    return true;
  }
  // The connection's task is woken once the lock is released.
  std::shared_ptr<Waker> wake;
  {
    std::lock_guard lock(r.m);
    if (r.closed) return false;
    auto h = r.held.find(channel);
    // No backlog for this channel, so the frame may go straight to the queue. With a backlog it
    // must join the end of it, or it would overtake frames that were sent earlier.
    if (h == r.held.end()) {
      std::optional<LanOutQueue> queue;
      {
        std::lock_guard l(m_);
        auto it = channels_.find(channel);
        if (it != channels_.end()) queue = it->second.queue;
      }
      if (!queue || queue->room->closed.load()) return true;
      if (queue->items->size() < kLanOutQueue) {
        if (queue->items->try_send(std::move(item))) wake = queue->waker;
      } else {
        // Starts a backlog; the item itself is added further down, where move_held also asks for a
        // wake-up when room appears.
        h = r.held.emplace(channel, HeldFrames{std::move(*queue), {}, 0}).first;
      }
    } else if (h->second.queue.room->closed.load()) {
      r.held.erase(h);
      return true;
    }
    if (h != r.held.end()) {
      auto& hf = h->second;
      // Only Data frames are dropped over the limit. Close and Ready carry no bytes and are kept,
      // since the connection's state depends on them.
      if (item.kind == LanOutItem::Kind::Frame && hf.bytes + item.frame.size() > kLanHeldBytes) return true;
      hf.bytes += item.frame.size();
      hf.items.push_back(std::move(item));
      bool moved = false;
      if (move_held(hf, r.pump, moved)) {
        if (moved) wake = hf.queue.waker;
        r.held.erase(h);
      } else if (moved) {
        wake = hf.queue.waker;
      }
    }
  }
  wake_soon(wake);
  return true;
}

// Makes a new link for the home socket and puts it in place of any earlier one, which gets a close
// item. Throws once the server has been shut down.
FrameLink DirectServer::attach_home(asio::any_io_executor ex) {
  auto strand = connect_strand(ex);
  auto [link, far] = link_pair(strand, kLinkQueue);
  auto route = std::make_shared<OutRoute>();
  // The waker that relay_pump sleeps on, so a connection that makes room wakes the pump directly.
  route->pump = far.waker;
  // The route holds the server weakly: the home socket's link must not
  // keep the server alive.
  link.sender()->route = [weak = weak_from_this(), route](OutFrame&& f) {
    auto self = weak.lock();
    return self && self->route_out(*route, std::move(f));
  };
  std::uint64_t generation;
  {
    std::lock_guard lock(m_);
    if (closed_) throw ConnectError::closed();
    generation = ++relay_generation_;
    // Hello and one Open for each registered channel are queued before `relay_` is set, all under
    // m_. forward_to_home reads `relay_` under the same lock, so no connection's frame can come
    // ahead of them in the new attachment.
    auto hello = home_hello_text(generation, channels_.size());
    far.inbound->try_send(LinkItem(encode_frame(0, FrameKind::Hello, text_view(hello))));
    for (auto& [channel, c] : channels_) {
      auto ip = c.peer.to_string();
      far.inbound->try_send(LinkItem(encode_frame(channel, FrameKind::Open, text_view(ip))));
    }
    if (relay_) end_attachment(*relay_);
    relay_ = Attachment{far.inbound, generation};
  }
  asio::co_spawn(strand, relay_pump(std::move(far), std::move(route), generation), asio::detached);
  // A structured binding is not moved implicitly on return, so the move is written out.
  return std::move(link);
}

// Runs for the life of one attachment: moves backlogs on, passes along frames left in the outbound
// queue, and sleeps until woken. When the link ends it closes the route and clears the attachment.
asio::awaitable<void> DirectServer::relay_pump(LinkFarEnd far, std::shared_ptr<OutRoute> route,
                                               std::uint64_t generation) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(route->m);
      for (auto it = route->held.begin(); it != route->held.end();) {
        bool moved = false;
        const bool done = move_held(it->second, far.waker, moved);
        // Wakers are collected and notified after the lock is released, so that a woken task does
        // not run into it.
        if (moved) wake.push_back(it->second.queue.waker);
        it = done ? route->held.erase(it) : std::next(it);
      }
    }
    for (auto& w : wake) w->notify();
    // Frames come through the route; the queue takes what was sent before.
    if (auto bytes = far.outbound->try_receive()) {
      route_out(*route, std::move(*bytes));
      continue;
    }
    if (far.close_requested() || far.outbound_ended()) break;
    co_await far.waker->wait_until(std::nullopt);
  }
  std::map<std::uint32_t, HeldFrames> held;
  {
    std::lock_guard lock(route->m);
    // From here route_out returns false and adds nothing, so the backlog taken out next is
    // complete.
    route->closed = true;
    held = std::move(route->held);
  }
  // A Close held back still reaches its connection once there is room.
  for (auto& [channel, h] : held) {
    if (std::none_of(h.items.begin(), h.items.end(),
                     [](const LanOutItem& i) { return i.kind == LanOutItem::Kind::Close; }))
      continue;
    // Sends only the Close; the other held frames are dropped with the backlog. The queue is
    // passed as a parameter so that it lives in the coroutine's own frame. If the connection ends
    // first, its closed queue ends this wait with ChannelClosed.
    asio::co_spawn(ex, [](LanOutQueue q) -> asio::awaitable<void> {
      try {
        co_await q.items->send(LanOutItem{LanOutItem::Kind::Close, {}});
        q.waker->notify();
      } catch (const j8::async::ChannelClosed&) {
      }
    }(h.queue), asio::detached);
  }
  std::lock_guard lock(m_);
  // A newer home socket may already have replaced this one. If generation 2 attached while the
  // pump of generation 1 was ending, the numbers differ and the newer attachment stays.
  if (relay_ && relay_->generation == generation) {
    end_attachment(*relay_);
    relay_.reset();
  }
}

// Setting `closed_` makes later admissions return nothing and attach_home throw. The queues are
// copied so that each connection is sent its Close outside the lock.
void DirectServer::shutdown() {
  std::vector<LanOutQueue> queues;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    if (relay_) end_attachment(*relay_);
    relay_.reset();
    for (auto& [channel, c] : channels_) queues.push_back(c.queue);
  }
  for (auto& q : queues) q.try_send(LanOutItem{LanOutItem::Kind::Close, {}});
}

bool DirectServer::home_attached() const {
  std::lock_guard lock(m_);
  return relay_.has_value();
}

std::size_t DirectServer::connection_count() const {
  std::lock_guard lock(m_);
  return admission_.connections();
}

// Accepts only a home target; the link's tasks then run on a strand made from the calling
// coroutine's executor.
asio::awaitable<FrameLink> DirectRelay::connect(DialTarget target) {
  if (!target.home) throw ConnectError::protocol("the direct relay serves the machine side only");
  co_return server_->attach_home(co_await asio::this_coro::executor);
}

namespace {

// One item from the connection's reader task.
struct PeerRead {
  // Empty marks the last item: the reader stops after sending it, whatever the cause.
  std::optional<TransportFrame> frame;
  bool gone = false;  // the peer went away (reset, abort, broken pipe, time-out, end of stream)
};

bool peer_went_away(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::timed_out || ec == asio::error::eof;
}

// Shared by the reader task and the serving task, which run on one strand. The serving task must
// set `waker` before it starts the reader, which notifies it after each item. With four reads
// waiting, the reader pauses, so a fast peer cannot pile up frames in memory.
struct Conn {
  tcp::socket socket;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<j8::async::Channel<PeerRead>> reads = std::make_shared<j8::async::Channel<PeerRead>>(4);
  std::atomic<bool> established{false};
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
};

// Turns the socket's bytes into PeerRead items until an error or end of stream, which becomes one
// last item without a frame. `gone` separates a peer that left from one that sent something
// invalid, since the two are judged differently before the session is established.
asio::awaitable<void> lan_reader(std::shared_ptr<Conn> c) {
  TransportFrameReader reader([c](std::span<const std::span<std::uint8_t>> into) -> asio::awaitable<std::size_t> {
    co_return co_await read_available(c->socket, into);
  });
  for (;;) {
    PeerRead r;
    try {
      r.frame = co_await reader.next(&kPreauthLengths, &c->established);
    } catch (const boost::system::system_error& e) {
      // The socket operation was cancelled, so the reader ends without a last item.
      if (e.code() == asio::error::operation_aborted) co_return;
      r.gone = peer_went_away(e.code());
    } catch (const TransportFrameError& e) {
      r.gone = std::string_view(e.what()) == "unexpected end of file";
    }
    const bool last = !r.frame.has_value();
    try {
      co_await c->reads->send(std::move(r));
    } catch (const j8::async::ChannelClosed&) {
      co_return;
    }
    c->waker->notify();
    if (last) co_return;
  }
}

asio::awaitable<bool> write_frames(BoundedWrites& writes, const std::vector<OutFrame>& frames) {
  std::vector<std::array<std::uint8_t, 4>> prefixes;
  std::vector<asio::const_buffer> buffers;
  gather_transport_frames(frames, prefixes, buffers);
  co_return co_await writes.write(buffers);
}

asio::awaitable<bool> write_frame(BoundedWrites& writes, OutFrame frame) {
  std::vector<OutFrame> one;
  one.push_back(std::move(frame));
  co_return co_await write_frames(writes, one);
}

// True for a Data frame whose message type, in byte 5, is a handshake init or a resume and whose
// whole length is exactly the one for that type.
bool tagged_shape(const Bytes& f) {
  if (f.size() < kFrameHeaderLen + 1 || f[4] != static_cast<std::uint8_t>(FrameKind::Data)) return false;
  return (f[5] == static_cast<std::uint8_t>(MessageType::HandshakeInit) && f.size() == kTaggedInitLen) ||
         (f[5] == static_cast<std::uint8_t>(MessageType::Resume) && f.size() == kTaggedResumeLen);
}

void set_channel(Bytes& frame, std::uint32_t channel) { put_u32(frame.data(), channel); }

// Runs one connection from first frame to cleanup. The outer loop handles the first frame; the
// inner loop then serves queue, reads and timers until something sets `end`. Failures leave by
// `break`, so that the cleanup at the bottom always settles the counts, the Close and the permit.
asio::awaitable<void> serve_on_strand(std::shared_ptr<Conn> c, LanPermit permit, std::shared_ptr<DirectServer> server,
                                      asio::ip::address_v4 peer, asio::any_io_executor strand) {
  const auto& cfg = server->config();
  boost::system::error_code ec;
  c->waker = Waker::create(strand);
  const auto start = LanClock::now();
  auto reader = j8::async::spawn_cancellable(strand, lan_reader(c));

  bool count_failure = false;
  // A handshake message of this connection reached the home socket; ending
  // before the session is established then counts as a failure, unless the
  // machine's side ended it.
  bool forwarded = false;
  // An Open went to the home socket: its Close is due at the end. A
  // connection whose messages were all refused costs the home socket nothing.
  bool opened = false;
  bool excused = false;
  std::uint32_t attempts = 0;
  std::optional<std::uint32_t> channel;
  LanOutQueue out{std::make_shared<j8::async::Channel<LanOutItem>>(kLanOutQueue), c->waker};
  LanInstant registered_at{}, last_heard{};
  std::optional<OutFrame> held;
  LanInstant next_heartbeat{};
  // An item taken from the queue but not yet handled, and the batch of
  // frames being written.
  std::optional<LanOutItem> next_item;
  std::vector<OutFrame> batch;
  // Every write, heartbeats too, is bounded by the silence limit.
  BoundedWrites writes(c->socket, cfg.silence_limit);
  auto take = [&]() -> std::optional<LanOutItem> {
    // An item put back by the batching code comes first, to keep the order. Its room was already
    // announced when it left the queue, so taken() is not called again.
    if (next_item) return std::exchange(next_item, std::nullopt);
    auto item = out.items->try_receive();
    if (item) out.room->taken();
    return item;
  };
  const auto peer_text = peer.to_string();

  // Handshake message processing; false ends the connection.
  auto handshake_message = [&](Bytes frame) -> asio::awaitable<bool> {
    if (!c->established.load()) {
      // Only messages before the session is established are limited. With a limit of 3, the fourth
      // makes `attempts` 4 and ends the connection as a failure.
      if (++attempts > cfg.max_handshake_messages) {
        count_failure = true;
        co_return false;
      }
    }
    // The check covers the message without its frame header, so the channel number plays no part
    // in the digest.
    switch (server->check_handshake(permit, ByteView(frame).subspan(kFrameHeaderLen))) {
      case HandshakeCheck::Forward:
        break;
      case HandshakeCheck::Replayed:
        count_failure = true;
        co_return false;
      case HandshakeCheck::RateLimited:
      case HandshakeCheck::OverShare:
      case HandshakeCheck::Full:
        co_return false;
    }
    // The Open goes ahead of the message, so the home socket knows the channel and the peer's
    // address before data arrives on it.
    co_await server->forward_to_home(encode_frame(*channel, FrameKind::Open, text_view(peer_text)));
    opened = true;
    set_channel(frame, *channel);
    if (co_await server->forward_to_home(std::move(frame))) forwarded = true;
    co_return true;
  };

  // Phase 1: the first frame. An evicted connection ends at once, its
  // address struck when it was evicted.
  const auto first_deadline = start + permit.first_frame_wait();
  // Registers the waker so that an eviction interrupts the wait for the first frame instead of
  // being noticed at the deadline.
  const bool watched = server->watch_eviction(permit, c->waker);
  while (watched && !permit.evicted()) {
    auto r = c->reads->try_receive();
    if (!r) {
      if (LanClock::now() >= first_deadline) {
        count_failure = true;
        break;
      }
      co_await c->waker->wait_until(first_deadline);
      continue;
    }
    if (!r->frame) {
      const bool quick = r->gone && LanClock::now() - start <= cfg.quick_close;
      // A quick close is a fraction of a failure, so that a few addresses
      // cannot hold the waiting places by opening and closing.
      if (quick) server->record_quick_close(peer);
      // Leaving late, or sending something the reader rejects, counts as a full failure.
      count_failure = !quick;
      break;
    }
    auto* f = std::get_if<Bytes>(&*r->frame);
    if (!f || !tagged_shape(*f)) {
      count_failure = true;
      break;
    }
    // Opened with the MAC key before a channel is registered, so a frame that does not pass takes
    // no channel and never reaches the home socket.
    auto opened = open_handshake_frame(std::move(*f), server->mac1_key());
    if (!opened) {
      count_failure = true;
      break;
    }
    if (!server->first_frame(permit)) break;
    channel = server->register_lan_channel(permit, out);
    registered_at = last_heard = LanClock::now();
    next_heartbeat = last_heard + cfg.heartbeat_interval;
    if (!co_await handshake_message(std::move(*opened))) break;
    // Phases 2 and 3.
    bool end = false;
    while (!end) {
      const bool est = c->established.load();
      const auto now = LanClock::now();
      const auto handshake_deadline = registered_at + cfg.handshake_deadline;
      const auto silence_deadline = last_heard + cfg.silence_limit;
      // The position in this list is the case number below: 0 queued output, 1 a read, 2 the
      // handshake deadline, 3 a heartbeat due, 4 the silence limit. The handshake deadline applies
      // only before establishment, the last two only after it.
      const int pick = j8::async::select_ready({next_item.has_value() || out.items->size() > 0, c->reads->size() > 0,
                                                !est && now >= handshake_deadline, est && now >= next_heartbeat,
                                                est && now >= silence_deadline});
      if (pick < 0) {
        co_await c->waker->wait_until(est ? std::min(next_heartbeat, silence_deadline) : handshake_deadline);
        continue;
      }
      switch (pick) {
        case 0: {
          auto item = take();
          if (!item || item->kind == LanOutItem::Kind::Close) {
            // Ends only the sending direction, so that the peer sees the end of the stream after
            // what was written. The machine's side chose to end, hence no failure is counted for
            // it.
            c->socket.shutdown(tcp::socket::shutdown_send, ec);
            excused = true;
            end = true;
            break;
          }
          if (item->kind == LanOutItem::Kind::Ready) {
            if (!est) {
              // Set before the held answer is written. Once the peer has the answer it may send
              // records at once, and a record arriving while this is still false would end the
              // connection as a failure.
              c->established.store(true);
              permit.authenticated();
              if (held) {
                OutFrame h = std::move(*held);
                held.reset();
                if (!co_await write_frame(writes, std::move(h))) end = true;
              }
            }
            break;
          }
          OutFrame& fr = item->frame;
          const bool answer = fr.size() >= kFrameHeaderLen + 1 && fr.at(4) == static_cast<std::uint8_t>(FrameKind::Data) &&
                              (fr.at(5) == static_cast<std::uint8_t>(MessageType::HandshakeResponse) ||
                               fr.at(5) == static_cast<std::uint8_t>(MessageType::ResumeOk));
          if (!est && answer) {
            // The answer waits for the Ready item. A second answer before then replaces the first.
            held = std::move(fr);
            break;
          }
          if (!est) {
            if (!co_await write_frame(writes, std::move(fr))) end = true;
            break;
          }
          // Established: the frames behind this one join its write, up to
          // the first item that is not a frame.
          batch.clear();
          std::size_t batch_bytes = fr.size();
          batch.push_back(std::move(fr));
          // The limits are tested before a frame is added, so the last one may carry the batch
          // past the byte limit: with a limit of 100 and frames of 60 bytes, two are written, 120
          // bytes in all.
          while (batch.size() < kWriteBatchFrames && batch_bytes < kWriteBatchBytes) {
            auto more = take();
            if (!more) break;
            if (more->kind != LanOutItem::Kind::Frame) {
              // Put aside rather than handled here, so a Close or Ready takes effect only after
              // the frames before it are written.
              next_item = std::move(more);
              break;
            }
            batch_bytes += more->frame.size();
            batch.push_back(std::move(more->frame));
          }
          if (!co_await write_frames(writes, batch)) end = true;
          // Written records go back to their keeper at once, for reuse.
          batch.clear();
          break;
        }
        case 1: {
          auto r = c->reads->try_receive();
          if (!r) break;
          // Any item from the reader, heartbeats included, restarts the silence limit.
          last_heard = LanClock::now();
          if (!r->frame) {
            if (!est && !r->gone) count_failure = true;
            end = true;
            break;
          }
          auto* fr = std::get_if<Bytes>(&*r->frame);
          if (!fr) break;  // heartbeat (phase 3 only; the reader refuses it before)
          // Also accepted on an established session; there it is still checked for replays and
          // rates but not against the attempt limit.
          if (tagged_shape(*fr)) {
            auto opened = open_handshake_frame(std::move(*fr), server->mac1_key());
            if (!opened) {
              if (!est) count_failure = true;
              end = true;
              break;
            }
            if (!co_await handshake_message(std::move(*opened))) end = true;
            break;
          }
          const bool record = fr->size() >= kFrameHeaderLen + 1 && (*fr)[4] == static_cast<std::uint8_t>(FrameKind::Data) &&
                              (*fr)[5] == static_cast<std::uint8_t>(MessageType::Record);
          const bool close = fr->size() >= kFrameHeaderLen && (*fr)[4] == static_cast<std::uint8_t>(FrameKind::Close);
          if (!est) {
            count_failure = true;
            end = true;
          } else if (record) {
            // Overwrites the channel number the peer sent, so a connection can only speak on its
            // own channel.
            set_channel(*fr, *channel);
            co_await server->forward_to_home(std::move(*fr));
          } else if (close) {
            // Not forwarded itself; the cleanup sends the home socket a Close because an Open went
            // out.
            end = true;
          }
          break;
        }
        case 2: {
          // Counted only when a home socket could have answered.
          count_failure = server->home_attached();
          excused = !count_failure;
          end = true;
          break;
        }
        case 3: {
          // A length prefix of zero with no frame behind it, which the reader on the other side
          // can tell from data.
          static const std::uint8_t zero[4] = {0, 0, 0, 0};
          if (!co_await writes.write(asio::buffer(zero))) end = true;
          next_heartbeat = LanClock::now() + cfg.heartbeat_interval;
          break;
        }
        // Case 4: nothing was heard from the peer for the whole silence limit.
        default:
          end = true;
          break;
      }
    }
    break;
  }
  reader.cancel();
  // A reader waiting for room in `reads` would otherwise stay there; closing makes its send throw
  // and the task return.
  c->reads->close();
  if (forwarded && !c->established.load() && !excused) count_failure = true;
  if (opened) co_await server->forward_to_home(encode_frame(*channel, FrameKind::Close, {}));
  if (count_failure) server->record_preauth_failure(peer);
  out.items->close();
  // `closed` is set before the wake-up is forced, so the pump, if it had asked for room, finds the
  // connection gone and discards its backlog. Raising `wanted` first makes taken() notify even
  // when no request was pending.
  out.room->closed.store(true);
  out.room->wanted.store(true);
  out.room->taken();
  // Gives back the admission and the channel now, rather than after the reader has been joined.
  permit = LanPermit();
  c->socket.close(ec);
  try {
    co_await reader.join();
  } catch (...) {
  }
}

}  // namespace

// Moves an accepted socket onto a strand of its own and serves it there until it ends. An early
// return destroys the permit, which frees the place.
asio::awaitable<void> serve_lan_connection(tcp::socket socket, LanPermit permit, std::shared_ptr<DirectServer> server,
                                           asio::ip::address_v4 peer) {
  // The connection's tasks share one strand, with the socket on it.
  auto strand = connect_strand(socket.get_executor());
  boost::system::error_code ec;
  // An asio socket keeps the executor it was made with, so the native handle is taken out and
  // given to a new socket bound to the strand.
  auto native = socket.release(ec);
  if (ec) co_return;
  tcp::socket s(strand);
  s.assign(tcp::v4(), native, ec);
  if (ec) co_return;
  // The connection's reader reads what is there without waiting.
  s.non_blocking(true, ec);
  if (ec) co_return;
  auto c = std::make_shared<Conn>(std::move(s));
  co_await j8::async::run_on(strand, serve_on_strand(std::move(c), std::move(permit), std::move(server), peer, strand));
}

}  // namespace j8::connect
