#include "j8/voice/endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "j8/voice/jitter_buffer.hpp"
#include "j8/voice/opus_codec.hpp"
#include "j8/voice/packet.hpp"

namespace j8::voice {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "j8::voice::endpoint";
constexpr std::size_t kReceiveBuffer = 2048;
// The host's frames heard before a client's computed source steps in with
// them: the first few come at the host's start-up pace.
constexpr int kAlignAfter = 10;
// The host's frames whose arrivals are measured before the move: the median
// of so many, as one frame may come or leave late.
constexpr std::size_t kAlignSamples = 20;

// Wakes the session's thread from its poll, from any thread; a wake-up
// that comes while the loop is busy makes its next poll return at once.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Wakeup() { ::close(fd_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void clear() {
    std::uint64_t n = 0;
    (void)!::read(fd_, &n, sizeof n);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The state of one session, touched only by its thread.
struct Loop {
  EndpointConfig cfg;
  VoiceKeys keys;
  int sock = -1;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  std::optional<udp::endpoint> peer;
  bool welcomed = false;
  Clock::time_point start, last_heard;
  std::uint32_t seq = 0, pings = 0, samples = 0;
  // The last frame's packet, sent again with the next one; and the room a
  // frame's payload and datagram are built in, reused for every frame.
  std::optional<crypto::Bytes> previous;
  crypto::Bytes payload_room, datagram_room;
  // The socket is connected to the peer once it is known: each send then
  // takes the route the socket keeps instead of looking it up.
  bool linked = false;
  std::unique_ptr<VoiceEncoder> encoder;
  std::unique_ptr<VoiceDecoder> decoder;
  std::unique_ptr<JitterBuffer> jitter;
  std::shared_ptr<FrameQueue> input;
  // A computed source, taken at its frames' due instants (in cfg.source).
  PacedSource* paced = nullptr;
  // A client's computed source is moved once, by less than a frame, so
  // that its frames leave as the host's arrive: each process then wakes
  // once a frame for both, since the other's datagram comes while it is
  // still busy with its own frame.
  bool align_pending = false;
  int host_frames_heard = 0;
  std::optional<Clock::duration> send_lag;  // from a frame's instant to its send
  std::vector<Clock::duration> align_shifts;  // each measured host frame's move
  // When the peer's last ping came: its next comes about 500 ms later,
  // and only around then must a datagram wake the loop (below).
  std::optional<Clock::time_point> peer_ping;
  std::optional<EndReason> reason;

  explicit Loop(EndpointConfig c) : cfg(std::move(c)), keys(cfg.token) {}
  // A loop cut short still closes its socket (the sink finishes when its
  // last holder lets go).
  ~Loop() {
    if (cfg.socket.fd >= 0) ::close(cfg.socket.fd);
    if (sock >= 0) ::close(sock);
  }

  std::uint8_t role() const { return cfg.is_client ? 0 : kFlagHost; }
  bool connected() const { return cfg.is_client ? welcomed : peer.has_value(); }

  bool send(PacketKind kind, std::uint32_t a, std::uint32_t b, std::uint8_t flags, crypto::ByteView payload,
            std::size_t* length = nullptr) {
    if (!peer) return false;
    encode_voice_packet_into(datagram_room, kind, cfg.session_id, a, b, flags | role(), payload, keys);
    const ssize_t n = linked ? ::send(sock, datagram_room.data(), datagram_room.size(), 0)
                             : ::sendto(sock, datagram_room.data(), datagram_room.size(), 0, peer->data(),
                                        static_cast<socklen_t>(peer->size()));
    if (length) *length = datagram_room.size();
    return n >= 0;
  }

  // Datagrams from anyone else were ignored already; the kernel now drops
  // them before they wake the loop.
  void link_to_peer() { linked = ::connect(sock, peer->data(), static_cast<socklen_t>(peer->size())) == 0; }

  std::uint32_t micros(Clock::time_point at = Clock::now()) const {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(at - start).count());
  }

