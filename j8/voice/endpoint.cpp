#include "j8/voice/endpoint.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/waker.hpp"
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

// The state only the loop's strand touches.
struct Loop {
  EndpointConfig cfg;
  VoiceKeys keys;
  udp::socket sock;
  std::shared_ptr<async::Waker> waker;
  std::optional<udp::endpoint> peer;
  bool welcomed = false;
  Clock::time_point start, last_heard;
  std::uint32_t seq = 0, pings = 0, samples = 0;
  std::optional<crypto::Bytes> previous;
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
  bool receiver_done = false;
  async::Event receiver_ended;
  std::optional<EndReason> reason;

  Loop(EndpointConfig c, const asio::any_io_executor& ex)
      : cfg(std::move(c)), keys(cfg.token), sock(ex), waker(async::Waker::create(ex, true)) {}
  // A loop cut short still closes its socket (the sink finishes when its
  // last holder lets go).
  ~Loop() {
    if (cfg.socket.fd >= 0) ::close(cfg.socket.fd);
  }

  std::uint8_t role() const { return cfg.is_client ? 0 : kFlagHost; }
  bool connected() const { return cfg.is_client ? welcomed : peer.has_value(); }

  bool send(PacketKind kind, std::uint32_t a, std::uint32_t b, std::uint8_t flags, crypto::ByteView payload,
            std::size_t* length = nullptr) {
    if (!peer) return false;
    auto d = encode_voice_packet(kind, cfg.session_id, a, b, flags | role(), payload, keys);
    boost::system::error_code ec;
    sock.send_to(asio::buffer(d), *peer, 0, ec);
    if (length) *length = d.size();
    return !ec;
  }

  std::uint32_t micros() const {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }

  void on_datagram(crypto::ByteView bytes, const udp::endpoint& from) {
    auto decoded = decode_voice_packet(bytes, keys);
    if (auto* err = std::get_if<PacketError>(&decoded)) {
      (void)err;
      std::lock_guard lock(cfg.stats->mu);
      ++cfg.stats->stats.bad_packets;
      return;
    }
    auto& p = std::get<VoicePacket>(decoded);
    if (p.session_id != cfg.session_id) return;
    const bool from_host = (p.flags & kFlagHost) != 0;
    if (from_host != cfg.is_client) return;
    if (!peer) {
      if (p.kind != PacketKind::Hello) return;
    } else if (from != *peer) {
      return;
    }
    last_heard = Clock::now();
    {
      std::lock_guard lock(cfg.stats->mu);
      ++cfg.stats->stats.packets_rx;
      cfg.stats->stats.bytes_rx += bytes.size();
    }
    switch (p.kind) {
      case PacketKind::Hello:
        if (cfg.is_client) break;
        peer = from;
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
        align_source();
        on_audio(p);
        break;
      case PacketKind::Ping: send(PacketKind::Pong, p.word_a, p.word_b, 0, {}); break;
      case PacketKind::Pong: {
        double rtt = static_cast<double>(static_cast<std::uint32_t>(micros() - p.word_b)) / 1000.0;
        if (rtt >= 10000.0) break;
        std::lock_guard lock(cfg.stats->mu);
        auto& r = cfg.stats->stats.rtt_ms;
        r = r ? 0.2 * rtt + 0.8 * *r : rtt;
        break;
      }
      case PacketKind::Bye: reason = EndReason::peer_ended; break;
    }
  }

  void align_source() {
    if (!align_pending || !paced || !send_lag || ++host_frames_heard < kAlignAfter) return;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(cfg.frame_ms));
    auto wrap = [&](Clock::duration d) {
      d %= period;
      return d < Clock::duration(0) ? d + period : d;
    };
    align_shifts.push_back(wrap(Clock::now() - *send_lag - paced->due()));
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

  void on_audio(const VoicePacket& p) {
    if (!jitter) return;
    crypto::ByteView primary = p.payload;
    std::optional<crypto::ByteView> redundant;
    if (p.flags & kFlagRedundant) {
      auto split = split_redundant_frame(p.payload);
      if (!split) return;
      primary = split->primary;
      redundant = split->redundant;
    }
    const double arrival = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double media = static_cast<double>(p.word_b) / 48.0;
    if (redundant) {
      jitter->push(p.word_a - 1, crypto::Bytes(redundant->begin(), redundant->end()), true, arrival,
                   media - cfg.frame_ms);
    }
    jitter->push(p.word_a, crypto::Bytes(primary.begin(), primary.end()), false, arrival, media);
  }

  // Whether the frame was sent.
  bool on_input(Frame frame) {
    if (!peer || !connected() || !encoder) return false;
    crypto::Bytes packet;
    try {
      packet = encoder->encode(frame);
    } catch (const std::exception&) {
      return false;
    }
    std::uint8_t flags = encoder->channels() == 2 ? kFlagStereo : 0;
    crypto::Bytes payload;
    if (cfg.fec) {
      auto r = attach_redundant_frame(packet, previous ? std::optional<crypto::ByteView>(*previous) : std::nullopt);
      payload = std::move(r.payload);
      flags |= r.flag;
    } else {
      payload = packet;
    }
    std::size_t len = 0;
    const bool sent = send(PacketKind::Audio, seq, seq * samples, flags, payload, &len);
    if (sent) {
      std::lock_guard lock(cfg.stats->mu);
      ++cfg.stats->stats.packets_tx;
      cfg.stats->stats.bytes_tx += len;
    }
    previous = std::move(packet);
    ++seq;
    return sent;
  }

