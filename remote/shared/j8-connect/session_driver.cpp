#include "remote/shared/j8-connect/session_driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "remote/shared/j8-connect/frame_buffers.hpp"
#include "remote/shared/j8-connect/pipe_backlog.hpp"
#include "remote/shared/j8-connect/waker.hpp"

namespace j8::connect {

namespace asio = boost::asio;
using j8::log::field;

namespace {
constexpr std::string_view kDriverLog = "j8_connect::driver";
// Records sealed in one turn of the actor at most (512 KiB): their
// transport is woken once for them all.
constexpr std::size_t kSealBatch = 32;
}

const char* session_end_name(SessionEnd e) {
  switch (e) {
    case SessionEnd::PeerClosed: return "PeerClosed";
    case SessionEnd::Reset: return "Reset";
    case SessionEnd::Protocol: return "Protocol";
    case SessionEnd::Local: return "Local";
  }
  return "Local";
}

struct SessionHandle::Tx {
  std::shared_ptr<j8::async::Channel<SessionCommand>> commands;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> handles_gone;
  ~Tx() {
    handles_gone->store(true);
    waker->notify();
  }
};

bool SessionHandle::send(SessionCommand cmd) const {
  if (!tx_) return false;
  if (!tx_->commands->try_send(std::move(cmd))) return false;
  // The sender, a socket's reader most of the time, goes on reading beside
  // the driver.
  j8::async::ForkWakes fork;
  tx_->waker->notify();
  return true;
}

SessionHandle::Weak SessionHandle::weak() const {
  Weak w;
  w.tx_ = tx_;
  w.id_ = id_;
  return w;
}

SessionHandle SessionHandle::Weak::lock() const {
  SessionHandle h;
  h.tx_ = tx_.lock();
  if (h.tx_) h.id_ = id_;
  return h;
}

namespace {

struct Route {
  RouteSender sender;
  std::uint64_t id = 0;
};

struct Driver {
  asio::any_io_executor ex;
  RecordSession session;
  SessionRole role;
  std::optional<Route> active, pending;
  Instant last_heard, last_ping;
  bool silence_reported = false;
  Instant resume_stamp;
  Clock::duration rto = kRtoInitial;
  std::optional<Instant> rto_deadline;
  std::uint64_t pipe_in = 0, pipe_out = 0;
  // The SessionPipe is read and written by the actor itself, without
  // waiting: the pipe wakes it when bytes or room arrive. A chunk is sealed
  // from where it lies in the pipe; an opened payload goes
  // straight into the pipe, and only what does not fit is kept, in order.
  PipeReader reader;
  PipeWriter writer;
  PipeBacklog unwritten;
  bool reader_done = false;
  bool writer_done = false;
  std::shared_ptr<j8::async::Channel<SessionCommand>> commands;
  std::shared_ptr<std::atomic<bool>> handles_gone;
  std::shared_ptr<Waker> waker;
  EventQueue events;
  std::shared_ptr<SessionCounters> counters;
  Instant next_tick;

  Driver(RecordSession s) : session(std::move(s)), role(session.role()) {}

  void event(SessionEvent::Tag tag, std::uint64_t value) {
    events->try_send(SessionEvent{session.session_id(), tag, value});
  }

  void send_to(const RouteSender& s, const RouteMessage& msg) {
    if (!s) return;
    counters->bytes_sent += msg.size();
    (*s)(msg);
  }
  void send_active(const RouteMessage& msg) {
    if (active) send_to(active->sender, msg);
  }

  std::optional<Instant> ack_deadline() const {
    if (auto t = session.ack_timer()) return *t + kAckDelay;
    return std::nullopt;
  }

  void acknowledge(const RouteSender* to, Instant now) {
    Bytes ack = session.seal_control(ControlKind::Ack, 0, now);
    // The acknowledgement leaves now, not once this turn is over: the peer
    // holds back new data while too much of it waits for one.
    j8::async::ForkWakes fork;
    if (to) {
      send_to(*to, std::move(ack));
    } else {
      send_active(std::move(ack));
    }
  }

  void rto_rule(std::uint64_t noted, Instant now) {
    if (session.resend_queue_len() == 0) {
      rto_deadline.reset();
      rto = kRtoInitial;
    } else if (session.queued_bytes() < noted) {
      rto = kRtoInitial;
      rto_deadline = now + rto;
    } else if (!rto_deadline) {
      rto_deadline = now + rto;
    }
  }

