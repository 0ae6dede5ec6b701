/*
 * Keeps one session with a machine running over sockets dialled through a relay, and opens
 * multiplexed streams on it. Dial results, socket frames and closes, session events and nudges
 * become items of one queue that ClientState handles in turn, while turn() does what falls due by
 * the clock. A dialled socket waits for the relay's Hello; it then carries a handshake if there is
 * no session, or is offered to the running session as another route, so the session can outlive a
 * socket. The session driver and the multiplexer exchange bytes through a duplex pipe. Status and
 * the current session are published through watches, and open_stream waits on the latter. When the
 * client stops, the session is closed before the sockets.
 */
#include "remote/shared/j8-connect/client.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/actor.hpp"
#include "base/async/time.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/dial_authorizer.hpp"
#include "remote/shared/j8-connect/dialling.hpp"
#include "remote/shared/j8-connect/handshake.hpp"
#include "remote/shared/j8-connect/record_layer.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

namespace j8::connect {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "j8_connect::client";
using Instant = Clock::time_point;
using namespace std::chrono_literals;

ClientStatus status_of(ClientStatus::Kind kind, std::uint32_t attempt = 0) {
  ClientStatus s;
  s.kind = kind;
  s.attempt = attempt;
  return s;
}

struct Nudge {};
// The number given by start_dial; it tells a late result from that of the dial now in flight, and
// becomes the socket's id in sockets_ when the dial succeeds.
struct DialDone {
  std::uint64_t number = 0;
  DialResult result;
};
struct LinkEvent {
  std::uint64_t socket = 0;
  LinkItem item;
};
using Item = std::variant<Nudge, DialDone, LinkEvent, SessionEvent>;

}  // namespace

struct ConnectClient::Shared : j8::async::Actor<Item> {
  using Actor::Actor;
};

namespace {

// Takes and drops whatever arrives until the channel yields nothing more.
asio::awaitable<void> drop_machine_streams(std::shared_ptr<j8::async::Channel<MuxStream>> in) {
  // The machine cannot open streams to a device.
  while (auto s = co_await in->receive()) {
  }
}

// Hello takes a socket from AwaitingHello to Handshaking when there is no session, or to Offered
// when there is one. The handshake's answer or the driver's RouteUp makes it Live. Another Hello
// starts a socket over, and the end of a session puts the open sockets back into Handshaking.
enum class SocketState : std::uint8_t { AwaitingHello, Handshaking, Offered, Live };

struct SocketEntry {
  std::shared_ptr<FrameLink> link;
  std::shared_ptr<OutboundSender> out;
  SocketState state = SocketState::AwaitingHello;
  // Given by the relay's Hello; until then nothing can be addressed, so send_pending and offer do
  // nothing.
  std::optional<std::uint32_t> channel;
  std::optional<InitiatorState> handshake;
  Bytes pending;  // the HandshakeInit message, for resends
  RouteSender route;  // see route_of
  // step_start is what the step timeout counts from, last_send what the resend interval counts
  // from. A resend moves only the second, so resending cannot postpone the timeout.
  Instant step_start{}, last_send{};
  // Its frames handed to the loop and not yet handled (a record: not yet
  // taken by the session's driver); closed with the entry, which ends its
  // forwarder.
  HandOverSlots slots;

  SocketEntry() = default;
  SocketEntry(SocketEntry&&) noexcept = default;
  SocketEntry& operator=(SocketEntry&&) noexcept = default;
  ~SocketEntry() {
    if (slots) slots->close();
  }
};

class ClientState {
 public:
  ClientState(std::shared_ptr<ConnectClient::Shared> sh, ClientConfig cfg, std::shared_ptr<Watch<ClientStatus>> status,
              std::shared_ptr<Watch<SessionSlot>> session, std::shared_ptr<SessionCounters> counters)
      : sh_(std::move(sh)), cfg_(std::move(cfg)), status_(std::move(status)), session_watch_(std::move(session)),
        counters_(std::move(counters)), session_events_(std::make_shared<j8::async::Channel<SessionEvent>>(0)) {
    backoff_ = cfg_.backoff();
    // The callback holds the shared actor, not this object, so it does not depend on the state's
    // lifetime.
    asio::co_spawn(sh_->executor(),
                   forward_session_events(session_events_, [sh = sh_](SessionEvent e) { sh->post(std::move(e)); }),
                   asio::detached);
    // Due at once: the first turn starts the first dial.
    next_dial_ = Clock::now();
    next_tick_ = Clock::now();
  }