  // `at`: when the datagram reached the socket, which may be a frame before
  // the loop reads it.
  void on_datagram(std::span<std::uint8_t> bytes, const udp::endpoint& from, Clock::time_point at) {
    auto decoded = open_voice_packet(bytes, keys);
    if (std::holds_alternative<PacketError>(decoded)) {
      std::lock_guard lock(cfg.stats->mu);
      ++cfg.stats->stats.bad_packets;
      return;
    }
    const auto& p = std::get<VoicePacketView>(decoded);
    if (p.session_id != cfg.session_id) return;
    const bool from_host = (p.flags & kFlagHost) != 0;
    if (from_host != cfg.is_client) return;
    if (!peer) {
      if (p.kind != PacketKind::Hello) return;
    } else if (from != *peer) {
      return;
    }
    last_heard = std::max(last_heard, at);
    {
      std::lock_guard lock(cfg.stats->mu);
      ++cfg.stats->stats.packets_rx;
      cfg.stats->stats.bytes_rx += bytes.size();
    }
    switch (p.kind) {
      case PacketKind::Hello:
        if (cfg.is_client) break;
        peer = from;
        link_to_peer();
        {
          std::lock_guard lock(cfg.stats->mu);
          cfg.stats->stats.connected = true;
          cfg.stats->stats.peer = fmt::format("{}:{}", from.address().to_string(), from.port());
        }
        send(PacketKind::Welcome, 0, 0, 0, {});
        break;
      case PacketKind::Welcome:
        if (!cfg.is_client || welcomed) break;
        welcomed = true;
        {
          std::lock_guard lock(cfg.stats->mu);
          cfg.stats->stats.connected = true;
        }
        break;
      case PacketKind::Audio:
        align_source(at);
        on_audio(p, at);
        break;
      case PacketKind::Ping:
        peer_ping = at;
        send(PacketKind::Pong, p.word_a, p.word_b, 0, {});
        break;
      case PacketKind::Pong: {
        double rtt = static_cast<double>(static_cast<std::uint32_t>(micros(at) - p.word_b)) / 1000.0;
        if (rtt >= 10000.0) break;
        std::lock_guard lock(cfg.stats->mu);
        auto& r = cfg.stats->stats.rtt_ms;
        r = r ? 0.2 * rtt + 0.8 * *r : rtt;
        break;
      }
      case PacketKind::Bye: reason = EndReason::peer_ended; break;
    }
  }