  void resend_all() {
    if (!active) return;
    for (auto& r : session.pending_records()) {
      counters->retransmitted_records += 1;
      send_active(std::move(r));
    }
  }

  std::optional<SessionEnd> on_pipe_readable(Instant now) {
    // Sealed where the bytes lie in the pipe, then taken.
    std::optional<PipeView> v;
    try {
      v = reader.try_peek(kMaxChunk);
    } catch (...) {
      v = PipeView{};
    }
    if (!v) return std::nullopt;
    const std::size_t n = v->size();
    if (n == 0) {
      reader_done = true;
      return SessionEnd::Local;
    }
    pipe_in += n;
    const auto noted = session.queued_bytes();
    ByteView sealed = session.seal_data_kept(v->first, v->second, now);
    reader.consume(n);
    send_active(RouteMessage(sealed, session.last_kept()));
    rto_rule(noted, now);
    return std::nullopt;
  }

  // One write to the pipe; false once the pipe's reader is gone, which
  // ends writing for good.
  template <class Write>
  bool to_pipe(Write write) {
    try {
      write();
    } catch (const BrokenPipe&) {
      writer_done = true;
      unwritten.clear();
      return false;
    }
    return true;
  }

  // The last payload fed said more would follow: before the driver waits,
  // the reader is told there are none, so that what it holds back goes on.
  bool fed_quietly = false;
  void end_feeding() {
    if (std::exchange(fed_quietly, false)) writer.try_feed({}, false);
  }

  // Writes what waits for the pipe.
  bool flush_unwritten() {
    return to_pipe([&] { unwritten.flush(writer); });
  }

  // A payload opened in the pipe's room made readable.
  bool commit(std::size_t n) {
    pipe_out += n;
    return to_pipe([&] { writer.commit(n); });
  }

  // An opened payload into the pipe.
  bool deliver(ByteView payload) {
    if (writer_done) return false;
    pipe_out += payload.size();
    return to_pipe([&] { unwritten.write(writer, payload); });
  }

  void on_ack_deadline(Instant now) {
    const bool due = session.unacked_receipts() >= kAckEvery ||
                     (session.ack_timer() && now - *session.ack_timer() >= kAckDelay &&
                      (session.unacked_receipts() > 0 || session.received_count() > session.last_ack_sent()));
    // The timer only runs while receipts wait, so a passed deadline is due.
    if (due) acknowledge(nullptr, now);
  }

  void on_rto(Instant now) {
    counters->retransmission_timeouts += 1;
    resend_all();
    rto = std::min<Clock::duration>(rto * 2, kRtoMax);
    if (session.resend_queue_len() > 0) {
      rto_deadline = now + rto;
    } else {
      rto_deadline.reset();
    }
  }

  void on_tick(Instant now) {
    j8::log::debug(kDriverLog,
                   {field("role", std::string_view(role_name(role))), field("unacked", session.queued_bytes()),
                    field("sent", session.next_data_sequence()), field("got", session.received_count()),
                    field("rto_armed", rto_deadline.has_value()),
                    j8::log::display_field("active", active ? std::to_string(active->id) : std::string("None")),
                    field("can_send", session.queued_bytes() < kMaxQueuedBytes), field("pipe_in", pipe_in),
                    field("pipe_out", pipe_out), field("reader_done", reader_done),
                    field("writer_done", writer_done)},
                   "driver: tick");
    if (!active) return;
    auto k = session.keepalive_tick(now, last_heard, last_ping, silence_reported);
    if (k.silent) event(SessionEvent::Tag::RouteSilent, active->id);
    if (k.ping) send_active(std::move(*k.ping));
  }

  void prompt_resume(const RouteSender& to, Instant now) {
    if (now - resume_stamp <= kResumePromptGap) return;
    resume_stamp = now;
    if (role == SessionRole::Machine) {
      send_to(to, encode_resume_request());
    } else {
      send_to(to, session.make_resume());
    }
  }

