/*
 * Keeps a machine reachable through a relay (or a direct connector) and runs the device sessions
 * that arrive over that link. One state object owns the sockets, channels, sessions and cached
 * answers; commands, dial results, socket frames and driver events reach it as queued items, so
 * its maps carry no lock. A frame names a channel, a handshake on a channel creates a session with
 * a driver and a multiplexer, and later records go to that driver, through the loop or straight
 * from the socket's reader by a tap. Sessions outlive channels and sockets: losing the channel
 * starts a resume window, and a new socket is swapped in behind routes already handed out. The
 * public handle posts commands and reads state shared with the loop.
 */
#include "remote/shared/j8-connect/home_socket.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/actor.hpp"
#include "base/async/time.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/dialling.hpp"
#include "remote/shared/j8-connect/handshake.hpp"
#include "remote/shared/j8-connect/record_layer.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

namespace j8::connect {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "j8_connect::home";
using Instant = Clock::time_point;
using namespace std::chrono_literals;

// Shortens an id for the log to its first four bytes, high half first: a first byte of 0x3f gives
// "3f", and the result is eight characters long.
std::string hex8(const SessionId& id) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(d[id[i] >> 4]);
    s.push_back(d[id[i] & 15]);
  }
  return s;
}

// The number given out when the dial started comes back with its result and, on success, becomes
// the key of the new socket in the loop's map.
struct DialDone {
  std::uint64_t number = 0;
  DialResult result;
};
// The id is the number of the dial that made the socket. Items may still be queued when the loop
// has dropped that socket, so the handlers look the id up first.
struct SocketItem {
  std::uint64_t id = 0;
  LinkItem item;
};
// An event of the session driver numbered `serial`: a session that a
// handshake replaced keeps its id, and its driver's last events must not
// reach the session that took its place.
struct SessionItem {
  std::uint64_t serial = 0;
  SessionEvent event;
};
using Item = std::variant<HomeCommand, DialDone, SocketItem, SessionItem>;

// The one place outside the loop that sends frames: the current relay
// socket's outbound sender.
struct SenderSlot {
  // Shared while a sender copies the pointer, exclusive while the loop puts in another socket's
  // sender or clears it. The copy keeps the sender alive for a send that runs during such a
  // change.
  std::shared_mutex m;
  std::shared_ptr<OutboundSender> out;
  bool send(OutFrame frame) {
    std::shared_ptr<OutboundSender> to;
    {
      std::shared_lock lock(m);
      to = out;
    }
    // Sent with no lock held: a send wakes the socket's task.
    return to && to->try_send(std::move(frame));
  }
};

// The address of a session's device, shared by the loop, which rewrites it when a direct session
// moves to another channel, and the stream forwarder, which runs outside the loop's strand. Hence
// the mutex.
struct PeerRecord {
  std::mutex m;
  std::optional<asio::ip::address> address;
};

}  // namespace

// The queue and strand of the loop, plus the one number that the public handle reads without going
// through the queue.
struct HomeSocket::Shared : j8::async::Actor<Item> {
  using Actor::Actor;
  std::atomic<std::size_t> sessions{0};
};

namespace {

// Labels the streams that one session's multiplexer accepts with their device and session and
// passes them to the queue shared by the sessions. It ends when the multiplexer's channel yields
// nothing more.
asio::awaitable<void> forward_session_streams(std::shared_ptr<j8::async::Channel<MuxStream>> in,
                                              std::shared_ptr<j8::async::Channel<InboundStream>> out,
                                              std::string device, SessionId id, std::shared_ptr<PeerRecord> peer) {
  while (auto s = co_await in->receive()) {
    InboundStream st{device, id, std::move(*s), std::nullopt};
    {
      // Read anew for each stream, so a stream opened after a resume carries the address of the
      // channel the session moved to.
      std::lock_guard lock(peer->m);
      st.peer = peer->address;
    }
    // A full or closed queue drops the stream, which closes it.
    (void)out->try_send(std::move(st));
  }
}

// Hands one driver's events to the loop, ending after the last (Ended).
asio::awaitable<void> forward_driver_events(EventQueue q, std::uint64_t serial, std::shared_ptr<HomeSocket::Shared> sh) {
  while (auto e = co_await q->receive()) {
    // Asked before the event is posted, so the loop condition does not depend on what happens to
    // the event afterwards.
    const bool last = e->is_ended();
    sh->post(SessionItem{serial, *e});
    if (last) break;
  }
}

// One relay connection from a finished dial until it is dropped. Several may exist at once, for
// instance an old one that is retiring beside the current one.
struct SocketEntry {
  std::shared_ptr<FrameLink> link;
  HandOverSlots slots;  // its frames in the loop's queue
  std::shared_ptr<OutboundSender> out;
  // Empty until the relay has greeted this socket. Without it the socket cannot be a standby, and
  // the tick drops it after a time limit.
  std::optional<RelayHello> hello;
  Instant opened{};
  // Set when another socket takes over. The tick drops this one once the time is reached.
  std::optional<Instant> retire;
};

// A first message that has passed the cheap checks and waits for the
// responder until the frames of established sessions have gone first.
struct PendingInit {
  j8::crypto::Digest32 digest{};
  Bytes noise;
  unsigned repeats = 0;  // copies that came meanwhile, each answered too
};

// What the loop knows of one relay channel. The entry survives a change of socket when the relay
// announces the channel again, and its session binding and handshake budget survive with it.
struct ChannelEntry {
  // Through a relay this is known from the opening frame. On a direct link it stays empty until a
  // handshake or a resume has shown which device is there.
  std::optional<std::string> device;
  std::optional<asio::ip::address> peer;
  // The value of the home's generation when the channel was last announced. A channel still on an
  // older value after the grace time counts as gone.
  std::uint64_t generation = 0;
  std::optional<SessionId> session;
  std::optional<Instant> last_resume_request;
  // Handshake budget: tokens, and when they were last topped up.
  double handshake_tokens = kHandshakeBurst;
  // The default value means that no token was asked for yet, so the first call adds nothing to a
  // bucket that starts full.
  Instant tokens_at{};
  bool over_budget = false;  // said so in the log since the last token
  std::optional<PendingInit> pending;