  void align_source(Clock::time_point at) {
    if (!align_pending || !paced || !send_lag || ++host_frames_heard < kAlignAfter) return;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(cfg.frame_ms));
    auto wrap = [&](Clock::duration d) {
      d %= period;
      return d < Clock::duration(0) ? d + period : d;
    };
    align_shifts.push_back(wrap(at - *send_lag - paced->due()));
    if (align_shifts.size() < kAlignSamples) return;
    align_pending = false;
    // The median on the circle of one period: each shift taken as the
    // nearest one to the first.
    const auto first = align_shifts.front();
    for (auto& d : align_shifts) d = wrap(d - first + period / 2) - period / 2;
    auto mid = align_shifts.begin() + static_cast<std::ptrdiff_t>(align_shifts.size() / 2);
    std::nth_element(align_shifts.begin(), mid, align_shifts.end());
    paced->delay(wrap(first + *mid));
    align_shifts = {};
  }

  void on_audio(const VoicePacketView& p, Clock::time_point at) {
    if (!jitter) return;
    crypto::ByteView primary = p.payload;
    std::optional<crypto::ByteView> redundant;
    if (p.flags & kFlagRedundant) {
      auto split = split_redundant_frame(p.payload);
      if (!split) return;
      primary = split->primary;
      redundant = split->redundant;
    }
    const double arrival = std::chrono::duration<double, std::milli>(at - start).count();
    const double media = static_cast<double>(p.word_b) / 48.0;
    if (redundant) jitter->push(p.word_a - 1, *redundant, true, arrival, media - cfg.frame_ms);
    jitter->push(p.word_a, primary, false, arrival, media);
  }

  // Whether the frame was sent.
  bool on_input(std::span<const std::int16_t> frame) {
    if (!peer || !connected() || !encoder) return false;
    crypto::ByteView packet;
    try {
      packet = encoder->encode(frame);
    } catch (const std::exception&) {
      return false;
    }
    std::uint8_t flags = encoder->channels() == 2 ? kFlagStereo : 0;
    crypto::ByteView payload = packet;
    if (cfg.fec) {
      flags |= attach_redundant_frame_into(payload_room, packet,
                                           previous ? std::optional<crypto::ByteView>(*previous) : std::nullopt);
      payload = payload_room;
    }
    std::size_t len = 0;
    const bool sent = send(PacketKind::Audio, seq, seq * samples, flags, payload, &len);
    if (sent) {
      std::lock_guard lock(cfg.stats->mu);
      ++cfg.stats->stats.packets_tx;
      cfg.stats->stats.bytes_tx += len;
    }
    if (!previous) previous.emplace();
    previous->assign(packet.begin(), packet.end());
    ++seq;
    return sent;
  }

  void on_playout() {
    auto next = jitter->pop();
    std::optional<std::span<const std::int16_t>> pcm;
    try {
      if (auto* f = std::get_if<JitterFrame>(&next)) {
        pcm = decoder->decode_frame(crypto::ByteView(f->packet));
      } else if (std::holds_alternative<JitterLost>(next)) {
        pcm = decoder->decode_frame(std::nullopt);
        std::lock_guard lock(cfg.stats->mu);
        ++cfg.stats->stats.plc;
      }
    } catch (const std::exception&) {
      pcm.reset();
    }
    if (pcm && cfg.sink) cfg.sink->write(pcm->data(), pcm->size());
  }

  void on_stats() {
    if (jitter) {
      std::lock_guard lock(cfg.stats->mu);
      auto& s = cfg.stats->stats;
      const auto& c = jitter->counters();
      s.lost = c.lost;
      s.fec_recovered = c.fec_recovered;
      s.late = c.late;
      s.duplicates = c.duplicates;
      s.underruns = c.underruns;
      s.jitter_ms = jitter->jitter_ms();
      s.buffer_ms = static_cast<double>(jitter->queued()) * cfg.frame_ms;
    }
    if (peer) send(PacketKind::Ping, ++pings, micros(), 0, {});
    auto now = Clock::now();
    if (!connected()) {
      if (now - start > cfg.connect_timeout) reason = EndReason::never_connected;
    } else if (now - last_heard > cfg.idle_timeout) {
      reason = EndReason::silence;
    }
  }
};

// Room for the datagrams one read takes: a batch read that comes back short
// has emptied the socket, so a wake-up pays one read, not a second that
// finds nothing.
struct ReceiveBatch {
  static constexpr unsigned kCount = 8;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kCount * kReceiveBuffer);
  std::array<udp::endpoint, kCount> from{};
  std::array<iovec, kCount> iov{};
  struct alignas(cmsghdr) Control {
    char data[CMSG_SPACE(sizeof(timespec))];
  };
  std::array<Control, kCount> control{};
  std::array<mmsghdr, kCount> msgs{};
  ReceiveBatch() {
    for (unsigned i = 0; i < kCount; ++i) {
      iov[i] = {bytes.data() + i * kReceiveBuffer, kReceiveBuffer};
      msghdr& m = msgs[i].msg_hdr;
      m.msg_name = from[i].data();
      m.msg_iov = &iov[i];
      m.msg_iovlen = 1;
      m.msg_control = control[i].data;
    }
  }
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  // The lengths a read overwrites, set again before the next.
  void rearm() {
    for (unsigned i = 0; i < kCount; ++i) {
      msghdr& m = msgs[i].msg_hdr;
      m.msg_namelen = static_cast<socklen_t>(from[i].capacity());
      m.msg_controllen = sizeof control[i].data;
      m.msg_flags = 0;
    }
  }
};