  std::optional<SessionEnd> on_command(SessionCommand cmd, Instant now) {
    if (auto* a = std::get_if<AttachCmd>(&cmd)) {
      j8::log::debug(kDriverLog, {field("route", a->route)}, "driver: attach (resume)");
      send_to(a->sender, session.make_resume());
      pending = Route{a->sender, a->route};
      return std::nullopt;
    }
    if (auto* d = std::get_if<DeliverCmd>(&cmd)) {
      auto end = on_deliver(*d, now);
      // Opened: the frame's buffer can take the next one.
      give_frame_buffer(std::move(d->message));
      return end;
    }
    if (auto* d = std::get_if<DetachCmd>(&cmd)) {
      if (active && active->id == d->route) active.reset();
      if (pending && pending->id == d->route) pending.reset();
      return std::nullopt;
    }
    if (std::holds_alternative<ResendCmd>(cmd)) {
      const auto noted = session.queued_bytes();
      resend_all();
      rto_rule(noted, now);
      return std::nullopt;
    }
    if (auto* s = std::get_if<ShutdownCmd>(&cmd)) {
      send_active(session.seal_control(ControlKind::SessionClose, s->code, now));
      return SessionEnd::Local;
    }
    return std::nullopt;
  }

  void adopt(Route r, Instant now, std::optional<Route> former) {
    active = std::move(r);
    last_heard = now;
    silence_reported = false;
    event(SessionEvent::Tag::RouteUp, active->id);
    if (former && former->id != active->id) event(SessionEvent::Tag::RouteRetired, former->id);
  }