  void on_playout() {
    auto next = jitter->pop();
    std::optional<Frame> pcm;
    try {
      if (auto* f = std::get_if<JitterFrame>(&next)) {
        pcm = decoder->decode(crypto::ByteView(f->packet));
      } else if (std::holds_alternative<JitterLost>(next)) {
        pcm = decoder->decode(std::nullopt);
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

// Holds the loop until the socket closes.
asio::awaitable<void> receive_loop(std::shared_ptr<Loop> held) {
  Loop& l = *held;
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await l.sock.async_receive_from(asio::buffer(buf), from,
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !l.sock.is_open()) break;
    if (ec || l.reason) continue;
    // On the loop's strand: handled here, and the loop woken only when the
    // datagram ended the session.
    l.on_datagram(crypto::ByteView(buf.data(), n), from);
    if (l.reason) l.waker->notify();
  }
  l.receiver_done = true;
  l.receiver_ended.set();
  l.waker->notify();
}

// A device's own queue feeds the loop: its capture callback wakes the loop,
// which saves a thread and a hand-over per frame. A computed source wakes
// nobody: the loop takes its frames when they are due.
void attach_source(Loop& l) {
  if (!l.cfg.source) return;
  l.paced = l.cfg.source->paced.get();
  l.input = l.cfg.source->frames;
  if (!l.input) return;
  std::weak_ptr<async::Waker> waker = l.waker;
  l.input->on_change([waker] {
    if (auto w = waker.lock()) w->notify();
  });
}

Clock::time_point next_tick(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  due += period;
  return due <= now ? now + period : due;
}

asio::awaitable<EndReason> endpoint_body(std::shared_ptr<Loop> held) {
  Loop& l = *held;
  l.welcomed = !l.cfg.is_client;
  l.samples = l.cfg.frame_ms * 48;
  l.start = Clock::now();
  l.sock.assign(udp::v4(), std::exchange(l.cfg.socket.fd, -1));
  l.sock.non_blocking(true);
  if (l.cfg.peer) l.peer = udp::endpoint(asio::ip::make_address_v4(l.cfg.peer->ip), l.cfg.peer->port);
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
  l.cfg.stop->attach(l.waker);
  async::spawn(l.sock.get_executor(), receive_loop(held));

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
    if (l.reason) break;
    bool fed = false;
    for (int i = 0; i < 8 && l.input; ++i) {
      auto f = l.input->try_pop();
      if (!f) {
        if (l.input->closed_and_empty()) l.input.reset();
        break;
      }
      l.on_input(std::move(*f));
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
      if (l.on_input(std::move(*f)) && l.align_pending) l.send_lag = Clock::now() - due;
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
    auto waiting = l.waker->wait_until(deadline);
    co_await std::move(waiting);
  }
  const EndReason reason = *l.reason;
  if (l.peer && reason != EndReason::peer_ended) {
    for (int i = 0; i < 3; ++i) l.send(PacketKind::Bye, 0, 0, 0, {});
  }
  {
    std::lock_guard lock(l.cfg.stats->mu);
    l.cfg.stats->stats.connected = false;
  }
  // A WAV file is written here: off the loop's thread.
  if (l.cfg.sink) {
    auto finishing = async::run_blocking([sink = l.cfg.sink] { sink->finish(); });
    co_await std::move(finishing);
  }
  // Dropping the source stops its producer.
  l.input.reset();
  l.paced = nullptr;
  l.cfg.source.reset();
  boost::system::error_code ec;
  l.sock.close(ec);
  if (!l.receiver_done) {
    auto waiting = l.receiver_ended.wait();
    co_await std::move(waiting);
  }
  co_return reason;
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
  if (waker_) waker_->notify();
}

void StopSignal::attach(std::shared_ptr<async::Waker> w) {
  std::lock_guard lock(mu_);
  waker_ = std::move(w);
  if (raised_) waker_->notify();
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
  auto ex = co_await asio::this_coro::executor;
  // The media thread: the loop's timer, socket and source wake-ups each
  // wake that one thread, and being one it needs no strand; without a
  // runtime (tests), a strand on the caller's executor.
  auto* runtime = async::Runtime::current();
  auto strand = runtime ? runtime->media_executor() : async::own_strand(ex);
  auto loop = std::make_shared<Loop>(std::move(cfg), strand);
  auto result = std::make_shared<EndReason>(EndReason::stopped);
  auto body = [](std::shared_ptr<Loop> l, std::shared_ptr<EndReason> out) -> asio::awaitable<void> {
    auto running = endpoint_body(l);
    *out = co_await std::move(running);
  };
  auto running = async::run_on(strand, body(loop, result));
  co_await std::move(running);
  co_return *result;
}

}  // namespace j8::voice