// Every datagram waiting, each handled with the instant the kernel stamped
// on it; none once the session has its end.
void receive_waiting(Loop& l, ReceiveBatch& batch) {
  // The stamps are wall-clock time: moved onto the loop's clock once a call.
  std::optional<Clock::duration> wall_to_loop;
  for (int errors = 0; !l.reason && errors < 8;) {
    batch.rearm();
    const int n = ::recvmmsg(l.sock, batch.msgs.data(), ReceiveBatch::kCount, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // A signal, or an error the peer's side sent back for an earlier
      // datagram (its port closed): reported once, and read past.
      ++errors;
      continue;
    }
    const auto now = Clock::now();
    for (int k = 0; k < n && !l.reason; ++k) {
      msghdr& msg = batch.msgs[static_cast<std::size_t>(k)].msg_hdr;
      udp::endpoint& from = batch.from[static_cast<std::size_t>(k)];
      from.resize(msg.msg_namelen);
      auto at = now;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        if (!wall_to_loop) {
          timespec wall{};
          ::clock_gettime(CLOCK_REALTIME, &wall);
          wall_to_loop =
              now.time_since_epoch() - std::chrono::seconds(wall.tv_sec) - std::chrono::nanoseconds(wall.tv_nsec);
        }
        const auto stamped = Clock::time_point(*wall_to_loop + std::chrono::seconds(stamp.tv_sec) +
                                               std::chrono::nanoseconds(stamp.tv_nsec));
        // A wall clock set back or forth meanwhile: the read's instant.
        if (stamped <= at && at - stamped < std::chrono::seconds(1)) at = stamped;
      }
      const std::size_t len = std::min<std::size_t>(batch.msgs[static_cast<std::size_t>(k)].msg_len, kReceiveBuffer);
      l.on_datagram(std::span<std::uint8_t>(static_cast<std::uint8_t*>(msg.msg_iov->iov_base), len), from, at);
    }
    // An error met after the first datagram comes back on the next read.
    if (static_cast<unsigned>(n) < ReceiveBatch::kCount) return;
  }
}

// A device's own queue feeds the loop: its capture callback wakes the loop,
// which saves a thread and a hand-over per frame. A computed source wakes
// nobody: the loop takes its frames when they are due.
void attach_source(Loop& l) {
  if (!l.cfg.source) return;
  l.paced = l.cfg.source->paced.get();
  l.input = l.cfg.source->frames;
  if (!l.input) return;
  std::weak_ptr<Wakeup> wakeup = l.wakeup;
  l.input->on_change([wakeup] {
    if (auto w = wakeup.lock()) w->notify();
  });
}

Clock::time_point next_tick(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  due += period;
  return due <= now ? now + period : due;
}

// Whether a datagram that comes during the coming wait must wake the loop.
// Once connected, with frames to take or play within two frames, the loop
// reads what came at its next frame: the kernel's stamps keep each
// datagram's instant, audio waits in the jitter buffer for a playout tick
// anyway, and neither side pays a wake-up for the other's frame. Only the
// peer's ping must be answered at once (its round trip is measured): from
// shortly before the next one is due, 500 ms after the last, until it came.
bool wake_for_datagrams(const Loop& l, Clock::time_point now, Clock::time_point deadline) {
  if (!l.connected()) return true;
  const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(l.cfg.frame_ms));
  if (!l.peer_ping || now + 3 * frame / 2 >= *l.peer_ping + 500ms) return true;
  return !l.input && deadline - now > 2 * frame;
}

// Sleeps until the deadline, a wake-up or (when it must wake the loop) a
// datagram, in one poll: the loop's only wait, with no timer to arm or
// disarm around it.
void wait_for(Loop& l, Clock::time_point deadline) {
  const auto now = Clock::now();
  const auto left = std::max(deadline - now, Clock::duration(0));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd fds[2] = {{l.wakeup->fd(), POLLIN, 0}, {l.sock, POLLIN, 0}};
  const nfds_t count = wake_for_datagrams(l, now, deadline) ? 2 : 1;
  if (::ppoll(fds, count, &ts, nullptr) > 0 && (fds[0].revents & POLLIN)) l.wakeup->clear();
}

// Timers of this thread fire at their instant, not up to the default 50 µs
// later; the thread, lent by the blocking pool, gets its own value back.
struct ExactTimers {
  int before = static_cast<int>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  ExactTimers() { ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0); }
  ~ExactTimers() {
    if (before > 0) ::prctl(PR_SET_TIMERSLACK, before, 0, 0, 0);
  }
};