  // The client task's turns (see j8::async::Actor).
  void handle(Item item) {
    if (std::holds_alternative<Nudge>(item)) {
      nudge();
    } else if (auto* d = std::get_if<DialDone>(&item)) {
      on_dial_done(std::move(*d));
    } else if (auto* l = std::get_if<LinkEvent>(&item)) {
      // The item's hand-over place goes back when it has been handled, for
      // a record when the driver has taken it.
      HandOverTicket ticket;
      // The socket may have been dropped while its item was queued; the ticket then stays empty.
      if (auto e = sockets_.find(l->socket); e != sockets_.end()) ticket = HandOverTicket(e->second.slots);
      if (auto* frame = std::get_if<Bytes>(&l->item)) {
        on_frame(l->socket, *frame, ticket);
        // Looked up again because on_frame may have dropped the socket, which would leave the
        // earlier iterator dangling.
        if (auto e = sockets_.find(l->socket); e != sockets_.end() && e->second.link) e->second.link->frame_handled();
      } else {
        on_close(l->socket, std::get<LinkClose>(l->item));
      }
    } else {
      on_session_event(std::get<SessionEvent>(item));
    }
  }

  // Returns when it must run again: the next tick, or the next dial if that is earlier. Both are
  // read last because check_steps may have set a new dial time.
  std::optional<Instant> turn(Instant now) {
    if (next_dial_ && now >= *next_dial_) {
      // The due time is used up even when no dial follows. A socket that is not yet Live holds the
      // dial back, and its own failure or timeout schedules the next one. With a route up, a dial
      // starts only while a nudge has left extra dials.
      next_dial_.reset();
      bool all_live = true;
      for (auto& [n, s] : sockets_) all_live = all_live && s.state == SocketState::Live;
      if (all_live && (!route_up_ || extra_dials_ > 0)) start_dial();
    }
    if (now >= next_tick_) {
      next_tick_ = now + kTick;
      check_steps(now);
    }
    std::optional<Instant> due = next_tick_;
    if (next_dial_ && *next_dial_ < *due) due = next_dial_;
    return due;
  }

  // close_session comes first because end() drops the sockets that the close record still has to
  // leave by.
  asio::awaitable<void> finish() {
    co_await close_session();
    end();
  }

 private:
  // Forgets the backoff and allows extra dials even while a route is up, so that a route that only
  // seems alive can be replaced. With no dial in flight the next one is due at once; a dial
  // younger than a second is left to finish.
  void nudge() {
    backoff_.attempts = 0;
    backoff_.connected_since.reset();
    extra_dials_ = kNudgeExtraDials;
    Instant now = Clock::now();
    if (!dial_in_flight_) {
      next_dial_ = now;
    } else if (now - dial_in_flight_->second > 1s) {
      next_dial_ = now + 300ms;
    }
  }

  void start_dial() {
    // One dial at a time; on_dial_done or the stuck check in check_steps clears the mark.
    if (dial_in_flight_) return;
    std::uint64_t n = dial_counter_++;
    dial_in_flight_ = {n, Clock::now()};
    DialPlan plan{cfg_.connector, cfg_.authorizer, cfg_.relay, "/v1/connect/dial?machine=" + cfg_.machine_id,
                  DialTarget{false, cfg_.machine_id}, cfg_.dial};
    auto dial = dial_once(std::move(plan));
    sh_->post_result(std::move(dial), [n](DialResult r) { return Item(DialDone{n, std::move(r)}); });
    // Only dials made beside a working route use up the nudge's allowance.
    if (route_up_ && extra_dials_ > 0) --extra_dials_;
  }