  std::optional<SessionEnd> on_deliver(DeliverCmd& d, Instant now) {
    const ByteView message = ByteView(d.message).subspan(std::min(d.offset, d.message.size()));
    counters->bytes_received += message.size();
    auto m = decode_channel_message(message);
    if (!m) return std::nullopt;
    j8::log::trace(kDriverLog,
                   {field("role", std::string_view(role_name(role))), field("route", d.route),
                    field("kind", message[0]), field("len", message.size())},
                   "driver: envelope");
    const auto noted = session.queued_bytes();
    std::optional<SessionEnd> end;
    switch (m->type) {
      case MessageType::Resume: {
        if (role != SessionRole::Machine) break;
        const auto& r = std::get<ResumeMsg>(m->body);
        std::vector<Bytes> out;
        try {
          out = session.accept_resume(r);
        } catch (const ConnectError& e) {
          j8::log::debug(kDriverLog, {field("error", e.text())}, "driver: resume refused");
          break;
        }
        j8::log::debug(kDriverLog,
                       {field("route", d.route), field("retransmits", out.size() - 1),
                        field("peer_expects", r.received), field("sent", session.next_data_sequence()),
                        field("got", session.received_count()), field("unacked", session.queued_bytes())},
                       "driver: machine resumed session");
        auto former = std::move(active);
        active = Route{d.sender, d.route};
        last_heard = now;
        silence_reported = false;
        for (auto& msg : out) send_to(d.sender, std::move(msg));
        event(SessionEvent::Tag::RouteUp, d.route);
        if (former && former->id != d.route) event(SessionEvent::Tag::RouteRetired, former->id);
        break;
      }
      case MessageType::ResumeOk: {
        if (role != SessionRole::Client) break;
        const auto& r = std::get<ResumeMsg>(m->body);
        std::vector<Bytes> out;
        try {
          out = session.accept_resume_ok(r);
        } catch (const ConnectError& e) {
          j8::log::debug(kDriverLog, {field("error", e.text())}, "driver: resume_ok refused");
          break;
        }
        j8::log::debug(kDriverLog,
                       {field("route", d.route), field("retransmits", out.size()),
                        field("peer_expects", r.received), field("sent", session.next_data_sequence()),
                        field("got", session.received_count()), field("unacked", session.queued_bytes())},
                       "driver: client resumed session");
        std::optional<Route> former;
        if (pending && pending->id == d.route) {
          former = std::move(active);
          active = Route{d.sender, d.route};
          pending.reset();
        }
        last_heard = now;
        silence_reported = false;
        for (auto& msg : out) send_to(d.sender, std::move(msg));
        event(SessionEvent::Tag::RouteUp, d.route);
        if (former && former->id != d.route) event(SessionEvent::Tag::RouteRetired, former->id);
        break;
      }
      case MessageType::Record: {
        OpenResult res;
        // With nothing waiting for the pipe, a payload is opened straight
        // into its free space.
        const auto& record = std::get<RecordMsg>(m->body);
        // What the pipe has no room for is opened behind what waits for it,
        // in place, rather than into the scratch buffer and copied there.
        PipeRoom room;
        std::span<std::uint8_t> spill;
        // While the pipe's reader waits, the payload goes to it without a
        // stop in the pipe, and it is not woken for it: a body it would put
        // in a stream's pipe is opened there, the rest into the scratch
        // buffer, still in the cache.
        bool fed = false;
        try {
          if (!writer_done && unwritten.empty() && writer.feedable()) {
            std::array<std::uint8_t, kMuxHeaderLen> head{};
            const bool peeked = session.peek_payload(record, head);
            const std::size_t most = peeked ? record.ciphertext.size() - kAeadTagLen - 8 - kMuxHeaderLen : 0;
            const bool more = commands->size() > 0;
            fed = writer.try_feed_made(
                peeked ? ByteView(head) : ByteView{}, most,
                [&](PipeRoom placed) {
                  res = placed.size() > 0 ? session.open_record_around(record, kMuxHeaderLen, placed, now)
                                          : session.open_record_view(record, now);
                  if (!res.payload) return std::array<ByteView, 4>{};
                  const ByteView p = *res.payload;
                  if (!res.written) return std::array<ByteView, 4>{p};
                  return std::array<ByteView, 4>{p.first(kMuxHeaderLen), placed.first, placed.second,
                                                 p.subspan(kMuxHeaderLen)};
                },
                more);
            if (fed && res.payload) {
              pipe_out += res.payload->size() + res.written.value_or(0);
              fed_quietly = more;
            }
          }
          if (!fed) {
            if (!writer_done) {
              const std::size_t payload = record.record_kind == 0 && record.ciphertext.size() >= kAeadTagLen + 8
                                              ? record.ciphertext.size() - kAeadTagLen - 8
                                              : 0;
              if (unwritten.empty()) room = writer.try_reserve(record.ciphertext.size());
              if (payload > room.size() && record.sequence == session.received_count())
                spill = unwritten.append_room(payload - room.size());
            }
            res = session.open_record_into(record, room, spill, now);
          }
        } catch (const ConnectError& e) {
          if (!spill.empty()) unwritten.drop_last();
          if (e.kind() == ConnectError::Kind::Protocol) return SessionEnd::Protocol;
          break;
        }
        if (!spill.empty() && !res.written) unwritten.drop_last();
        if (!fed && res.written) {
          const std::size_t in_pipe = std::min(*res.written, room.size());
          pipe_out += *res.written - in_pipe;
          if (!commit(in_pipe)) return SessionEnd::Local;
        }
        if (active && active->id == d.route) {
          last_heard = now;
          silence_reported = false;
        }
        if (!fed && res.payload && !deliver(*res.payload)) return SessionEnd::Local;
        for (auto& a : res.answers) send_to(d.sender, std::move(a));
        if (res.gap) {
          j8::log::debug(kDriverLog,
                         {field("role", std::string_view(role_name(role))),
                          field("expected", session.received_count())},
                         "driver: gap");
          prompt_resume(d.sender, now);
        }
        if (res.close_code) {
          end_code = *res.close_code;
          return SessionEnd::PeerClosed;
        }
        if (session.unacked_receipts() >= kAckEvery ||
            (session.ack_timer() && now - *session.ack_timer() >= kAckDelay &&
             (session.unacked_receipts() > 0 || session.received_count() > session.last_ack_sent())))
          acknowledge(&d.sender, now);
        break;
      }
      case MessageType::UnknownSession:
        if (role == SessionRole::Client &&
            std::get<UnknownSessionMsg>(m->body).session_id == session.session_id())
          return SessionEnd::Reset;
        break;
      case MessageType::ResumeRequest:
        if (role == SessionRole::Client && now - resume_stamp > kResumePromptGap) {
          resume_stamp = now;
          send_to(d.sender, session.make_resume());
        }
        break;
      default:
        break;
    }
    if (!end) rto_rule(noted, now);
    return end;
  }