  // Takes a token when one is there.
  bool spend_handshake_token(Instant now) {
    if (tokens_at != Instant{}) {
      std::chrono::duration<double> gained = now - tokens_at;
      // Fractions are kept. With 0.4 tokens left and half a refill period gone, the bucket holds
      // 0.9: the call is refused, but the 0.9 stays and a tenth of a period more is enough.
      handshake_tokens = std::min(kHandshakeBurst, handshake_tokens + gained / kHandshakeRefill);
    }
    // Moved on a refusal as well, because the time up to now has already been turned into tokens
    // and must not count twice.
    tokens_at = now;
    if (handshake_tokens < 1) return false;
    handshake_tokens -= 1;
    over_budget = false;
    return true;
  }
};

// The loop's side of a session. Keys and record state live in the driver, which is reached through
// the handle by commands.
struct SessionEntry {
  std::uint64_t serial = 0;  // its driver's, in the events it sends
  std::string device;
  // Empty while the session is detached. Several channels may still name the session after it
  // moved; this is the one it uses.
  std::optional<std::uint32_t> channel;
  // The start of the session, or the moment it last lost its channel. The resume window and the
  // choice of the oldest session both count from here.
  Instant since{};
  bool attached = true;
  // The static key proven in the handshake. A later trust check compares it with the roster, so a
  // device that got a new key loses sessions made with the old one.
  Key32 peer_key{};
  SessionHandle handle;
  MuxHandle mux;
  std::shared_ptr<PeerRecord> peer;
};

// The response to a first message already accepted, kept so that a repeated copy gets the same
// bytes and not a second session.
struct CachedAnswer {
  std::uint32_t channel = 0;
  Bytes response;
  Instant at{};
};

// The state behind the loop. Its public methods are called by the actor: one for each queued item,
// one for the timed work, and one for the orderly end.
class HomeState {
 public:
  HomeState(std::shared_ptr<HomeSocket::Shared> sh, HomeConfig cfg, std::shared_ptr<Watch<HomeStatus>> status,
            std::shared_ptr<j8::async::Channel<InboundStream>> streams, std::shared_ptr<SessionCounters> counters)
      : sh_(std::move(sh)), cfg_(std::move(cfg)), status_(std::move(status)), streams_(std::move(streams)),
        counters_(std::move(counters)) {
    backoff_ = cfg_.backoff();
    direct_ = cfg_.connector && cfg_.connector->is_direct();
    Instant now = Clock::now();
    // Spreads the first dial over up to 30 seconds, so a fraction of 0.5 waits 15 seconds. Without
    // jitter the first turn dials.
    next_dial_ = cfg_.start_jitter ? now + std::chrono::milliseconds(static_cast<std::int64_t>(random_fraction() * 30'000))
                                   : now;
    next_tick_ = now;
  }

  // --- the home loop's turns (see j8::async::Actor) ---------------------
  void handle(Item item) {
    if (auto* c = std::get_if<HomeCommand>(&item)) {
      on_command(*c);
    } else if (auto* d = std::get_if<DialDone>(&item)) {
      on_dial_done(std::move(*d));
    } else if (auto* s = std::get_if<SocketItem>(&item)) {
      // The frame's hand-over place goes back when it has been handled,
      // which for a session's message is when its driver has taken it.
      HandOverTicket ticket;
      // A socket that was dropped while its frame was queued has no slots to give back to, so the
      // ticket stays empty then.
      if (auto e = sockets_.find(s->id); e != sockets_.end()) ticket = HandOverTicket(e->second.slots);
      if (auto* frame = std::get_if<Bytes>(&s->item)) {
        // Points at locals of this call, so it must be cleared before they go out of scope. A
        // session message may move both the frame and the ticket away through it.
        in_hand_ = InHand{frame, &ticket};
        handle_frame(s->id, *frame);
        in_hand_.reset();
        // Comes before the reader is released below: a frame that bound a channel must be
        // reflected in the tap before the frames behind it are tested against it.
        retap();
        // Only now may the socket's tap pass this frame's followers.
        if (auto e = sockets_.find(s->id); e != sockets_.end() && e->second.link) e->second.link->frame_handled();
        return;
      }
      on_socket_closed(s->id, std::get<LinkClose>(s->item));
    } else {
      auto& e = std::get<SessionItem>(item);
      on_session_event(e.serial, e.event);
    }
    retap();
  }

  // Does the work that is due and returns when the next is. Time is read again after the
  // handshake, which may have taken long enough to make a dial or tick due.
  std::optional<Instant> turn(Instant now) {
    // One waiting handshake per turn, after whatever was queued: the
    // records of established sessions never wait behind a run of them.
    if (answer_next_handshake()) sh_->wake();
    now = Clock::now();
    if (next_dial_ && now >= *next_dial_) {
      next_dial_.reset();
      start_dial();
    }
    if (now >= next_tick_) {
      // A tick that fell behind is delayed, not repeated.
      next_tick_ = now + 1s;
      tick(now);
      // Trust is looked at on ticks 2, 4, 6 and so on, about every two seconds, which bounds how
      // long a removed device keeps its session when nobody asks for a recheck.
      if (++ticks_ % 2 == 0) recheck_trust();
    }
    retap();
    std::optional<Instant> due = next_tick_;
    if (next_dial_ && *next_dial_ < *due) due = next_dial_;
    return due;
  }

  asio::awaitable<void> finish() {
    // The sockets must still be open here, because the closing records travel over them. Shutting
    // down first would discard them.
    co_await close_sessions();
    shut_down();
  }

 private:
  void on_command(const HomeCommand& c) {
    switch (c.kind) {
      case HomeCommand::Kind::Redial:
        // A redial by hand starts the waiting times afresh. If a dial is already running, the new
        // start finds it and does nothing.
        backoff_.attempts = 0;
        backoff_.connected_since.reset();
        next_dial_ = Clock::now();
        break;
      case HomeCommand::Kind::Recheck:
        recheck_trust();
        break;
      case HomeCommand::Kind::DropDevice:
        end_device(c.device);
        break;
      case HomeCommand::Kind::SetAccepting:
        accepting_ = c.accepting;
        if (!accepting_) {
          // Waiting first messages are discarded with the sessions, so that none of them starts a
          // session after accepting was turned off and on again.
          for (auto& [ch, e] : channels_) e.pending.reset();
          waiting_inits_.clear();
          end_all_sessions();
        }
        break;
      case HomeCommand::Kind::Stop:
        sh_->stop_loop();
        break;
    }
  }

  // --- dialling --------------------------------------------------------
  void start_dial() {
    // One dial at a time: this is set from the start of a dial until its result, or until the tick
    // gives it up.
    if (dial_since_) return;
    std::uint64_t n = next_dial_number_++;
    dial_since_ = Clock::now();
    DialPlan plan{cfg_.connector, cfg_.authorizer, cfg_.relay, std::string(kHomePath), DialTarget{true, {}}, cfg_.dial};
    auto dial = dial_once(std::move(plan));
    // The result comes back as a queued item, so the sockets map is changed on the loop and not
    // from the dial's own task.
    sh_->post_result(std::move(dial), [n](DialResult r) { return Item(DialDone{n, std::move(r)}); });
  }

  void on_dial_done(DialDone d) {
    dial_since_.reset();
    if (auto* e = std::get_if<ConnectError>(&d.result)) {
      log::debug(kLog, "j8-connect home: dial failed error={}", e->text());
      // A permanent error ends the loop instead of scheduling a retry. The failed status published
      // here is kept by the shutdown, so its text remains readable.
      if (e->is_permanent()) {
        publish(HomeStatus{HomeStatus::Kind::Failed, 0, 0, 0, e->text()});
        sh_->stop_loop();
        return;
      }
      Instant now = Clock::now();
      next_dial_ = now + backoff_.next_delay();
      // When the relay answers 429 the wait is raised to the throttle time if backoff chose less.
      // A longer backoff stays as it is.
      if (e->kind() == ConnectError::Kind::RelayRefused && e->status() == 429 && *next_dial_ < now + kThrottled) {
        next_dial_ = now + kThrottled;
      }
      publish_current();
      return;
    }
    auto link = std::make_shared<FrameLink>(std::move(std::get<FrameLink>(d.result)));
    SocketEntry entry;
    entry.out = link->sender();
    entry.link = link;
    entry.slots = hand_over_slots(kFramesAhead);
    entry.opened = Clock::now();
    auto slots = entry.slots;
    // The socket is stored but not used for sending yet. It becomes current when its hello
    // arrives.
    sockets_[d.number] = std::move(entry);
    asio::co_spawn(sh_->strand(),  // the home loop's: a hand-over is a queue operation
                   forward_link_items(
                       link, d.number,
                       [sh = sh_](std::uint64_t id, LinkItem item) { sh->post(SocketItem{id, std::move(item)}); },
                       std::move(slots)),
                   asio::detached);
  }

  // --- records straight from the socket's reader -----------------------
  // The records of channels bound to a session go to its driver from the
  // reader of each socket whose frames are taken (record() would send them
  // so), without this task. Looked at after every item and turn, made again
  // when a binding or a socket changed.
  struct Tapped {
    // Keyed by the driver's serial and not the session id, so a session replaced under the same id
    // on the same channel still counts as a change and gets a new tap.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> bound;  // channel, driver serial
    std::vector<std::uint64_t> sockets;
    bool operator==(const Tapped&) const = default;
  };
  // The session is held weakly, so a tap left on a socket does not count as an owner of a driver
  // that the loop has let go.
  struct TapRoute {
    SessionHandle::Weak session;
    RouteSender route;
  };
  // Compares what the taps should cover with what they were built for and returns early when
  // nothing changed, which keeps it cheap enough to run after each item. On a change it builds one
  // new routing table that the sockets' taps share; a table in use is not edited.
  void retap() {
    Tapped now;
    for (auto& [ch, c] : channels_) {
      if (!c.session) continue;
      if (auto e = sessions_.find(*c.session); e != sessions_.end()) now.bound.emplace_back(ch, e->second.serial);
    }
    for (auto& [n, sk] : sockets_)
      if (current_ == n || sk.hello) now.sockets.push_back(n);
    if (now == tapped_) return;
    auto table = std::make_shared<std::map<std::uint32_t, TapRoute>>();
    for (auto& [ch, serial] : now.bound) {
      auto& e = sessions_[*channels_[ch].session];
      table->emplace(ch, TapRoute{e.handle.weak(), channel_route(ch)});
    }
    for (auto& [n, sk] : sockets_) {
      if (!sk.link) continue;
      // With no bound channel, or on a socket whose data is not accepted, the tap is taken off and
      // frames go through the loop.
      if (table->empty() || !std::binary_search(now.sockets.begin(), now.sockets.end(), n)) {
        sk.link->set_record_tap(nullptr);
        continue;
      }
      auto tap = std::make_shared<RecordTap>();
      tap->slots = sk.slots;
      // Returning false leaves the frame to the loop, so the bytes may be moved out only after the
      // last check has passed. Handshakes, resumes, control frames and records for unbound
      // channels take the loop's way.
      tap->take = [table, slots = sk.slots](Bytes& bytes) {
        HandOverTicket ticket(slots);
        auto f = read_frame(bytes);
        if (!f || static_cast<FrameKind>(f->kind) != FrameKind::Data) return false;
        auto m = decode_channel_message(f->payload);
        if (!m || m->type != MessageType::Record) return false;
        auto b = table->find(f->channel);
        if (b == table->end()) return false;
        auto h = b->second.session.lock();
        if (!h) return false;
        // Worked out before the move below, because both pointers refer to the buffer while it
        // still belongs to the reader.
        const auto offset = static_cast<std::size_t>(f->payload.data() - bytes.data());
        h.send(DeliverCmd{std::move(bytes), b->second.route, f->channel, offset, std::move(ticket)});
        return true;
      };
      sk.link->set_record_tap(std::move(tap));
    }
    tapped_ = std::move(now);
  }

  // --- relay sockets ---------------------------------------------------
  void handle_frame(std::uint64_t id, const Bytes& bytes) {
    auto s = sockets_.find(id);
    // A frame that was queued before its socket was dropped ends here.
    if (s == sockets_.end()) return;
    auto f = read_frame(bytes);
    if (!f || f->kind > 7) return;
    switch (static_cast<FrameKind>(f->kind)) {
      case FrameKind::Data:
        // Data counts from the current socket and from greeted ones, so a retiring socket can
        // still deliver what was on its way.
        if (current_ != id && !s->second.hello) return;
        handle_channel_message(f->channel, f->payload);
        break;
      case FrameKind::Open:
        open_channel(f->channel, f->payload);
        break;
      case FrameKind::Close:
        close_channel(f->channel);
        break;
      // The relay's greeting makes a socket usable. The higher or equal generation wins: with the
      // current socket at 5, a hello with 5 or 6 is adopted, while one with 4 leaves its socket as
      // a standby. A current socket without a hello counts as 0.
      case FrameKind::Hello: {
        auto h = parse_relay_hello(f->payload);
        if (!h || h->role != "home") return;
        log::debug(kLog, "j8-connect home: relay hello id={} gen={} channels={}", id, h->gen, h->channels);
        s->second.hello = *h;
        std::uint64_t current_gen = 0;
        if (current_) {
          auto c = sockets_.find(*current_);
          if (c != sockets_.end() && c->second.hello) current_gen = c->second.hello->gen;
        }
        if (!current_ || h->gen >= current_gen) adopt_socket(id);
        break;
      }
      case FrameKind::Superseded:
        log::debug(kLog, "j8-connect home: relay says a newer home socket took over id={}", id);
        break;
      case FrameKind::Error:
        log::debug(kLog, "j8-connect home: relay error frame err={}", parse_relay_error(f->payload));
        break;
      default:
        break;
    }
  }

  // The payload is the peer's address on a direct link and the device id through a relay. An
  // address that does not parse leaves the peer unknown but still opens the channel.
  void open_channel(std::uint32_t ch, ByteView payload) {
    if (channels_.size() >= kMaxChannels) return;
    std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::optional<std::string> device;
    std::optional<asio::ip::address> peer;
    if (direct_) {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(text, ec);
      if (!ec) peer = a;
    } else {
      // The relay authenticated the dialling device; invalid UTF-8 is not
      // looked at further, the id is only compared.
      device = text.substr(0, 64);
    }
    auto it = channels_.find(ch);
    if (it != channels_.end()) {
      // A channel announced again after a change of socket is marked as living. Its session,
      // device and budget stay, so a reconnect needs no new handshake.
      it->second.generation = generation_;
      if (peer) it->second.peer = peer;
      return;
    }
    ChannelEntry e;
    e.device = device;
    e.peer = peer;
    e.generation = generation_;
    channels_[ch] = std::move(e);
  }

  // Makes a greeted socket the one that frames leave by. Routes point at the shared slot and not
  // at a socket, so those handed to drivers earlier use the new socket without being rebuilt.
  void adopt_socket(std::uint64_t id) {
    Instant now = Clock::now();
    auto previous = current_;
    current_ = id;
    {
      std::unique_lock lock(slot_->m);
      slot_->out = sockets_[id].out;
    }
    if (previous && *previous != id) {
      auto p = sockets_.find(*previous);
      // The old socket stays for a while so that frames still arriving on it are handled, while
      // new ones go out on the other.
      if (p != sockets_.end()) p->second.retire = now + kRetireAfter;
    }
    // A new generation makes the known channels stale until the relay announces them again. The
    // sweep that removes the rest waits from the time noted here.
    ++generation_;
    adopted_at_ = now;
    swept_ = false;
    backoff_.connected_since = now;
    publish_current();
    // Records handed to the previous socket may not have reached the relay, so the drivers are
    // told to send again on the new one.
    for (auto& [sid, s] : sessions_) s.handle.send(ResendCmd{});
  }

  // Closes a socket and forgets it. When it was the current one the slot is emptied, after which
  // sends fail until another socket is adopted. Planning a new dial is left to the caller.
  void drop_socket(std::uint64_t id) {
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    it->second.link->close();
    it->second.slots->close();  // its reader ends
    sockets_.erase(it);
    if (current_ == id) {
      current_.reset();
      std::unique_lock lock(slot_->m);
      slot_->out.reset();
    }
  }

  void on_socket_closed(std::uint64_t id, const LinkClose& why) {
    // The loop may have dropped the socket itself. The close that follows is then no news and must
    // not start another dial.
    if (!sockets_.contains(id)) return;
    log::debug(kLog, "j8-connect home: socket closed id={} code={} reason={}", id, why.code, why.text);
    bool was_current = current_ == id;
    drop_socket(id);
    // With these two codes the home does not dial again: it reports the failure and stops, even if
    // a standby exists.
    if (why.code == 4401 || why.code == 4403) {
      publish(HomeStatus{HomeStatus::Kind::Failed, 0, 0, 0,
                         fmt::format("relay closed the home socket: {} ({})", why.text, why.code)});
      sh_->stop_loop();
      return;
    }
    if (!was_current) return;
    std::optional<std::uint64_t> standby;
    // Dial numbers grow, so the highest number is the newest greeted socket. With sockets 3 and 7
    // greeted, 7 takes over and no dial is needed.
    for (auto& [n, s] : sockets_) {
      if (s.hello && (!standby || n > *standby)) standby = n;
    }
    if (standby) {
      adopt_socket(*standby);
      return;
    }
    backoff_.attempts = 1;
    backoff_.connected_since.reset();
    // A lost connection is dialled again soon, within a quarter of a second: a fraction of 0.4
    // waits 100 ms. If that dial fails, the usual backoff follows.
    next_dial_ = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(random_fraction() * 250));
    publish(HomeStatus{HomeStatus::Kind::Connecting, 1, 0, 0, {}});
  }

  // The result of the send is dropped. Without a current socket, or when its queue refuses the
  // frame, the frame is lost.
  void send_frame(std::uint32_t ch, FrameKind kind, ByteView payload) { slot_->send(encode_frame(ch, kind, payload)); }

  RouteSender channel_route(std::uint32_t ch) {
    // A kept record goes out where it lies, shared with its keeper.
    return make_route_sender([slot = slot_, ch](const RouteMessage& m) { return slot->send(data_frame(ch, m)); });
  }

  // --- the tick --------------------------------------------------------
  void tick(Instant now) {
    std::vector<std::uint64_t> retired;
    for (auto& [n, s] : sockets_) {
      if (s.retire && now >= *s.retire) retired.push_back(n);
    }
    for (auto n : retired) drop_socket(n);
    // Runs once per adopted socket. The wait gives the relay time to announce the channels that
    // still exist; what remains on an older generation has closed unnoticed, and its session
    // begins its resume window.
    if (!swept_ && current_ && now - adopted_at_ > kSweepAfter) {
      swept_ = true;
      std::vector<std::uint32_t> stale;
      for (auto& [ch, c] : channels_) {
        if (c.generation != generation_) stale.push_back(ch);
      }
      for (auto ch : stale) close_channel(ch);
    }
    std::vector<std::uint64_t> silent;
    for (auto& [n, s] : sockets_) {
      // A connection that opened but was not greeted in time is given up and dialled again after
      // backoff.
      if (!s.hello && now - s.opened > kHelloWithin) silent.push_back(n);
    }
    for (auto n : silent) {
      drop_socket(n);
      next_dial_ = now + backoff_.next_delay();
    }
    // Guards against a dial that reports nothing: with a connect timeout of 10 s it is given up
    // after 15 s. Clearing the mark is what allows the next dial to start.
    if (dial_since_ && now - *dial_since_ > cfg_.dial.connect_timeout + 5s) {
      dial_since_.reset();
      next_dial_ = now + backoff_.next_delay();
    }
    // Sessions without a channel past the resume window, and old answers.
    std::vector<SessionId> expired;
    for (auto& [id, s] : sessions_) {
      // Sessions with a channel do not expire here, however old they are.
      if (!s.attached && now - s.since > cfg_.resume_window) expired.push_back(id);
    }
    for (auto& id : expired) remove_session(id, 0);
    if (!expired.empty()) publish_current();
    // Past this age a repeated first message is no longer answered from the cache and goes through
    // the full checks like a new one.
    std::erase_if(answers_, [&](const auto& a) { return now - a.second.at >= kAnswerLife; });
  }

  // --- admission -------------------------------------------------------
  void handle_channel_message(std::uint32_t ch, ByteView msg) {
    auto m = decode_channel_message(msg);
    if (!m) return;
    switch (m->type) {
      case MessageType::HandshakeInit:
        answer_handshake(ch, std::get<HandshakeMsg>(m->body).noise);
        break;
      case MessageType::Resume:
        resume(ch, std::get<ResumeMsg>(m->body).session_id, msg);
        break;
      case MessageType::Record:
        record(ch, msg);
        break;
      default:
        break;
    }
  }

  // The cheap steps of a HandshakeInit, at once: a repeat is answered from
  // the cache; a new first message takes a token of the channel's budget
  // (without one it is dropped, as a lost message that the device repeats)
  // and waits for its turn, one per channel.
  void answer_handshake(std::uint32_t ch, ByteView noise) {
    if (!accepting_) return;
    auto c = channels_.find(ch);
    if (c == channels_.end()) return;
    // The digest of the whole first message identifies it, both among the cached answers and when
    // a copy of the waiting message comes in.
    auto digest = j8::crypto::sha256(noise);
    if (answer_from_cache(ch, digest)) return;
    auto& e = c->second;
    if (e.pending && e.pending->digest == digest) {
      // Capped at four, so a burst of ten copies leads to at most five answers, the first
      // included.
      e.pending->repeats = std::min(e.pending->repeats + 1, 4u);
      return;
    }
    if (!e.spend_handshake_token(Clock::now())) {
      if (!e.over_budget) {
        e.over_budget = true;
        log::debug(kLog, "j8-connect home: a channel sends handshakes beyond its budget; dropping them ch={}", ch);
      }
      return;
    }
    // A different first message on the same channel takes the place of the one waiting. The set
    // holds the channel once, so it gains no extra turn.
    e.pending = PendingInit{digest, Bytes(noise.begin(), noise.end())};
    waiting_inits_.insert(ch);
  }

  // True when the first message was answered before (again when on `ch`).
  bool answer_from_cache(std::uint32_t ch, const j8::crypto::Digest32& digest) {
    auto a = answers_.find(digest);
    if (a == answers_.end()) return false;
    // A copy on another channel gets no answer but still counts as handled, so it reaches neither
    // the budget nor the responder.
    if (a->second.channel == ch) {
      send_frame(ch, FrameKind::Data, encode_channel_message(MessageType::HandshakeResponse, a->second.response));
    }
    return true;
  }

  // Runs the responder on the waiting first message of the next channel
  // after the last one served; true when more wait.
  bool answer_next_handshake() {
    while (!waiting_inits_.empty()) {
      auto next = waiting_inits_.upper_bound(last_served_);
      if (next == waiting_inits_.end()) next = waiting_inits_.begin();
      const std::uint32_t ch = *next;
      waiting_inits_.erase(next);
      last_served_ = ch;
      auto c = channels_.find(ch);
      if (c == channels_.end() || !c->second.pending) continue;
      PendingInit p = std::move(*c->second.pending);
      c->second.pending.reset();
      if (!accepting_ || answer_from_cache(ch, p.digest)) continue;
      respond(ch, p.digest, p.noise);
      for (unsigned i = 0; i < p.repeats; ++i) {
        // A refused handshake leaves no cached answer, so its copies are passed over together.
        if (!answer_from_cache(ch, p.digest)) break;
      }
      break;
    }
    return !waiting_inits_.empty();
  }

  // Checks a first message and, if it holds, builds the session. The order matters: identity
  // first, then the replay guard, then the limits, so a message that is refused evicts no session.
  // Nothing is bound to the channel before the end.
  void respond(std::uint32_t ch, const j8::crypto::Digest32& digest, ByteView noise) {
    auto c = channels_.find(ch);
    if (c == channels_.end()) return;
    std::optional<std::string> channel_device = c->second.device;
    ResponderResult r;
    try {
      auto prologue = connect_prologue(cfg_.account_id, cfg_.device_id);
      auto roster = cfg_.roster;
      r = respond_handshake(cfg_.private_key, prologue, cfg_.device_id, noise,
                            [roster](const Key32& k) -> std::optional<std::string> {
                              if (!roster) return std::nullopt;
                              return roster->device_of_key(k);
                            });
    } catch (const ConnectError& e) {
      if (e.kind() == ConnectError::Kind::VersionMismatch) {
        log::warn(kLog,
                  "j8-connect home: a device speaks another R8 Aririre protocol version; it needs the same J8 update "
                  "as this machine theirs={} ours={}",
                  e.theirs(), e.ours());
        send_frame(ch, FrameKind::Data, encode_version_message(kProtocolVersion));
      } else {
        log::info(kLog, "j8-connect home: handshake refused error={}", e.text());
      }
      return;
    }
    // Two sources must agree through a relay: the device named when the channel opened, and the
    // owner of the key in the handshake.
    if (channel_device && *channel_device != r.initiator_device_id) {
      log::warn(kLog, "j8-connect home: the channel belongs to a different device than the Noise static key; refused");
      return;
    }
    if (!channel_device && !direct_) return;
    if (!guard_.admit(r.initiator_device_id, r.stamp)) {
      log::info(kLog, "j8-connect home: replayed or stale handshake refused device={}", r.initiator_device_id);
      return;
    }
    Instant now = Clock::now();
    if (auto old = sessions_.find(r.session_id); old != sessions_.end()) {
      // Session ids travel in plain text: only the device whose session it
      // is may replace it with a new handshake.
      if (old->second.device != r.initiator_device_id) {
        log::warn(kLog, "j8-connect home: a handshake names another device's session id; refused device={}",
                  r.initiator_device_id);
        return;
      }
      remove_session(r.session_id, 0);
    } else {
      // Room is made only for an additional session. A replacement has just freed its own place,
      // so evicting another would cost a session for nothing.
      make_room(r.initiator_device_id);
    }
    // The response goes out before the driver exists, so no record of the new session can get
    // ahead of it on this channel.
    auto route = channel_route(ch);
    (*route)(encode_channel_message(MessageType::HandshakeResponse, r.response));
    // The cache stays within its limit by giving up the oldest answer, found by a walk over the
    // entries.
    if (answers_.size() >= kMaxCachedAnswers) {
      auto oldest = answers_.begin();
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->second.at < oldest->second.at) oldest = it;
      }
      answers_.erase(oldest);
    }
    answers_[digest] = CachedAnswer{ch, r.response, now};