// The session on a thread of its own: every wake-up (its frame's instant, a
// datagram, a device's frame, the stop) costs one poll, and a datagram is
// read in the wake-up it caused or, while the loop is busy, in the next.
EndReason run_loop(Loop& l) {
  ExactTimers exact;
  ReceiveBatch batch;
  l.welcomed = !l.cfg.is_client;
  l.samples = l.cfg.frame_ms * 48;
  l.start = Clock::now();
  l.sock = std::exchange(l.cfg.socket.fd, -1);
  ::fcntl(l.sock, F_SETFL, ::fcntl(l.sock, F_GETFL) | O_NONBLOCK);
  const int on = 1;
  ::setsockopt(l.sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (l.cfg.peer) {
    l.peer = udp::endpoint(asio::ip::make_address_v4(l.cfg.peer->ip), l.cfg.peer->port);
    l.link_to_peer();
  }
  if (l.cfg.source) {
    const std::uint32_t channels = l.cfg.source->channels;
    attach_source(l);
    l.align_pending = l.cfg.is_client && l.paced;
    try {
      l.encoder = std::make_unique<VoiceEncoder>(channels, l.samples, l.cfg.bitrate, l.cfg.music);
    } catch (const std::exception& e) {
      log::error(kLog, "voice encoder: {}", error_chain(e));
      if (l.input) l.input->close();
      l.input.reset();
      l.paced = nullptr;
    }
  }
  if (l.cfg.sink) {
    try {
      l.decoder = std::make_unique<VoiceDecoder>(l.cfg.sink->channels, l.samples);
      l.jitter = std::make_unique<JitterBuffer>(l.cfg.frame_ms, 2.0 * l.cfg.frame_ms, 120.0);
    } catch (const std::exception& e) {
      log::error(kLog, "voice decoder: {}", error_chain(e));
      l.cfg.sink.reset();
    }
  }
  l.last_heard = Clock::now();
  l.cfg.stop->attach([wakeup = l.wakeup] { wakeup->notify(); });

  const auto frame = std::chrono::milliseconds(l.cfg.frame_ms);
  // How far a playout tick may move to share the wake-up of a source frame:
  // both come once a frame, so from the first shared one (at the latest
  // one frame in) they stay together, and a frame period costs the loop
  // one wake-up for both.
  const auto ride = std::chrono::duration_cast<Clock::duration>(frame) / 2;
  auto now = Clock::now();
  auto playout_due = now, stats_due = now, hello_due = now;
  while (!l.reason) {
    if (l.cfg.stop->raised()) {
      l.reason = EndReason::stopped;
      break;
    }
    receive_waiting(l, batch);
    if (l.reason) break;
    bool fed = false;
    for (int i = 0; i < 8 && l.input; ++i) {
      auto f = l.input->try_pop();
      if (!f) {
        if (l.input->closed_and_empty()) l.input.reset();
        break;
      }
      l.on_input(*f);
      fed = true;
    }
    now = Clock::now();
    for (int i = 0; i < 8 && l.paced && l.paced->due() <= now; ++i) {
      const auto due = l.paced->due();
      auto f = l.paced->next(now);
      if (!f) {
        l.paced = nullptr;
        break;
      }
      if (l.on_input(*f) && l.align_pending) l.send_lag = Clock::now() - due;
      fed = true;
    }
    if (l.jitter && fed && now + ride >= playout_due) {
      l.on_playout();
      playout_due = now + frame;
    } else if (l.jitter && now >= playout_due) {
      l.on_playout();
      playout_due = next_tick(playout_due, frame, now);
    }
    if (now >= stats_due) {
      l.on_stats();
      stats_due = next_tick(stats_due, 500ms, now);
      if (l.reason) break;
    }
    if (l.cfg.is_client && !l.welcomed && now >= hello_due) {
      l.send(PacketKind::Hello, 0, 0, 0, {});
      hello_due += 1s;
    }
    // While frames come, the timer only catches a tick the source missed.
    const bool frames_come = l.input || l.paced;
    // The stats tick and its ping wait for the next frame's wake-up (at
    // most a frame, never early, so no bound is checked before it is due)
    // instead of waking the loop, and the peer, on a phase of their own.
    auto deadline = stats_due + (frames_come ? Clock::duration(frame) : Clock::duration(0));
    if (l.paced) deadline = std::min(deadline, l.paced->due());
    if (l.jitter) deadline = std::min(deadline, playout_due + (frames_come ? ride : Clock::duration(0)));
    if (l.cfg.is_client && !l.welcomed) deadline = std::min(deadline, hello_due);
    wait_for(l, deadline);
  }
  const EndReason reason = *l.reason;
  if (l.peer && reason != EndReason::peer_ended) {
    for (int i = 0; i < 3; ++i) l.send(PacketKind::Bye, 0, 0, 0, {});
  }
  {
    std::lock_guard lock(l.cfg.stats->mu);
    l.cfg.stats->stats.connected = false;
  }
  // A WAV file is written here.
  if (l.cfg.sink) l.cfg.sink->finish();
  // Dropping the source stops its producer.
  l.input.reset();
  l.paced = nullptr;
  l.cfg.source.reset();
  ::close(std::exchange(l.sock, -1));
  return reason;
}

}  // namespace