  void on_dial_done(DialDone d) {
    // check_steps may have given this dial up and another may have begun since; the number keeps a
    // late result from clearing the newer dial's mark. A late success is still taken as a socket
    // below.
    if (dial_in_flight_ && dial_in_flight_->first == d.number) dial_in_flight_.reset();
    if (auto* e = std::get_if<ConnectError>(&d.result)) {
      log::debug(kLog, "j8-connect client: dial failed error={}", e->text());
      if (e->is_permanent()) {
        // Published before the loop stops; end() leaves a Failed status standing instead of
        // replacing it with Stopped.
        publish(ClientStatus{ClientStatus::Kind::Failed, 0, 0, 0, e->text()});
        sh_->stop_loop();
      } else if (e->kind() == ConnectError::Kind::RelayRefused && e->status() == 429) {
        // The redial waits for the backoff delay or kThrottled, whichever ends later.
        // schedule_redial publishes a status of its own, so Throttled has to be published after it
        // to stay in view.
        schedule_redial("throttled");
        Instant later = Clock::now() + kThrottled;
        if (*next_dial_ < later) next_dial_ = later;
        publish(ClientStatus{ClientStatus::Kind::Throttled, 0, 0, 0, e->detail()});
      } else if (!route_up_ || extra_dials_ > 0) {
        schedule_redial("dial failed");
      }
      return;
    }
    auto link = std::make_shared<FrameLink>(std::move(std::get<FrameLink>(d.result)));
    SocketEntry s;
    s.link = link;
    s.out = link->sender();
    s.step_start = s.last_send = Clock::now();
    s.slots = hand_over_slots(kFramesAhead);
    // Copied before the entry is moved into the map: the entry and the forwarder share the same
    // slots.
    auto slots = s.slots;
    sockets_[d.number] = std::move(s);
    // On the client's strand: handing a frame to the client task is then a
    // queue operation, not a wake-up of another thread.
    asio::co_spawn(sh_->strand(),
                   forward_link_items(
                       link, d.number,
                       [sh = sh_](std::uint64_t id, LinkItem item) { sh->post(LinkEvent{id, std::move(item)}); },
                       std::move(slots)),
                   asio::detached);
  }

  // The live session's messages from socket `id` go to its driver from the
  // socket's reader, as on_frame would send them, without this task.
  void tap_records(std::uint64_t id) {
    auto it = sockets_.find(id);
    if (it == sockets_.end() || !session_ || !it->second.link) return;
    auto& s = it->second;
    auto tap = std::make_shared<RecordTap>();
    tap->slots = s.slots;
    // The session and the route are held weakly, so the tap keeps neither alive after the client
    // lets them go. For a frame that is not Data, or once either is gone, it returns false with
    // `bytes` not yet moved from.
    tap->take = [session = session_.weak(), route = std::weak_ptr(route_of(s)), id, slots = s.slots](Bytes& bytes) {
      HandOverTicket ticket(slots);
      auto f = read_frame(bytes);
      if (!f || static_cast<FrameKind>(f->kind) != FrameKind::Data) return false;
      auto h = session.lock();
      auto r = route.lock();
      if (!h || !r) return false;
      // Worked out before the buffer is moved into the command: an offset still finds the payload
      // there, whoever owns the buffer.
      const auto offset = static_cast<std::size_t>(f->payload.data() - bytes.data());
      h.send(DeliverCmd{std::move(bytes), std::move(r), id, offset, std::move(ticket)});
      return true;
    };
    s.link->set_record_tap(std::move(tap));
  }

  // Made once per socket and channel: records are delivered with it.
  RouteSender route_of(SocketEntry& s) {
    // The cached sender is bound to the channel it was made with, so the Hello branch resets it
    // when it stores a channel.
    if (!s.route) s.route = make_route_sender(data_frame_sender(s.out, s.channel.value_or(0)));
    return s.route;
  }

  void send_pending(SocketEntry& s) {
    // `pending` is emptied once the handshake is answered or the socket is offered to a session,
    // which makes later resends do nothing. A resend carries the same stored message, not a new
    // handshake.
    if (!s.channel || s.pending.empty()) return;
    s.out->try_send(encode_frame(*s.channel, FrameKind::Data, encode_channel_message(MessageType::HandshakeInit, s.pending)));
    s.last_send = Clock::now();
  }