    auto [drv, mx] = duplex_pipe(kSessionPipeBuffer);
    auto inbound = std::make_shared<j8::async::Channel<MuxStream>>(cfg_.queue_depth);
    // The driver and the multiplexer on strands of their own: each fills
    // or empties the pipe between them while the other goes on.
    const auto session_ex = j8::async::own_strand(sh_->executor());  // the driver's
    MuxHandle mux = spawn_mux(j8::async::own_strand(sh_->executor()), std::move(mx), true, inbound);
    auto peer = std::make_shared<PeerRecord>();
    peer->address = c->second.peer;
    asio::co_spawn(sh_->executor(), forward_session_streams(inbound, streams_, r.initiator_device_id, r.session_id, peer),
                   asio::detached);
    auto events = std::make_shared<j8::async::Channel<SessionEvent>>(0);
    // Identifies this driver in its events. A driver that was replaced under the same session id
    // has another number, and its late events are ignored.
    const std::uint64_t serial = next_serial_++;
    asio::co_spawn(sh_->strand(), forward_driver_events(events, serial, sh_), asio::detached);
    SessionEntry s;
    s.serial = serial;
    s.device = r.initiator_device_id;
    s.channel = ch;
    s.since = now;
    s.attached = true;
    s.peer_key = r.initiator_static;
    s.peer = peer;
    s.mux = std::move(mux);
    s.handle = spawn_session_driver(session_ex, RecordSession(SessionRole::Machine, r.initiator_device_id, r.keys, now),
                                    std::move(drv), route, ch, events, counters_);
    sessions_[r.session_id] = std::move(s);
    // From here records on the channel belong to this session. The tap is rebuilt with the new
    // binding before the loop goes on.
    c->second.session = r.session_id;
    // On a direct link the handshake is what reveals the device. The empty field makes sure that
    // Ready is sent once per channel.
    if (direct_ && !c->second.device) {
      c->second.device = r.initiator_device_id;
      send_frame(ch, FrameKind::Ready, {});
    }
    log::debug(kLog, "j8-connect home: session started device={} session={}", r.initiator_device_id,
               hex8(r.session_id));
    publish_current();
  }

