// The machine side of LAN direct connections. A DirectServer (one per
// daemon) holds the mac1 key, the admission state and the table of LAN
// channels; serve_lan_connection runs one accepted TCP connection (first
// frame checked against the mac1 tag, then bridged to the home socket); the
// DirectRelay stands in for the relay service towards the machine's LAN home
// socket, which attaches to it like to a relay. One lock guards every table;
// it is never held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/sync.hpp"
#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/frame_link.hpp"
#include "remote/shared/j8-connect/lan_admission.hpp"
#include "remote/shared/j8-connect/noise.hpp"

namespace j8::connect {

inline constexpr std::size_t kLanOutQueue = 256;

// What the home socket sends one LAN connection.
struct LanOutItem {
  enum class Kind : std::uint8_t { Frame, Ready, Close };
  Kind kind = Kind::Frame;
  OutFrame frame;
};

// Tells the relay pump that a connection's queue has room again: the pump
// asks for it when it holds frames back for that connection, the
// connection task answers after each item it takes.
struct LanRoom {
  std::atomic<bool> wanted{false};
  std::atomic<bool> closed{false};  // the connection task closed the queue
  j8::async::WakeMutex m;
  std::shared_ptr<Waker> waker;  // the asking pump's
  void ask(std::shared_ptr<Waker> pump);
  void taken();
};

// A connection's outbound queue (256 items) with the waker of its task.
struct LanOutQueue {
  std::shared_ptr<j8::async::Channel<LanOutItem>> items;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<LanRoom> room = std::make_shared<LanRoom>();
  bool try_send(LanOutItem item);
};

Key32 mac1_key_for(const Key32& machine_static_public);

class DirectServer;

// Set, under the server's lock, when a connection that had sent no first
// frame is evicted to make room; its task's waker is then notified.
struct LanEviction {
  std::atomic<bool> evicted{false};
  std::shared_ptr<Waker> waker;  // under the server's lock
};

// The admission of one accepted connection, owned by its connection task;
// dropping it releases the admission and the connection's channel.
class LanPermit {
 public:
  LanPermit() = default;
  LanPermit(LanPermit&& o) noexcept;
  LanPermit& operator=(LanPermit&& o) noexcept;
  ~LanPermit();
  // The connection's session is established; effective once.
  void authenticated();
  std::uint64_t admission() const { return admission_; }
  const boost::asio::ip::address& peer() const { return peer_; }
  bool pending() const { return pending_; }
  bool known() const { return known_; }
  std::optional<std::uint32_t> channel() const { return channel_; }
  std::chrono::nanoseconds first_frame_wait() const { return first_frame_wait_; }
  bool evicted() const { return eviction_ && eviction_->evicted.load(); }
  explicit operator bool() const { return server_ != nullptr; }

 private:
  friend class DirectServer;
  std::shared_ptr<DirectServer> server_;
  std::uint64_t admission_ = 0;
  boost::asio::ip::address peer_;
  bool pending_ = true;
  bool known_ = false;
  std::chrono::nanoseconds first_frame_wait_{};
  std::shared_ptr<LanEviction> eviction_;
  std::optional<std::uint32_t> channel_;
};

// Counters other tasks read.
struct DirectCounters {
  std::atomic<std::uint64_t> refused{0};  // peers refused by the accept loops' network check
};

class DirectServer : public std::enable_shared_from_this<DirectServer> {
 public:
  struct Token {};
  DirectServer(Token, const Key32& machine_static_public, DirectServerConfig config);
  static std::shared_ptr<DirectServer> create(const Key32& machine_static_public, DirectServerConfig config);

  const DirectServerConfig& config() const { return config_; }
  const Key32& mac1_key() const { return mac1_key_; }
  DirectCounters& counters() { return counters_; }

  // Admission (lan_admission): nothing means close the connection.
  std::optional<LanPermit> admit_lan_peer(const boost::asio::ip::address& peer);
  // The permit's connection waits for its first frame with `waker`, which
  // an eviction notifies; false when it was evicted already.
  bool watch_eviction(const LanPermit& permit, std::shared_ptr<Waker> waker);
  // The permit's connection sent a valid first frame and can no longer be
  // evicted; false when it was evicted already.
  bool first_frame(const LanPermit& permit);
  void record_preauth_failure(const boost::asio::ip::address& peer);
  // A connection that went away within the quick-close time.
  void record_quick_close(const boost::asio::ip::address& peer);
  // One tagged handshake message of the permit's connection (the channel
  // message without its tag): the replay table, the address's share of the
  // token bucket, the bucket.
  HandshakeCheck check_handshake(const LanPermit& permit, ByteView message);

  std::uint32_t register_lan_channel(LanPermit& permit, LanOutQueue queue);
  // Queues one frame for the attached home socket, waiting for room; false
  // when none is attached or its queue ended.
  boost::asio::awaitable<bool> forward_to_home(Bytes frame);
  // The home socket's attachment (DirectRelay::connect).
  FrameLink attach_home(boost::asio::any_io_executor ex);
  void shutdown();

  bool home_attached() const;
  std::size_t connection_count() const;

 private:
  friend class LanPermit;
  struct Channel {
    LanOutQueue queue;
    boost::asio::ip::address peer;
  };
  struct Attachment {
    std::shared_ptr<j8::async::Channel<LinkItem>> inbound;
    std::uint64_t generation = 0;
  };
  void authenticated(LanPermit& permit);
  void release(LanPermit& permit);
  struct OutRoute;
  // One frame of the home socket's for its connection; false once the
  // attachment has ended.
  bool route_out(OutRoute& route, OutFrame&& frame);
  boost::asio::awaitable<void> relay_pump(LinkFarEnd far, std::shared_ptr<OutRoute> route, std::uint64_t generation);
  static void end_attachment(Attachment& a);

  DirectServerConfig config_;
  Key32 mac1_key_;
  DirectCounters counters_;
  // Wakes under it (a queue closed, a connection's entry dropped) are held
  // until it is released.
  mutable j8::async::WakeMutex m_;
  std::optional<Attachment> relay_;
  std::uint64_t relay_generation_ = 0;
  std::map<std::uint32_t, Channel> channels_;
  // Admitted connections that have sent no first frame, by admission.
  std::map<std::uint64_t, std::shared_ptr<LanEviction>> silent_;
  std::uint32_t next_channel_ = 0;
  bool closed_ = false;
  LanAdmission admission_;
};

// The connection task of one admitted connection.
boost::asio::awaitable<void> serve_lan_connection(boost::asio::ip::tcp::socket socket, LanPermit permit,
                                                  std::shared_ptr<DirectServer> server,
                                                  boost::asio::ip::address_v4 peer);

// The in-process relay of the machine's LAN home socket.
class DirectRelay : public RelayConnector {
 public:
  explicit DirectRelay(std::shared_ptr<DirectServer> server) : server_(std::move(server)) {}
  boost::asio::awaitable<FrameLink> connect(DialTarget target) override;
  bool is_direct() const override { return true; }

 private:
  std::shared_ptr<DirectServer> server_;
};

}  // namespace j8::connect