  void on_frame(std::uint64_t id, Bytes& bytes, HandOverTicket& ticket) {
    auto f = read_frame(bytes);
    if (!f) return;
    auto it = sockets_.find(id);
    switch (static_cast<FrameKind>(f->kind)) {
      case FrameKind::Data: {
        if (it == sockets_.end()) return;
        auto& s = it->second;
        // No handshake has been sent on this socket and it has not been offered, so there is
        // nothing that data could belong to.
        if (s.state == SocketState::AwaitingHello) return;
        if (s.state == SocketState::Handshaking) {
          auto m = decode_channel_message(f->payload);
          if (!m) return;
          if (m->type == MessageType::HandshakeResponse) {
            // The state and the handshake are taken out of the entry first: each handshake can be
            // completed once, and a repeated response then no longer reaches this branch.
            s.state = SocketState::Live;
            s.pending.clear();
            auto init = std::move(*s.handshake);
            s.handshake.reset();
            try {
              auto keys = complete_handshake(std::move(init), std::get<HandshakeMsg>(m->body).noise);
              establish(id, keys);
            } catch (const std::exception& e) {
              log::warn(kLog, "j8-connect client: handshake failed error={}", e.what());
              // This erases the entry, so `s` and `it` must not be used from here on.
              drop_socket(id);
              schedule_redial("handshake failed");
            }
          } else if (m->type == MessageType::Version) {
            auto text = fmt::format("the machine speaks R8 Aririre protocol version {}, this device speaks {}: update J8 on both",
                                    std::get<VersionMsg>(m->body).version, kProtocolVersion);
            log::warn(kLog, "j8-connect client: {}", text);
            drop_socket(id);
            // As for throttling, the pause is a lower bound on the backoff delay, and the status
            // is published last so that the redial's own status does not hide it.
            schedule_redial("protocol version");
            Instant later = Clock::now() + kVersionPause;
            if (*next_dial_ < later) next_dial_ = later;
            publish(ClientStatus{ClientStatus::Kind::VersionMismatch, 0, 0, 0, text});
          }
          return;
        }
        // Offered sockets pass their data on too: only the driver can tell that the machine has
        // taken up the new route, and it reports that as RouteUp.
        if (session_) {
          const auto offset = static_cast<std::size_t>(f->payload.data() - bytes.data());
          session_.send(DeliverCmd{std::move(bytes), route_of(s), id, offset, std::move(ticket)});
        }
        return;
      }
      case FrameKind::Hello: {
        auto h = parse_relay_hello(f->payload);
        if (!h || h->role != "client" || it == sockets_.end()) return;
        log::debug(kLog, "j8-connect client: relay hello id={} ch={} home={}", id, h->ch, h->home);
        it->second.channel = h->ch;
        // Both the cached route and the tap belong to the former channel. The tap is set again
        // when the socket next becomes Live.
        it->second.route.reset();
        if (it->second.link) it->second.link->set_record_tap(nullptr);
        // A running session is kept and gets this socket as a further route; only without one is a
        // new handshake needed.
        if (session_) {
          offer(id, true);
        } else {
          try {
            start_handshake(id);
          } catch (const ConnectError& e) {
            log::warn(kLog, "j8-connect client: cannot start handshake error={}", e.text());
            drop_socket(id);
            bool refused = e.kind() == ConnectError::Kind::NotApproved;
            if (refused) {
              publish(ClientStatus{ClientStatus::Kind::Failed, 0, 0, 0,
                                   "machine is not an approved device of this account"});
            }
            // The redial keeps Failed in view: Idle right after it would hide why.
            schedule_redial("handshake start", !refused);
          }
        }
        return;
      }
      // Sends again whatever this socket's step is waiting on: the handshake message, the offer to
      // the session, or the live session's resend command.
      case FrameKind::Ready: {
        if (it == sockets_.end()) return;
        auto& s = it->second;
        if (s.state == SocketState::Handshaking) {
          send_pending(s);
        } else if (s.state == SocketState::Offered) {
          offer(id, false);
        } else if (s.state == SocketState::Live && session_) {
          session_.send(ResendCmd{});
        }
        return;
      }
      case FrameKind::Error:
        log::debug(kLog, "j8-connect client: relay error frame err={}", parse_relay_error(f->payload));
        return;
      default:
        return;
    }
  }