  std::uint64_t end_code = 0;
};

asio::awaitable<void> session_actor(std::shared_ptr<Driver> dp) {
  Driver& d = *dp;
  std::optional<SessionEnd> end;
  d.next_tick = Clock::now();
  while (!end) {
    if (!d.unwritten.empty() && !d.flush_unwritten()) {
      end = SessionEnd::Local;
      break;
    }
    const auto now = Clock::now();
    const auto ackd = d.ack_deadline();
    // Which inputs are ready; one is picked from a random start.
    bool cmd_ready = d.commands->size() > 0 || d.handles_gone->load();
    const bool may_read = d.session.queued_bytes() < kMaxQueuedBytes;
    bool chunk_ready = may_read && d.reader.readable();
    bool ack_ready = ackd && now >= *ackd;
    bool rto_ready = d.rto_deadline && now >= *d.rto_deadline;
    bool tick_ready = now >= d.next_tick;
    const int pick = j8::async::select_ready({cmd_ready, chunk_ready, ack_ready, rto_ready, tick_ready});
    if (pick < 0) {
      d.end_feeding();
      std::optional<Instant> deadline = d.next_tick;
      if (ackd && *ackd < *deadline) deadline = *ackd;
      if (d.rto_deadline && *d.rto_deadline < *deadline) deadline = *d.rto_deadline;
      co_await d.waker->wait_until(deadline);
      continue;
    }
    switch (pick) {
      case 0: {
        auto c = d.commands->try_receive();
        if (!c) {
          if (d.handles_gone->load() && d.commands->size() == 0) end = SessionEnd::Local;
          break;
        }
        end = d.on_command(std::move(*c), now);
        break;
      }
      case 1: {
        // Several records in one turn, their transport woken once for all.
        WakeBatch batch;
        for (std::size_t i = 0; i < kSealBatch; ++i) {
          end = d.on_pipe_readable(now);
          if (end || d.session.queued_bytes() >= kMaxQueuedBytes || !d.reader.readable()) break;
        }
        break;
      }
      case 2: d.on_ack_deadline(now); break;
      case 3: d.on_rto(now); break;
      case 4:
        d.next_tick = now + kDriverTick;
        d.on_tick(now);
        break;
    }
    if (!end) {
      auto r = d.session.resumes();
      auto cur = d.counters->resumes.load();
      while (r > cur && !d.counters->resumes.compare_exchange_weak(cur, r)) {
      }
    }
  }

  // The end sequence.
  j8::log::debug(kDriverLog,
                 {field("role", std::string_view(role_name(d.role))),
                  j8::log::display_field("why", *end == SessionEnd::PeerClosed
                                                    ? fmt::format("PeerClosed({})", d.end_code)
                                                    : std::string(session_end_name(*end)))},
                 "driver: session actor ends");
  if (*end == SessionEnd::Local && d.active)
    d.send_active(d.session.seal_control(ControlKind::SessionClose, 0, Clock::now()));
  d.commands->close();
  // What still waits is dropped now, giving its hand-over places back.
  while (d.commands->try_receive()) {
  }
  d.reader.close();
  d.end_feeding();
  // What the peer sent still reaches the pipe, within a grace.
  const auto grace_end = Clock::now() + kPipeWriterGrace;
  while (!d.unwritten.empty() && d.flush_unwritten() && !d.unwritten.empty() && Clock::now() < grace_end) {
    try {
      co_await d.waker->wait_until(grace_end);
    } catch (...) {
      break;
    }
  }
  d.writer.shutdown();
  SessionEvent::Tag tag = static_cast<SessionEvent::Tag>(static_cast<std::uint8_t>(*end));
  d.event(tag, *end == SessionEnd::PeerClosed ? d.end_code : 0);
  d.active.reset();
  d.pending.reset();
}

}  // namespace

SessionHandle spawn_session_driver(asio::any_io_executor ex, RecordSession session, PipeEnd pipe,
                                   RouteSender route, std::uint64_t route_id, EventQueue events,
                                   std::shared_ptr<SessionCounters> counters) {
  async::keep_freed_memory();
  auto strand = own_strand(ex);
  auto d = std::make_shared<Driver>(std::move(session));
  d->ex = ex;
  d->waker = Waker::create(strand);
  d->commands = std::make_shared<j8::async::Channel<SessionCommand>>(kDriverCommandQueue);
  d->handles_gone = std::make_shared<std::atomic<bool>>(false);
  d->events = std::move(events);
  d->counters = counters ? std::move(counters) : std::make_shared<SessionCounters>();
  const auto now = Clock::now();
  d->last_heard = d->last_ping = now;
  d->resume_stamp = now - std::chrono::seconds(10);
  d->active = Route{std::move(route), route_id};

  d->reader = std::move(pipe.reader);
  d->writer = std::move(pipe.writer);
  d->reader.notify_on_data(d->waker);
  d->writer.notify_on_room(d->waker);
  d->event(SessionEvent::Tag::RouteUp, route_id);

  SessionHandle h;
  h.id_ = d->session.session_id();
  h.tx_ = std::make_shared<SessionHandle::Tx>();
  h.tx_->commands = d->commands;
  h.tx_->waker = d->waker;
  h.tx_->handles_gone = d->handles_gone;
  asio::co_spawn(strand, session_actor(d), asio::detached);
  return h;
}

}  // namespace j8::connect