  // Ends the oldest session of the device at its limit, else of all at the
  // total limit.
  void make_room(const std::string& device) {
    std::size_t of_device = 0;
    for (auto& [id, s] : sessions_) of_device += s.device == device;
    bool device_full = of_device >= cfg_.device_session_limit;
    if (!device_full && sessions_.size() < cfg_.session_limit) return;
    std::optional<SessionId> oldest;
    Instant oldest_since{};
    for (auto& [id, s] : sessions_) {
      if (device_full && s.device != device) continue;
      if (!oldest || s.since < oldest_since) {
        oldest = id;
        oldest_since = s.since;
      }
    }
    if (!oldest) return;
    log::info(kLog, "j8-connect home: session limit reached, evicting the oldest session device={}",
              sessions_[*oldest].device);
    remove_session(*oldest, kCloseEvicted);
  }

  // Hands a resume request to the session's driver, which decides on it. The loop checks only that
  // the session exists and that a known device on the channel owns it.
  void resume(std::uint32_t ch, const SessionId& id, ByteView msg) {
    log::debug(kLog, "j8-connect home: resume request ch={}", ch);
    auto c = channels_.find(ch);
    if (c == channels_.end()) return;
    auto s = sessions_.find(id);
    if (s == sessions_.end()) {
      // The device is told that the session is gone instead of being left without an answer.
      send_frame(ch, FrameKind::Data, encode_unknown_session(id));
      return;
    }
    if (c->second.device) {
      if (*c->second.device != s->second.device) return;
    } else if (!direct_) {
      return;
    }
    s->second.handle.send(delivery(msg, ch));
    // Through a relay the channel's device was checked above, so it is bound at once. A direct
    // channel waits until the driver reports the route as up.
    if (!direct_) c->second.session = id;
  }