  // Starts a handshake with a fresh random session id, on a new socket or on one left over from an
  // ended session. Throws not_approved when there is no roster or it has no key for the machine,
  // before the entry is changed.
  void start_handshake(std::uint64_t id) {
    auto key = cfg_.roster ? cfg_.roster->static_key(cfg_.machine_id) : std::nullopt;
    if (!key) throw ConnectError::not_approved();
    auto prologue = connect_prologue(cfg_.account_id, cfg_.machine_id);
    SessionId sid = j8::crypto::random_array<16>();
    auto init = initiate_handshake(cfg_.private_key, *key, prologue, cfg_.device_id, cfg_.machine_id, sid);
    auto it = sockets_.find(id);
    if (it != sockets_.end()) {
      auto& s = it->second;
      // Copied out before `init` is moved into the entry, which needs the rest of it to read the
      // answer.
      s.pending = init.first_message;
      s.handshake = std::move(init);
      s.state = SocketState::Handshaking;
      s.step_start = Clock::now();
      send_pending(s);
      // Set even if send_pending sent nothing for want of a channel, so both timers start from the
      // same moment.
      s.last_send = s.step_start;
    }
    publish(status_of(ClientStatus::Kind::Handshaking));
  }

  // Builds a session from the handshake's keys: one pipe end goes to the driver, the other to the
  // multiplexer. Precondition: socket `id` is in sockets_, since the lookup below would otherwise
  // create an entry without a link.
  void establish(std::uint64_t id, const SessionKeys& keys) {
    Instant now = Clock::now();
    auto [drv, mx] = duplex_pipe(kSessionPipeBuffer);
    auto inbound = std::make_shared<j8::async::Channel<MuxStream>>(1);
    asio::co_spawn(sh_->executor(), drop_machine_streams(inbound), asio::detached);
    // The driver shares the client's strand: a frame the client hands to
    // it is then a queue operation. The multiplexer has a strand of its
    // own, so that it takes the opened bytes from the pipe while the driver
    // opens the next records, not after them.
    const auto session_ex = sh_->strand();
    MuxHandle mux = spawn_mux(j8::async::own_strand(sh_->executor()), std::move(mx), false, inbound);
    auto& s = sockets_[id];
    session_ = spawn_session_driver(session_ex, RecordSession(SessionRole::Client, cfg_.machine_id, keys, now),
                                    std::move(drv), route_of(s), id, session_events_, counters_);
    // on_session_event compares against this, so events still queued from an earlier session are
    // ignored.
    session_id_ = keys.session_id;
    tap_records(id);
    route_up_ = true;
    current_route_ = id;
    ++session_counter_;
    session_watch_->publish(SessionSlot{mux, session_counter_});
    backoff_.connected_since = now;
    publish(ClientStatus{ClientStatus::Kind::Connected, 0, id, session_counter_, {}});
    // Other sockets were handshaking for sessions of their own, which this one replaces. Their ids
    // are gathered first because drop_socket erases from the map being walked.
    std::vector<std::uint64_t> others;
    for (auto& [n, e] : sockets_) {
      if (n != id) others.push_back(n);
    }
    for (auto n : others) drop_socket(n);
  }

  // Asks the driver to attach the socket as a route. `reset_step` is true for a Hello, which
  // begins a new step; repeats pass false and leave the timeout running. For example, an offer
  // made at 0 s and repeated at 2 s still times out step_timeout after 0 s.
  void offer(std::uint64_t id, bool reset_step) {
    auto it = sockets_.find(id);
    if (it == sockets_.end() || !session_ || !it->second.channel) return;
    auto& s = it->second;
    session_.send(AttachCmd{route_of(s), id});
    s.last_send = Clock::now();
    if (reset_step) s.step_start = s.last_send;
    s.handshake.reset();
    s.pending.clear();
    s.state = SocketState::Offered;
  }

  // Invalidates references and iterators to the entry. It leaves route_up_ alone: a caller that
  // may drop the current route notes that beforehand and clears the flag afterwards.
  void drop_socket(std::uint64_t id) {
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    it->second.link->close();
    sockets_.erase(it);
    if (session_) session_.send(DetachCmd{id});
  }