const char* end_reason_text(EndReason r) {
  switch (r) {
    case EndReason::stopped: return "stopped";
    case EndReason::peer_ended: return "the other side ended the session";
    case EndReason::silence: return "no packets for too long";
    case EndReason::never_connected: return "the other side never connected";
  }
  return "stopped";
}

boost::json::object voice_stats_json(const VoiceStats& s) {
  boost::json::object o;
  o["connected"] = s.connected;
  o["packets_rx"] = s.packets_rx;
  o["packets_tx"] = s.packets_tx;
  o["bytes_rx"] = s.bytes_rx;
  o["bytes_tx"] = s.bytes_tx;
  o["lost"] = s.lost;
  o["plc"] = s.plc;
  o["fec_recovered"] = s.fec_recovered;
  o["late"] = s.late;
  o["duplicates"] = s.duplicates;
  o["underruns"] = s.underruns;
  o["jitter_ms"] = s.jitter_ms;
  o["buffer_ms"] = s.buffer_ms;
  if (s.rtt_ms) {
    o["rtt_ms"] = *s.rtt_ms;
  } else {
    o["rtt_ms"] = nullptr;
  }
  o["bad_packets"] = s.bad_packets;
  if (s.peer) {
    o["peer"] = *s.peer;
  } else {
    o["peer"] = nullptr;
  }
  return o;
}

std::string voice_stats_summary(const VoiceStats& s) {
  return fmt::format("tx {} rx {} lost {} fec-repaired {} plc {} late {} jitter {:.1f} ms buffer {:.0f} ms rtt {}",
                     s.packets_tx, s.packets_rx, s.lost, s.fec_recovered, s.plc, s.late, s.jitter_ms, s.buffer_ms,
                     s.rtt_ms ? fmt::format("{:.1f} ms", *s.rtt_ms) : std::string("-"));
}

void StopSignal::raise() {
  raised_ = true;
  std::lock_guard lock(mu_);
  if (wake_) wake_();
}

void StopSignal::attach(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  if (raised_) wake_();
}

BoundUdp bind_udp(const std::string& ipv4) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = asio::ip::make_address_v4(ipv4).to_uint();
  a.sin_addr.s_addr = htonl(a.sin_addr.s_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return BoundUdp{fd, ntohs(a.sin_port)};
}

asio::awaitable<EndReason> run_voice_endpoint(EndpointConfig cfg) {
  auto loop = std::make_shared<Loop>(std::move(cfg));
  // A task destroyed before the session ends (cancelled) still ends it,
  // whose thread would otherwise run on to its silence bound.
  struct EndsTheLoop {
    std::shared_ptr<StopSignal> stop;
    ~EndsTheLoop() { stop->raise(); }
  } ends{loop->cfg.stop};
  auto running = async::run_blocking([loop] { return run_loop(*loop); });
  co_return co_await std::move(running);
}

}  // namespace j8::voice