  // A channel message for a session's driver: the frame being handled moves
  // in whole with its hand-over ticket when the message lies in it.
  DeliverCmd delivery(ByteView msg, std::uint32_t ch) {
    if (in_hand_) {
      Bytes& frame = *in_hand_->frame;
      // The message must reach exactly to the end of the frame, since the driver gets a start
      // offset and no length. In a frame of 100 bytes a message of 95 has offset 5; one that ends
      // earlier is copied below.
      if (msg.data() >= frame.data() && msg.data() + msg.size() == frame.data() + frame.size()) {
        const auto offset = static_cast<std::size_t>(msg.data() - frame.data());
        DeliverCmd d{std::move(frame), channel_route(ch), ch, offset, std::move(*in_hand_->ticket)};
        // The frame and ticket are gone now, so a further delivery from the same call must take
        // the copying way.
        in_hand_.reset();
        return d;
      }
    }
    return DeliverCmd{Bytes(msg.begin(), msg.end()), channel_route(ch), ch, 0, HandOverTicket()};
  }

  // A record on a bound channel goes to its driver. On an unbound one it cannot be read, so the
  // device is asked to name its session.
  void record(std::uint32_t ch, ByteView msg) {
    auto c = channels_.find(ch);
    if (c == channels_.end()) return;
    if (c->second.session) {
      auto s = sessions_.find(*c->second.session);
      if (s == sessions_.end()) return;
      s->second.handle.send(delivery(msg, ch));
      return;
    }
    Instant now = Clock::now();
    // One request per gap and channel, so a stream of unreadable records does not cause an equal
    // stream of requests.
    if (!c->second.last_resume_request || now - *c->second.last_resume_request > kResumeRequestGap) {
      c->second.last_resume_request = now;
      send_frame(ch, FrameKind::Data, encode_resume_request());
    }
  }

