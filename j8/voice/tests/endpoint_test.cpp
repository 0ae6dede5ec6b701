// An endpoint with a file source against a peer on a real UDP socket: each
// of the file's frames goes out once, in order, not before its instant and
// without falling behind, and the audio decodes to what the file holds.
#include "j8/voice/endpoint.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include "base/async/runtime.hpp"
#include "j8/voice/analysis.hpp"
#include "j8/voice/opus_codec.hpp"
#include "j8/voice/packet.hpp"

namespace j8::voice {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Heard {
  std::uint32_t seq;
  Clock::time_point at;
  crypto::Bytes opus;
};

// The other end: answers hello, keeps every Audio datagram with its
// arrival, and raises the stop once the audio has been quiet for a while.
class Peer {
 public:
  Peer(bool host, const VoiceKeys& keys, std::uint32_t session) : host_(host), keys_(keys), session_(session) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  ~Peer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  void send_to(PacketKind kind, std::uint16_t port, std::uint32_t word_a = 0, std::uint32_t word_b = 0) {
    auto d = encode_voice_packet(kind, session_, word_a, word_b, host_ ? kFlagHost : 0, {}, keys_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  void send_audio(std::uint32_t seq, crypto::ByteView opus, std::uint16_t port) {
    auto d = encode_voice_packet(PacketKind::Audio, session_, seq, seq * 960, host_ ? kFlagHost : 0, opus, keys_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  void send_raw(const std::uint8_t* d, std::size_t n, const sockaddr_in& to) {
    ::sendto(fd_, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // One datagram, waiting at most until `until`.
  ssize_t receive(std::uint8_t* buf, std::size_t size, sockaddr_in& from, socklen_t& len, Clock::time_point until) {
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (wait.count() <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((wait.count() + 999) / 1000)) <= 0) return 0;
    return ::recvfrom(fd_, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  }

  // When the last datagram read reached the socket, by the system's clock:
  // unlike the time it was read, not moved by how late this thread ran.
  std::chrono::nanoseconds last_arrival() const {
    timespec ts{};
    if (::ioctl(fd_, SIOCGSTAMPNS, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  // The session's next packet before `until`, read at `at`; a client's
  // hello is welcomed and its port kept in `client_port`.
  std::optional<VoicePacket> next_packet(Clock::time_point until, std::uint16_t& client_port, Clock::time_point& at) {
    std::uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = receive(buf, sizeof buf, from, len, until);
    at = Clock::now();
    if (n <= 0) return std::nullopt;
    auto decoded = decode_voice_packet(crypto::ByteView(buf, static_cast<std::size_t>(n)), keys_);
    auto* p = std::get_if<VoicePacket>(&decoded);
    if (!p || p->session_id != session_) return std::nullopt;
    if (p->kind == PacketKind::Hello) {
      client_port = ntohs(from.sin_port);
      send_to(PacketKind::Welcome, client_port);
    }
    return *p;
  }

  void run(StopSignal& stop, Clock::time_point give_up) {
    std::uint8_t buf[2048];
    Clock::time_point last_audio{};
    while (Clock::now() < give_up) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      const auto now = Clock::now();
      if (n <= 0) {
        if (!heard.empty() && now - last_audio > 400ms) break;
        continue;
      }
      auto decoded = decode_voice_packet(crypto::ByteView(buf, static_cast<std::size_t>(n)), keys_);
      auto* p = std::get_if<VoicePacket>(&decoded);
      if (!p || p->session_id != session_) continue;
      if (p->kind == PacketKind::Hello && host_) send_to(PacketKind::Welcome, ntohs(from.sin_port));
      if (p->kind != PacketKind::Audio) continue;
      crypto::ByteView primary = p->payload;
      if (p->flags & kFlagRedundant) primary = split_redundant_frame(p->payload)->primary;
      heard.push_back({p->word_a, now, crypto::Bytes(primary.begin(), primary.end())});
      last_audio = now;
    }
    stop.raise();
  }

  std::vector<Heard> heard;

 private:
  bool host_;
  const VoiceKeys& keys_;
  std::uint32_t session_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A client endpoint with a 440 Hz mono source on a UDP socket of its own,
// against a stand-in host; the token is `token_byte` over and over.
struct ClientAgainstHost {
  ClientAgainstHost(std::uint8_t token_byte, std::uint32_t session)
      : cfg(client_config(token_byte, session)), keys(cfg.token), host(true, keys, session) {
    cfg.peer = UdpPeer{"127.0.0.1", host.port()};
  }
  static EndpointConfig client_config(std::uint8_t token_byte, std::uint32_t session) {
    EndpointConfig c;
    c.token.fill(token_byte);
    c.session_id = session;
    c.is_client = true;
    c.socket = bind_udp("127.0.0.1");
    c.source = open_audio_source(SourceTone{440}, 1, 960);
    return c;
  }
  // Runs the client while `host_side` plays the host on a thread of its
  // own, and stops the client once `host_side` returns.
  EndReason run(async::Runtime& rt, const std::function<void()>& host_side) {
    const auto stop = cfg.stop;
    std::thread other([&] {
      host_side();
      stop->raise();
    });
    auto reason = rt.block_on(run_voice_endpoint(std::move(cfg)));
    other.join();
    return reason;
  }
  EndpointConfig cfg;
  const VoiceKeys keys;
  Peer host;
};

TEST(VoiceEndpoint, AFileSourceSendsEachFrameOnceInOrderAtItsInstant) {
  struct Case {
    bool client;
    std::uint32_t channels, frame_ms;
  } cases[] = {{true, 1, 20}, {false, 2, 10}};
  const auto dir = stdfs::temp_directory_path() / ("voice_endpoint_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client ? "client" : "host");
    // 0.4 s of silence, then 0.8 s of 440 Hz.
    const std::uint32_t n = c.frame_ms * 48;
    std::vector<std::int16_t> pcm;
    for (int i = 0; i < 57600; ++i) {
      auto v = i < 19200 ? 0 : static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
      pcm.insert(pcm.end(), c.channels, static_cast<std::int16_t>(v));
    }
    const std::size_t frames = 57600 / n;
    auto wav = wav_bytes(pcm, c.channels);
    const auto path = dir / "in.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                static_cast<std::streamsize>(wav.size()));

    // Before the stop signal, which ends holding the loop's waker.
    async::Runtime rt;
    EndpointConfig cfg;
    cfg.token.fill(7);
    cfg.session_id = 0x5eed;
    cfg.is_client = c.client;
    cfg.music = !c.client;
    cfg.frame_ms = c.frame_ms;
    cfg.socket = bind_udp("127.0.0.1");
    const VoiceKeys keys(cfg.token);
    Peer peer(c.client, keys, cfg.session_id);
    if (c.client) cfg.peer = UdpPeer{"127.0.0.1", peer.port()};
    const auto stop = cfg.stop;
    const std::uint16_t endpoint_port = cfg.socket.port;
    const auto opened = Clock::now();
    cfg.source = open_audio_source(SourceFile{path}, c.channels, n);
    std::thread other([&] {
      if (!c.client) peer.send_to(PacketKind::Hello, endpoint_port);
      peer.run(*stop, Clock::now() + 20s);
    });
    auto reason = rt.block_on(run_voice_endpoint(std::move(cfg)));
    other.join();
    EXPECT_EQ(reason, EndReason::stopped);

    // The frames due before the peer was known are dropped; every later one
    // goes out, numbered from 0 in the order sent, up to the file's last.
    const auto& heard = peer.heard;
    ASSERT_GT(heard.size() + 15, frames);
    ASSERT_LE(heard.size(), frames);
    const std::size_t skipped = frames - heard.size();
    const auto period = std::chrono::milliseconds(c.frame_ms);
    Clock::duration worst{};
    for (std::size_t s = 0; s < heard.size(); ++s) {
      ASSERT_EQ(heard[s].seq, s);
      const Clock::time_point due = opened + period * static_cast<std::int64_t>(skipped + s);
      EXPECT_GE(heard[s].at, due) << "frame " << s << " early";
      worst = std::max(worst, heard[s].at - due);
    }
    EXPECT_LT(worst, 250ms);

    VoiceDecoder decoder(c.channels, n);
    std::vector<std::int16_t> left;
    for (const auto& h : heard) {
      auto out = decoder.decode(crypto::ByteView(h.opus));
      for (std::size_t i = 0; i < out.size(); i += c.channels) left.push_back(out[i]);
    }
    ASSERT_EQ(left.size(), heard.size() * n);
    const std::size_t tone_at = 19200 - skipped * n;
    std::vector<std::int16_t> quiet(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(tone_at - 960));
    std::vector<std::int16_t> tone(left.begin() + static_cast<std::ptrdiff_t>(tone_at + 4800), left.end() - 960);
    EXPECT_LT(analyze_samples(quiet).at("rms").to_number<double>(), 50);
    EXPECT_NEAR(dominant_frequency(tone, 48000), 440, 5);
    EXPECT_GT(analyze_samples(tone).at("rms").to_number<double>(), 3000);
  }
  stdfs::remove_all(dir);
}

// A client's computed source steps in with the host's frames: a host that
// sends half a frame after the client's frames finds, after the first few,
// the client's frames arriving as its own leave, each numbered in turn; one
// host frame among the first that comes late does not set the client's pace.
TEST(VoiceEndpoint, AClientsComputedSourceSendsAsTheHostsFramesArrive) {
  struct Case {
    const char* name;
    std::size_t late_frame;  // the host's frame that leaves late, by 8 ms
  } cases[] = {{"on time", SIZE_MAX}, {"the tenth late", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime rt;
    ClientAgainstHost t(9, 0xa11e);
    auto& host = t.host;
    const auto period = 20ms;
    constexpr int kHostFrames = 80;
    std::vector<Clock::time_point> sent;  // the host's frames
    std::vector<Heard> heard;
    auto reason = t.run(rt, [&] {
      const auto give_up = Clock::now() + 20s;
      std::uint16_t client_port = 0;
      std::optional<Clock::time_point> next;
      while (Clock::now() < give_up && sent.size() < kHostFrames) {
        const auto due = next ? *next + (sent.size() == c.late_frame ? 8ms : 0ms) : Clock::time_point{};
        if (next && Clock::now() >= due) {
          const auto k = static_cast<std::uint32_t>(sent.size());
          const std::uint8_t opus[3] = {1, 2, 3};
          host.send_audio(k, crypto::ByteView(opus, sizeof opus), client_port);
          sent.push_back(Clock::now());
          *next += period;
          continue;
        }
        Clock::time_point now;
        auto p = host.next_packet(next ? due : Clock::now() + 50ms, client_port, now);
        if (!p || p->kind != PacketKind::Audio) continue;
        heard.push_back({p->word_a, now, {}});
        if (!next) next = now + period / 2;
      }
    });
    EXPECT_EQ(reason, EndReason::stopped);
    ASSERT_EQ(sent.size(), kHostFrames);
    ASSERT_FALSE(heard.empty());
    for (std::size_t s = 0; s < heard.size(); ++s) ASSERT_EQ(heard[s].seq, heard[0].seq + s);
    // Each client frame's distance to the host frame nearest it, once the
    // host's first 20 frames have gone.
    std::vector<double> apart;
    for (const auto& h : heard) {
      if (h.at < sent[20]) continue;
      auto gap = std::chrono::duration<double, std::milli>(h.at - sent[0]).count();
      gap = std::fmod(gap, 20.0);
      apart.push_back(std::min(gap, 20.0 - gap));
    }
    ASSERT_GT(apart.size(), 40u);
    std::sort(apart.begin(), apart.end());
    // Halfway between lined up (0) and the client's own pace, half a frame
    // from the host's (10): a loaded machine's wake-ups come late by
    // milliseconds.
    EXPECT_LT(apart[apart.size() / 2], 5.0) << "the client's frames keep their own pace";
  }
}

// The twice-a-second stats tick sends its ping in the wake-up of a source
// frame, right after the frame's datagram, not on a phase of its own (which
// costs each side one more wake-up per tick). The source is opened half a
// frame before the loop starts, so a tick kept on the loop's own phase
// would fall between frames.
TEST(VoiceEndpoint, PingsLeaveWithTheFrames) {
  struct Case {
    bool client;
    std::uint32_t channels;
  } cases[] = {{true, 1}, {false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client ? "client" : "host");
    async::Runtime rt;
    EndpointConfig cfg;
    cfg.token.fill(5);
    cfg.session_id = 0x9119;
    cfg.is_client = c.client;
    cfg.music = !c.client;
    cfg.socket = bind_udp("127.0.0.1");
    const VoiceKeys keys(cfg.token);
    Peer other(c.client, keys, cfg.session_id);
    if (c.client) cfg.peer = UdpPeer{"127.0.0.1", other.port()};
    const std::uint16_t endpoint_port = cfg.socket.port;
    const auto stop = cfg.stop;
    cfg.source = open_audio_source(SourceTone{440}, c.channels, 960);
    std::this_thread::sleep_for(10ms);
    struct Got {
      PacketKind kind;
      std::chrono::nanoseconds at;
    };
    std::vector<Got> got;
    std::thread peer([&] {
      if (!c.client) other.send_to(PacketKind::Hello, endpoint_port);
      const auto until = Clock::now() + 2200ms;
      std::uint8_t buf[2048];
      while (Clock::now() < until) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = other.receive(buf, sizeof buf, from, len, until);
        if (n <= 0) continue;
        const auto arrived = other.last_arrival();
        auto decoded = decode_voice_packet(crypto::ByteView(buf, static_cast<std::size_t>(n)), keys);
        auto* p = std::get_if<VoicePacket>(&decoded);
        if (!p || p->session_id != cfg.session_id) continue;
        if (p->kind == PacketKind::Hello) other.send_to(PacketKind::Welcome, ntohs(from.sin_port));
        got.push_back({p->kind, arrived});
      }
      stop->raise();
    });
    auto reason = rt.block_on(run_voice_endpoint(std::move(cfg)));
    peer.join();
    EXPECT_EQ(reason, EndReason::stopped);
    // Every ping after the first (the loop's start) against the frame
    // datagram before it.
    std::optional<std::chrono::nanoseconds> frame;
    int pings = 0;
    for (const auto& g : got) {
      if (g.kind == PacketKind::Audio) frame = g.at;
      if (g.kind != PacketKind::Ping || pings++ == 0) continue;
      ASSERT_TRUE(frame) << "ping " << pings;
      const double after = std::chrono::duration<double, std::milli>(g.at - *frame).count();
      EXPECT_LT(after, 3.0) << "ping " << pings;
    }
    EXPECT_GE(pings, 4);
  }
}

}  // namespace
}  // namespace j8::voice

namespace j8::voice {
namespace {

// Once the peer is known (a client's from the start, a host's from its
// hello), a datagram from any other address never reaches the loop: a
// stranger's junk is not even counted, the peer's own is.
TEST(VoiceEndpoint, OnlyThePeersDatagramsReachTheLoop) {
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client" : "host");
    async::Runtime rt;
    EndpointConfig cfg;
    cfg.token.fill(3);
    cfg.session_id = 0x7a11;
    cfg.is_client = client;
    cfg.socket = bind_udp("127.0.0.1");
    const VoiceKeys keys(cfg.token);
    Peer peer(client, keys, cfg.session_id), stranger(client, keys, cfg.session_id);
    if (client) cfg.peer = UdpPeer{"127.0.0.1", peer.port()};
    const std::uint16_t port = cfg.socket.port;
    const auto stop = cfg.stop;
    const auto stats = cfg.stats;
    std::thread other([&] {
      if (!client) peer.send_to(PacketKind::Hello, port);
      // The session is linked to its peer once it has its peer's hello (a
      // host) or its welcome is on the way (a client).
      if (client) peer.send_to(PacketKind::Welcome, port);
      for (int i = 0; i < 100 && !stats->snapshot().connected; ++i) std::this_thread::sleep_for(10ms);
      const std::uint8_t junk[30] = {0x13};
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      for (int i = 0; i < 3; ++i) stranger.send_raw(junk, sizeof junk, a);
      peer.send_raw(junk, sizeof junk, a);
      std::this_thread::sleep_for(300ms);
      stop->raise();
    });
    auto reason = rt.block_on(run_voice_endpoint(std::move(cfg)));
    other.join();
    EXPECT_EQ(reason, EndReason::stopped);
    EXPECT_EQ(stats->snapshot().bad_packets, 1u);
  }
}

// Between its frames the loop reads the peer's audio at its next frame, but
// a ping is answered at once, and a pong read a frame late still ends the
// round trip at its arrival. The host pings a quarter second after each of
// the client's pings, that is half a frame away from the client's frames.
TEST(VoiceEndpoint, PingsAreAnsweredAtOnceAndARoundTripEndsAtThePongsArrival) {
  async::Runtime rt;
  ClientAgainstHost t(6, 0x5eed);
  auto& host = t.host;
  const auto stats = t.cfg.stats;
  std::vector<double> answers_ms;  // from each of the host's pings to its pong
  auto reason = t.run(rt, [&] {
    const auto until = Clock::now() + 3s;
    std::uint16_t client_port = 0;
    std::optional<Clock::time_point> ping_due, ping_sent;
    std::uint32_t pings = 0;
    while (Clock::now() < until) {
      if (ping_due && Clock::now() >= *ping_due) {
        host.send_to(PacketKind::Ping, client_port, ++pings, 0);
        ping_sent = Clock::now();
        ping_due.reset();
        continue;
      }
      Clock::time_point now;
      auto p = host.next_packet(ping_due ? *ping_due : until, client_port, now);
      if (!p) continue;
      if (p->kind == PacketKind::Ping) {
        host.send_to(PacketKind::Pong, client_port, p->word_a, p->word_b);
        ping_due = now + 250ms;
      } else if (p->kind == PacketKind::Pong && ping_sent && p->word_a == pings) {
        answers_ms.push_back(std::chrono::duration<double, std::milli>(now - *ping_sent).count());
        ping_sent.reset();
      }
    }
  });
  EXPECT_EQ(reason, EndReason::stopped);
  ASSERT_GE(answers_ms.size(), 4u);
  // Judged halfway: a ping left for the next frame waits about half a frame
  // (8-9 ms here), a round trip timed at the pong's reading about a frame
  // (19.5 ms); a loaded machine's wake-ups come late by milliseconds.
  std::vector<double> sorted = answers_ms;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_LT(sorted[sorted.size() / 2], 5.0) << "the host's pings waited for the next frame";
  const auto rtt = stats->snapshot().rtt_ms;
  ASSERT_TRUE(rtt.has_value());
  EXPECT_LT(*rtt, 10.0);
}

// More datagrams than one read of the loop takes, all waiting at once: each
// reaches the session as itself (a ping in the third read's share is
// answered, none is counted twice or taken for another's sender).
TEST(VoiceEndpoint, ABurstLongerThanOneReadReachesTheSessionWhole) {
  async::Runtime rt;
  ClientAgainstHost t(7, 0xb0b5);
  auto& host = t.host;
  const auto stats = t.cfg.stats;
  constexpr std::uint32_t kAudio = 19;
  bool answered = false;
  auto reason = t.run(rt, [&] {
    std::uint16_t client_port = 0;
    Clock::time_point at;
    const auto until = Clock::now() + 3s;
    while (client_port == 0 && Clock::now() < until) host.next_packet(until, client_port, at);
    for (int i = 0; i < 100 && !stats->snapshot().connected; ++i) std::this_thread::sleep_for(10ms);
    // Once it has a ping, the client leaves what comes for its next frame,
    // and the burst waits in the socket.
    host.send_to(PacketKind::Ping, client_port, 1, 0);
    for (bool ponged = false; !ponged && Clock::now() < until;) {
      auto p = host.next_packet(until, client_port, at);
      ponged = p && p->kind == PacketKind::Pong && p->word_a == 1;
    }
    for (std::uint32_t seq = 0; seq < kAudio; ++seq) host.send_audio(seq, {}, client_port);
    host.send_to(PacketKind::Ping, client_port, 77, 0);
    while (!answered && Clock::now() < until) {
      auto p = host.next_packet(until, client_port, at);
      answered = p && p->kind == PacketKind::Pong && p->word_a == 77;
    }
  });
  EXPECT_EQ(reason, EndReason::stopped);
  EXPECT_TRUE(answered) << "the ping behind the first reads' datagrams was not answered";
  const auto s = stats->snapshot();
  EXPECT_EQ(s.packets_rx, 1 + 1 + kAudio + 1) << "welcome, ping, audio and ping, each once";
  EXPECT_EQ(s.bad_packets, 0u);
}

}  // namespace
}  // namespace j8::voice