  void on_close(std::uint64_t id, const LinkClose& why) {
    // A socket that was dropped here has been dealt with already; its close report must not
    // schedule another redial.
    if (!sockets_.contains(id)) return;
    log::debug(kLog, "j8-connect client: socket closed id={} code={} reason={}", id, why.code, why.text);
    bool was_current = route_up_ && current_route_ == id;
    drop_socket(id);
    if (was_current) route_up_ = false;
    // These two codes end the client for good; other closes lead to a redial unless another route
    // is up.
    if (why.code == 4401 || why.code == 4403) {
      publish(ClientStatus{ClientStatus::Kind::Failed, 0, 0, 0,
                           fmt::format("relay closed the socket: {} ({})", why.text, why.code)});
      sh_->stop_loop();
      return;
    }
    if (route_up_) return;
    if (was_current) {
      // Losing the working route skips the backoff: the dial comes after a short random delay, for
      // example 100 ms for a fraction of 0.4. Attempts start at 1, so if that dial fails too, the
      // backoff goes on from there.
      backoff_.attempts = 1;
      backoff_.connected_since.reset();
      next_dial_ = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(random_fraction() * 250));
      publish(status_of(session_ ? ClientStatus::Kind::Resuming : ClientStatus::Kind::Idle, 1));
    } else {
      schedule_redial("socket closed");
    }
  }

  void on_session_event(const SessionEvent& e) {
    if (!session_ || e.session_id != session_id_) return;
    if (e.tag == SessionEvent::Tag::RouteUp) {
      auto it = sockets_.find(e.value);
      if (it != sockets_.end()) {
        it->second.state = SocketState::Live;
        it->second.pending.clear();
        it->second.handshake.reset();
        tap_records(e.value);
      }
      route_up_ = true;
      current_route_ = e.value;
      backoff_.connected_since = Clock::now();
      extra_dials_ = 0;
      publish(ClientStatus{ClientStatus::Kind::Connected, 0, e.value, session_counter_, {}});
    } else if (e.tag == SessionEvent::Tag::RouteRetired) {
      // The current route is kept even if a retirement for it arrives.
      if (!(route_up_ && current_route_ == e.value)) drop_socket(e.value);
    } else if (e.tag == SessionEvent::Tag::RouteSilent) {
      log::debug(kLog, "j8-connect client: route silent, redialling id={}", e.value);
      bool was_current = route_up_ && current_route_ == e.value;
      drop_socket(e.value);
      if (was_current) route_up_ = false;
      schedule_redial("route dead");
    } else if (e.tag == SessionEvent::Tag::EndedLocal) {
      return;
    } else {
      // The remaining tags are ends of the session. Clearing session_ comes first, since a Hello
      // handled later would otherwise offer its socket to a dead session; the empty slot tells
      // open_stream to wait for the next one.
      log::debug(kLog, "j8-connect client: session ended why={}({})", session_end_name(static_cast<SessionEnd>(e.tag)),
                 e.value);
      session_ = SessionHandle();
      route_up_ = false;
      session_watch_->publish(SessionSlot{});
      if (sockets_.empty()) next_dial_ = Clock::now();
      std::vector<std::uint64_t> ids;
      for (auto& [n, s] : sockets_) ids.push_back(n);
      // Sockets that are still open are reused for a new handshake, which saves a dial.
      for (auto n : ids) {
        try {
          start_handshake(n);
        } catch (const std::exception&) {
          drop_socket(n);
        }
      }
      // With no socket left, this replaces the immediate dial set above by one after the backoff
      // delay.
      if (e.tag == SessionEvent::Tag::EndedPeerClosed) schedule_redial("peer closed");
    }
  }

  void check_steps(Instant now) {
    std::vector<std::uint64_t> timed_out;
    for (auto& [n, s] : sockets_) {
      // A Live socket has no step to wait for; its silence is reported by the driver as
      // RouteSilent.
      if (s.state == SocketState::Live) continue;
      if (now - s.step_start > cfg_.step_timeout) {
        timed_out.push_back(n);
      } else if (now - s.last_send > kResendAfter) {
        if (s.state == SocketState::Handshaking) send_pending(s);
        if (s.state == SocketState::Offered) offer(n, false);
      }
    }
    for (auto n : timed_out) {
      log::debug(kLog, "j8-connect client: step timeout, dropping socket id={}", n);
      // The current route can be in here: another Hello on its socket puts it back to Offered
      // while route_up_ stays set.
      bool was_current = route_up_ && current_route_ == n;
      drop_socket(n);
      if (was_current) route_up_ = false;
      schedule_redial("step timeout");
    }
    // Frees the single dial place if no result ever comes. With a connect_timeout of 10 s, a dial
    // is given up after more than 15 s.
    if (dial_in_flight_ && now - dial_in_flight_->second > cfg_.dial.connect_timeout + 5s) {
      dial_in_flight_.reset();
      schedule_redial("dial stuck");
    }
  }