  void on_session_event(std::uint64_t serial, const SessionEvent& e) {
    // A session no longer in the map passes this test: its driver may still report an end, or a
    // channel that has to be closed.
    if (auto s = sessions_.find(e.session_id); s != sessions_.end() && s->second.serial != serial) return;
    if (e.is_ended()) {
      auto s = sessions_.find(e.session_id);
      if (s != sessions_.end()) {
        log::debug(kLog, "j8-connect home: session ended device={} why={}", s->second.device,
                   session_end_name(static_cast<SessionEnd>(e.tag)));
        // Erased without a shutdown command, as the driver has already ended. Other removals go
        // the opposite way and tell the driver first.
        sessions_.erase(s);
      }
      unbind(e.session_id);
      publish_current();
      return;
    }
    // The remaining events carry a channel number in their value.
    auto ch = static_cast<std::uint32_t>(e.value);
    if (e.tag == SessionEvent::Tag::RouteUp) {
      auto s = sessions_.find(e.session_id);
      auto c = channels_.find(ch);
      if (s != sessions_.end() && c == channels_.end()) {
        // The channel closed between the resume and the driver taking it
        // (a direct channel is bound only now): no Close will come for it
        // any more, so the session leaves it at once and its resume window
        // runs.
        log::debug(kLog, "j8-connect home: session moved onto a closed channel device={} ch={}", s->second.device, ch);
        detach(s->second, ch);
        return;
      }
      if (s != sessions_.end()) {
        s->second.attached = true;
        // The session has moved here. Its former channel may still name it until that one closes,
        // so the closing code compares this number first.
        s->second.channel = ch;
        if (direct_ && c != channels_.end() && c->second.peer) {
          // The stream forwarder reads this address from outside the loop's strand, so the change
          // is made under the lock.
          std::lock_guard lock(s->second.peer->m);
          s->second.peer->address = c->second.peer;
        }
      }
      if (c != channels_.end()) {
        c->second.session = e.session_id;
        if (direct_ && !c->second.device && s != sessions_.end()) {
          c->second.device = s->second.device;
          send_frame(ch, FrameKind::Ready, {});
        }
      }
      return;
    }
    // Retired or silent: the route is given up.
    send_frame(ch, FrameKind::Close, {});
    if (channels_.contains(ch)) {
      close_channel(ch);
    } else if (auto s = sessions_.find(e.session_id); s != sessions_.end() && s->second.channel == ch) {
      // A route whose channel is gone already: without this the session
      // would stay attached to nothing and never reach its resume window.
      detach(s->second, ch);
    }
  }

