// One end of a voice session: the UDP socket, hello and welcome, Opus audio
// out and in through the jitter buffer, pings, statistics and time-outs.
// Host (daemon) and client (`j8 voice`) run the same loop, on a thread of
// its own that sleeps in one poll; a device's producer wakes it with each
// frame, a computed source's frames are taken at their due instants, and it
// hands each decoded frame to the sink, whose writes never wait (a device's
// queue takes them under its lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/crypto/bytes.hpp"
#include "j8/voice/audio.hpp"

namespace j8::voice {

enum class EndReason : std::uint8_t { stopped = 0, peer_ended = 1, silence = 2, never_connected = 3 };
const char* end_reason_text(EndReason r);

struct VoiceStats {
  bool connected = false;
  std::uint64_t packets_rx = 0, packets_tx = 0, bytes_rx = 0, bytes_tx = 0;
  std::uint64_t lost = 0, plc = 0, fec_recovered = 0, late = 0, duplicates = 0, underruns = 0;
  double jitter_ms = 0, buffer_ms = 0;
  std::optional<double> rtt_ms;
  std::uint64_t bad_packets = 0;
  std::optional<std::string> peer;
};
boost::json::object voice_stats_json(const VoiceStats& s);
// "tx 0 rx 0 lost 0 fec-repaired 0 plc 0 late 0 jitter 0.0 ms buffer 0 ms rtt -"
std::string voice_stats_summary(const VoiceStats& s);

struct SharedStats {
  std::mutex mu;
  VoiceStats stats;
  VoiceStats snapshot() {
    std::lock_guard lock(mu);
    return stats;
  }
};

// Raised once by any holder; wakes the loop.
class StopSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(); }
  // `wake` runs at the raise (at once if raised already), on the raiser's thread.
  void attach(std::function<void()> wake);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mu_;
  std::function<void()> wake_;
};

struct UdpPeer {
  std::string ip;  // IPv4, dotted
  std::uint16_t port = 0;
  bool operator==(const UdpPeer&) const = default;
};

// A bound IPv4 UDP socket's descriptor and port. Throws std::system_error.
struct BoundUdp {
  int fd = -1;
  std::uint16_t port = 0;
};
BoundUdp bind_udp(const std::string& ipv4);

struct EndpointConfig {
  BoundUdp socket;  // owned by the loop from the start
  std::unique_ptr<AudioInput> source;
  std::uint32_t bitrate = 64000;
  bool music = false;
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<UdpPeer> peer;
  std::shared_ptr<SharedStats> stats = std::make_shared<SharedStats>();
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  crypto::Key32 token{};
  std::shared_ptr<AudioOutput> sink;
  std::uint32_t session_id = 0;
  std::uint32_t frame_ms = 20;
  bool is_client = false;
  bool fec = true;
};

boost::asio::awaitable<EndReason> run_voice_endpoint(EndpointConfig cfg);

}  // namespace j8::voice