  void schedule_redial(std::string_view why, bool publish_status = true) {
    // Taken before publishing, so that the status shows the attempts as next_delay left them. The
    // new time replaces any dial time set earlier.
    auto delay = backoff_.next_delay();
    log::debug(kLog, "j8-connect client: redial scheduled why={} delay_ms={}", why, delay.count());
    next_dial_ = Clock::now() + delay;
    if (publish_status) publish(status_of(session_ ? ClientStatus::Kind::Resuming : ClientStatus::Kind::Idle, backoff_.attempts));
  }

  void publish(ClientStatus s) { status_->publish(std::move(s)); }

  // The machine learns of the end only from the SessionClose record; were
  // the sockets closed first, it would keep the session for its whole
  // resume window. So the record leaves before the sockets close, within a
  // short bound.
  asio::awaitable<void> close_session() {
    if (!session_) co_return;
    const SessionId id = session_.session_id();
    session_.send(ShutdownCmd{0});
    const Instant until = Clock::now() + kCloseFlush;
    // Leaves the loop when the driver reports this session's end or the time is up. Items are
    // taken here instead of by handle(), so frames and dial results that arrive meanwhile are
    // discarded.
    for (bool ended = false; !ended && Clock::now() < until;) {
      co_await sh_->wait_until(until);
      // Only the driver's end matters now; the rest goes with the client.
      while (auto item = sh_->take()) {
        auto* e = std::get_if<SessionEvent>(&*item);
        if (e && e->session_id == id && e->is_ended()) ended = true;
      }
    }
    session_ = SessionHandle();
    // The driver's end only means that the record was handed over; it may still sit in a socket's
    // send queue. This wait shares the deadline of the one above, so both together stay within
    // kCloseFlush.
    auto queued = [this] {
      for (auto& [n, s] : sockets_) {
        if (s.out && s.out->queue->size() > 0) return true;
      }
      return false;
    };
    while (queued() && Clock::now() < until) co_await j8::async::sleep_for(10ms);
  }

  void end() {
    if (session_) session_.send(ShutdownCmd{0});
    session_ = SessionHandle();
    route_up_ = false;
    // The empty slot goes out before the watch closes, so an open_stream that wakes finds no
    // session and throws closed.
    session_watch_->publish(SessionSlot{});
    session_watch_->close();
    std::vector<std::uint64_t> ids;
    for (auto& [n, s] : sockets_) ids.push_back(n);
    for (auto n : ids) drop_socket(n);
    if (status_->get().kind != ClientStatus::Kind::Failed) publish(status_of(ClientStatus::Kind::Stopped));
    status_->close();
    session_events_->close();
  }

  std::shared_ptr<ConnectClient::Shared> sh_;
  ClientConfig cfg_;
  std::shared_ptr<Watch<ClientStatus>> status_;
  std::shared_ptr<Watch<SessionSlot>> session_watch_;
  std::shared_ptr<SessionCounters> counters_;
  EventQueue session_events_;

  bool route_up_ = false;
  // The socket id of the route in use; it means something only while route_up_ is set and is not
  // cleared with it.
  std::uint64_t current_route_ = 0;
  Backoff backoff_;
  // Empty when no dial is planned, as while a route is up or a socket is still on its way to Live.
  std::optional<Instant> next_dial_;
  std::optional<std::pair<std::uint64_t, Instant>> dial_in_flight_;
  std::uint64_t dial_counter_ = 0;
  // Counts the sessions established, so that watchers can tell a new session from the one before
  // it.
  std::uint64_t session_counter_ = 0;
  std::map<std::uint64_t, SocketEntry> sockets_;
  SessionHandle session_;
  SessionId session_id_{};
  std::uint32_t extra_dials_ = 0;
  Instant next_tick_{};
};

}  // namespace

// Trailing slashes are cut because the dial path starts with one: "host//" becomes "host".
ClientConfig ClientConfig::make(std::string relay, std::string account_id, std::string machine_id,
                                std::string device_id, Key32 private_key, std::shared_ptr<const RosterLookup> roster,
                                std::shared_ptr<DialAuthorizer> authorizer) {
  ClientConfig c;
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  c.relay = std::move(relay);
  c.account_id = std::move(account_id);
  c.machine_id = std::move(machine_id);
  c.device_id = std::move(device_id);
  c.private_key = private_key;
  c.roster = std::move(roster);
  c.authorizer = std::move(authorizer);
  return c;
}