  // The session loses its route `ch`; its resume window starts now.
  void detach(SessionEntry& s, std::uint32_t ch) {
    s.handle.send(DetachCmd{ch});
    s.channel.reset();
    s.attached = false;
    s.since = Clock::now();
  }

  // Forgets a channel and starts the resume window of a session that used it. The session itself
  // stays, and another channel can take it up.
  void close_channel(std::uint32_t ch) {
    auto c = channels_.find(ch);
    if (c == channels_.end()) return;
    // Copied out because the entry that holds it is erased on the next line.
    auto bound = c->second.session;
    channels_.erase(c);
    waiting_inits_.erase(ch);
    if (!bound) return;
    auto s = sessions_.find(*bound);
    if (s == sessions_.end()) return;
    s->second.handle.send(DetachCmd{ch});
    // A session that has already moved to another channel stays attached; only the driver learns
    // that the old route is gone.
    if (s->second.channel == ch) {
      s->second.channel.reset();
      s->second.attached = false;
      s->second.since = Clock::now();
    }
  }

  void unbind(const SessionId& id) {
    for (auto& [ch, c] : channels_) {
      if (c.session == id) c.session.reset();
    }
  }

  // Tells the driver to end with the given code and forgets the session at once. Publishing the
  // new count is left to the caller. The id must not refer into the session's own map entry,
  // because it is used again after the erase.
  void remove_session(const SessionId& id, std::uint64_t code) {
    auto s = sessions_.find(id);
    if (s == sessions_.end()) return;
    s->second.handle.send(ShutdownCmd{code});
    sessions_.erase(s);
    unbind(id);
  }

  void recheck_trust() {
    std::vector<SessionId> gone;
    for (auto& [id, s] : sessions_) {
      // Without a roster no device has a key, so a check then ends the sessions that exist.
      std::optional<Key32> key = cfg_.roster ? cfg_.roster->static_key(s.device) : std::nullopt;
      if (!key || *key != s.peer_key) gone.push_back(id);
    }
    for (auto& id : gone) {
      // Logged before the removal, while the entry still exists; looking it up afterwards with
      // this operator would create an empty one.
      log::info(kLog, "j8-connect home: device no longer trusted, ending its session device={}", sessions_[id].device);
      remove_session(id, kCloseNotApproved);
    }
    if (!gone.empty()) publish_current();
  }

  // Ends a device's sessions with a closing code and then its channels. Sessions go first, while
  // their channels can still carry the closing record. A direct channel whose device is not known
  // yet does not match and stays open.
  void end_device(const std::string& device) {
    std::vector<SessionId> gone;
    for (auto& [id, s] : sessions_) {
      if (s.device == device) gone.push_back(id);
    }
    for (auto& id : gone) {
      log::info(kLog, "j8-connect home: ending the sessions of a dropped device device={}", device);
      remove_session(id, kCloseNotApproved);
    }
    std::vector<std::uint32_t> chans;
    for (auto& [ch, c] : channels_) {
      if (c.device == device) chans.push_back(ch);
    }
    for (auto ch : chans) {
      send_frame(ch, FrameKind::Close, {});
      close_channel(ch);
    }
    publish_current();
  }

  void end_all_sessions() {
    for (auto& [id, s] : sessions_) s.handle.send(ShutdownCmd{kCloseNotApproved});
    sessions_.clear();
    // The channels stay open without a session, so a record that still arrives on one is answered
    // with a resume request.
    for (auto& [ch, c] : channels_) c.session.reset();
    publish_current();
  }

  // --- status and the end ----------------------------------------------
  void publish(HomeStatus s) {
    // Stored before the status goes out, so someone woken by the status reads a count that fits
    // it.
    sh_->sessions.store(sessions_.size());
    status_->publish(std::move(s));
  }
  void publish_current() {
    if (current_) {
      publish(HomeStatus{HomeStatus::Kind::Up, 0, generation_, sessions_.size(), {}});
    } else {
      publish(HomeStatus{HomeStatus::Kind::Connecting, backoff_.attempts, 0, 0, {}});
    }
  }

  // A device learns that its session ended only from the SessionClose
  // record; were the relay sockets closed first, it would keep the dead
  // session and try to resume it after this machine came back. So the
  // records leave before the sockets close, within a short bound.
  asio::awaitable<void> close_sessions() {
    // Waits by serial and not by session id, since the serial is what tells one driver's end from
    // another's.
    std::set<std::uint64_t> open;
    for (auto& [id, s] : sessions_) {
      s.handle.send(ShutdownCmd{kCloseNotApproved});
      open.insert(s.serial);
    }
    sessions_.clear();
    for (auto& [ch, c] : channels_) c.session.reset();
    if (open.empty()) co_return;
    // One deadline covers both waits below, so slow drivers leave less time for the sockets.
    const Instant until = Clock::now() + kCloseFlush;
    while (!open.empty() && Clock::now() < until) {
      co_await sh_->wait_until(until);
      // Only the drivers' ends matter now; the rest goes with the socket.
      while (auto item = sh_->take()) {
        auto* e = std::get_if<SessionItem>(&*item);
        if (e && e->event.is_ended()) open.erase(e->serial);
      }
    }
    // A driver's end means that its closing record was handed over, not that it was sent. The
    // outbound queues are therefore polled every 10 ms until they are empty or the deadline
    // passes.
    auto queued = [this] {
      for (auto& [n, s] : sockets_) {
        if (s.out && s.out->queue->size() > 0) return true;
      }
      return false;
    };
    while (queued() && Clock::now() < until) co_await j8::async::sleep_for(10ms);
  }