// For a connector that reaches the machine itself. The relay text passes through make too, which
// cuts its slashes, so c.relay ends up as "direct:".
ClientConfig ClientConfig::direct(std::string account_id, std::string machine_id, std::string device_id,
                                  Key32 private_key, std::shared_ptr<const RosterLookup> roster,
                                  std::shared_ptr<RelayConnector> dialer) {
  ClientConfig c = make("direct://", std::move(account_id), std::move(machine_id), std::move(device_id), private_key,
                        std::move(roster), std::make_shared<EmptyDialAuthorizer>());
  c.connector = std::move(dialer);
  return c;
}

Backoff ClientConfig::backoff() const { return Backoff{std::nullopt, backoff_base, backoff_cap, backoff_reset, 0}; }

std::string ClientStatus::describe() const {
  switch (kind) {
    case Kind::Idle:
      return fmt::format("idle (attempt {})", attempt);
    case Kind::Handshaking:
      return "handshaking";
    case Kind::Connected:
      return fmt::format("connected (route {}, session {})", route, session);
    case Kind::Resuming:
      return fmt::format("resuming (attempt {})", attempt);
    case Kind::Throttled:
      return "throttled: " + text;
    case Kind::VersionMismatch:
      return text;
    case Kind::Failed:
      return "failed: " + text;
    case Kind::Stopped:
      return "stopped";
  }
  return "";
}

// The watches and counters are shared between the returned object and the client task, so either
// may outlive the other.
std::shared_ptr<ConnectClient> ConnectClient::spawn(asio::any_io_executor ex, ClientConfig config) {
  std::shared_ptr<ConnectClient> c(new ConnectClient());
  c->shared_ = std::make_shared<Shared>(ex);
  c->status_ = std::make_shared<Watch<ClientStatus>>(ClientStatus{});
  c->session_ = std::make_shared<Watch<SessionSlot>>(SessionSlot{});
  c->counters_ = std::make_shared<SessionCounters>();
  auto state = std::make_shared<ClientState>(c->shared_, std::move(config), c->status_, c->session_, c->counters_);
  c->shared_->start(std::move(state), [](const std::exception& e) {
    log::warn(kLog, "j8-connect client: the client task failed: {}", e.what());
  });
  return c;
}

// Only asks the task to stop and does not wait; call shutdown() first to wait for the session's
// close.
ConnectClient::~ConnectClient() { shared_->request_stop(); }

void ConnectClient::nudge() { shared_->post(Nudge{}); }

asio::awaitable<void> ConnectClient::shutdown() {
  // A copy of its own, so the wait does not depend on this object once it has begun.
  auto sh = shared_;
  co_await sh->stop(kStopWait);
}

// Waits for a session if there is none and tries again on the next one if opening fails. One
// deadline covers it all: with a timeout of 5 s, an open that fails after 2 s leaves 3 s to wait
// for another session.
asio::awaitable<MuxStream> ConnectClient::open_stream(std::chrono::milliseconds timeout) {
  auto watch = session_;
  const Instant deadline = Clock::now() + timeout;
  for (;;) {
    // The version is read before the slot, so a session published between the two reads counts as
    // a change and is not slept through.
    std::uint64_t seen = watch->version();
    SessionSlot slot = watch->get();
    if (slot.mux) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) throw ConnectError::timed_out();
      try {
        auto got = co_await j8::async::with_timeout(left, slot.mux.open());
        if (got) co_return std::move(*got);
        throw ConnectError::timed_out();
      } catch (const ConnectError& e) {
        // A timeout here means that the whole deadline has passed, so there is nothing left to
        // retry with.
        if (e.kind() == ConnectError::Kind::TimedOut) throw;
        // A new session may come.
      }
    }
    if (watch->closed()) throw ConnectError::closed();
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw ConnectError::timed_out();
    auto changed = co_await j8::async::with_timeout(left, watch->changed(seen));
    if (!changed) throw ConnectError::timed_out();
    if (watch->closed() && !watch->get().mux) throw ConnectError::closed();
  }
}

}  // namespace j8::connect