  // The final, immediate cleanup. The sessions were usually cleared by the step before; what is
  // left is told to close without a wait.
  void shut_down() {
    for (auto& [id, s] : sessions_) s.handle.send(ShutdownCmd{kCloseNotApproved});
    sessions_.clear();
    for (auto& [ch, c] : channels_) c.session.reset();
    std::vector<std::uint64_t> all;
    for (auto& [n, s] : sockets_) all.push_back(n);
    for (auto n : all) drop_socket(n);
    sh_->sessions.store(0);
    // A failure stays visible after the loop has ended, so a caller can tell it from a requested
    // stop.
    if (status_->get().kind != HomeStatus::Kind::Failed) status_->publish(HomeStatus{HomeStatus::Kind::Stopped, 0, 0, 0, {}});
    // Wakes a caller waiting in accept, which then gets an empty result.
    streams_->close();
  }

  std::shared_ptr<HomeSocket::Shared> sh_;
  HomeConfig cfg_;
  std::shared_ptr<Watch<HomeStatus>> status_;
  std::shared_ptr<j8::async::Channel<InboundStream>> streams_;
  std::shared_ptr<SessionCounters> counters_;
  std::uint64_t next_serial_ = 1;  // of session drivers
  std::shared_ptr<SenderSlot> slot_ = std::make_shared<SenderSlot>();
  // The frame being handled and its hand-over ticket, while it is.
  struct InHand {
    Bytes* frame;
    HandOverTicket* ticket;
  };
  // Set only while a frame is handled; its pointers refer to locals of that call.
  std::optional<InHand> in_hand_;
  bool direct_ = false;

  // A key into the sockets map, changed together with the sender slot. When it is empty the slot
  // is empty too.
  std::optional<std::uint64_t> current_;
  Tapped tapped_;  // what the sockets' taps were made for
  Instant adopted_at_{};
  Backoff backoff_;
  std::optional<Instant> dial_since_;
  // Empty when no dial is planned, as during a running dial or while a socket is up.
  std::optional<Instant> next_dial_;
  std::uint64_t next_dial_number_ = 1;
  // Counts adoptions by this process and is what the published status shows. The generation in the
  // relay's hello is a separate number.
  std::uint64_t generation_ = 0;
  std::map<std::uint64_t, SocketEntry> sockets_;
  std::map<std::uint32_t, ChannelEntry> channels_;
  std::map<SessionId, SessionEntry> sessions_;
  std::map<j8::crypto::Digest32, CachedAnswer> answers_;
  // Channels whose first message waits, served in turn from after the last.
  std::set<std::uint32_t> waiting_inits_;
  std::uint32_t last_served_ = 0;
  ReplayGuard guard_;
  bool accepting_ = true;
  Instant next_tick_{};
  std::uint64_t ticks_ = 0;
  // True at the start so that nothing is swept before a first socket was adopted.
  bool swept_ = true;
};

}  // namespace

// Trailing slashes are cut from the relay, so "host//" becomes "host". Fields not named here keep
// their defaults.
HomeConfig HomeConfig::make(std::string relay, std::string account_id, std::string device_id, Key32 private_key,
                            std::shared_ptr<const RosterLookup> roster, std::shared_ptr<DialAuthorizer> authorizer) {
  HomeConfig c;
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  c.relay = std::move(relay);
  c.account_id = std::move(account_id);
  c.device_id = std::move(device_id);
  c.private_key = private_key;
  c.roster = std::move(roster);
  c.authorizer = std::move(authorizer);
  return c;
}

HomeConfig HomeConfig::direct(std::string account_id, std::string device_id, Key32 private_key,
                              std::shared_ptr<const RosterLookup> roster, std::shared_ptr<RelayConnector> connector) {
  HomeConfig c = make("direct://", std::move(account_id), std::move(device_id), private_key, std::move(roster), nullptr);
  // Set again because the slash trimming has turned the value into "direct:".
  c.relay = "direct://";
  c.connector = std::move(connector);
  return c;
}

Backoff HomeConfig::backoff() const { return Backoff{std::nullopt, backoff_base, backoff_cap, backoff_reset, 0}; }

std::string HomeStatus::describe() const {
  switch (kind) {
    case Kind::Connecting:
      return fmt::format("connecting (attempt {})", attempt);
    case Kind::Up:
      return fmt::format("up (generation {}, {} sessions)", generation, sessions);
    case Kind::Failed:
      return "failed: " + text;
    case Kind::Stopped:
      return "stopped";
  }
  // Reached only with a value outside the enumeration.
  return "";
}

// Builds the parts that the handle and the loop share, then starts the loop. The state holds those
// parts but not the handle itself, so dropping the last handle can still run its destructor and
// stop the loop.
std::shared_ptr<HomeSocket> HomeSocket::spawn(asio::any_io_executor ex, HomeConfig config) {
  std::shared_ptr<HomeSocket> h(new HomeSocket());
  h->shared_ = std::make_shared<Shared>(ex);
  h->status_ = std::make_shared<Watch<HomeStatus>>(HomeStatus{});
  h->counters_ = std::make_shared<SessionCounters>();
  h->streams_ = std::make_shared<j8::async::Channel<InboundStream>>(config.queue_depth);
  auto state = std::make_shared<HomeState>(h->shared_, std::move(config), h->status_, h->streams_, h->counters_);
  h->shared_->start(std::move(state), [](const std::exception& e) {
    log::warn(kLog, "j8-connect home: the home loop failed: {}", e.what());
  });
  return h;
}

HomeSocket::~HomeSocket() {
  // The last handle gone: the command queue closes, which stops the loop.
  send(HomeCommand{HomeCommand::Kind::Stop, {}, true});
}

// Gives the next stream from any session, or an empty result once the loop has shut down and the
// queue is drained.
asio::awaitable<std::optional<InboundStream>> HomeSocket::accept() { co_return co_await streams_->receive(); }

asio::awaitable<void> HomeSocket::stop() {
  // A copy held by this coroutine, so the loop's object outlives the wait even if the handle is
  // destroyed meanwhile.
  auto sh = shared_;
  co_await sh->stop(kStopWait);
}

// Posts and returns. The command takes effect when the loop reaches it, so a caller sees the
// outcome through the status and not on return.
void HomeSocket::send(HomeCommand c) { shared_->post(std::move(c)); }
void HomeSocket::redial() { send(HomeCommand{HomeCommand::Kind::Redial, {}, true}); }
void HomeSocket::recheck() { send(HomeCommand{HomeCommand::Kind::Recheck, {}, true}); }
void HomeSocket::drop_device(std::string device_id) {
  send(HomeCommand{HomeCommand::Kind::DropDevice, std::move(device_id), true});
}
void HomeSocket::set_accepting(bool accepting) {
  send(HomeCommand{HomeCommand::Kind::SetAccepting, {}, accepting});
}
// The count as of the last published status, which may trail the loop for a moment.
std::size_t HomeSocket::session_count() const { return shared_->sessions.load(); }

}  // namespace j8::connect
